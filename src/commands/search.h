#pragma once
// Search commands: they read and check their arguments and fail with
// "Not implemented yet"; the interface filters its loaded list on its own.

#include "dispatch/command.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {
class CommandTable;
}

namespace qm::commands {

CommandResult search(std::string query, std::optional<std::string> folder_id,
                     std::optional<std::vector<std::string>> file_types, std::optional<uint32_t> offset,
                     std::optional<uint32_t> limit, const AppState& state);
CommandResult search_suggestions(std::string query, std::optional<uint32_t> limit, const AppState& state);

void register_search(CommandTable& t);

}  // namespace qm::commands
