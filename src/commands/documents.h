#pragma once
// Bodies of the document commands. Each runs on its task's thread, holds the
// database under the access pattern of command.h and answers a JSON value or
// an ApiError.

#include "commands/command.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm::commands {

CommandResult get_documents(std::optional<std::string> folder_id, std::optional<std::string> status,
                            std::optional<std::string> sort_by, std::optional<std::string> sort_order,
                            std::optional<uint32_t> offset, std::optional<uint32_t> limit, const AppState& state);
CommandResult get_document(std::string id, const AppState& state);
CommandResult delete_document(std::string id, const AppState& state);
// `folder_id` empty: the root.
CommandResult move_document(std::string id, std::string folder_id, const AppState& state);

}  // namespace qm::commands
