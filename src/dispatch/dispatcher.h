#pragma once
// The command table: name -> wrapper. A wrapper reads its arguments, then runs
// the command body as a task and answers through the invocation's responder.

#include "app/app.h"
#include "platform/shell.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qm {

using CommandWrapper = std::function<void(const App&, Invocation&)>;

class CommandTable {
 public:
  void add(std::string name, CommandWrapper wrapper);
  const CommandWrapper* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandWrapper, std::less<>> wrappers_;
};

}  // namespace qm
