#include "dispatch/dispatcher.h"

#include "commands/registry.h"

namespace qm {

void CommandTable::add(std::string name, CommandWrapper wrapper) { wrappers_[std::move(name)] = std::move(wrapper); }

const CommandWrapper* CommandTable::find(std::string_view name) const {
  auto it = wrappers_.find(name);
  return it == wrappers_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : wrappers_) out.push_back(k);
  return out;
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    commands::register_all(t);
    return t;
  }();
  return table;
}

bool invoke_handler(const App& app, Invocation& inv) {
  const CommandWrapper* w = command_table().find(inv.cmd);
  if (!w) return false;
  (*w)(app, inv);
  return true;
}

}  // namespace qm
