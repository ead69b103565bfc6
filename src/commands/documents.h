#pragma once
// Bodies of the document commands. Each runs on its task's thread, holds the
// database under the access pattern of command.h and answers a JSON value or
// an ApiError.

#include "commands/command.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm::commands {

struct GetDocumentsArgs {
  std::optional<std::string> folder_id;
  std::optional<std::string> status;
  std::optional<std::string> sort_by;     // read and type-checked, no effect
  std::optional<std::string> sort_order;  // read and type-checked, no effect
  std::optional<uint32_t> offset;
  std::optional<uint32_t> limit;
};

inline constexpr uint32_t kDefaultPageLimit = 50;
inline constexpr uint32_t kMaxPageLimit = 100;

CommandResult get_documents(const AppState& state, const GetDocumentsArgs& args);
CommandResult get_document(const AppState& state, const std::string& id);
// `folder_id` empty: the root.
CommandResult move_document(const AppState& state, const std::string& id, const std::string& folder_id);
CommandResult delete_document(const AppState& state, const std::string& id);

}  // namespace qm::commands
