#pragma once
// Bodies of the folder commands. Each runs on its task's thread, holds the
// database under the access pattern of command.h and answers a JSON value or
// an ApiError.

#include "commands/command.h"

#include <optional>
#include <string>

namespace qm::commands {

struct CreateFolderRequest {
  std::string name;
  std::optional<std::string> parent_id;  // none: a root folder
};

// `include_counts` none means true.
CommandResult get_folders(std::optional<std::string> parent_id, std::optional<bool> include_counts,
                          const AppState& state);
CommandResult create_folder(CreateFolderRequest request, const AppState& state);
CommandResult rename_folder(std::string id, std::string name, const AppState& state);
CommandResult delete_folder(std::string id, const AppState& state);
// `parent_id` none: the root.
CommandResult move_folder(std::string id, std::optional<std::string> parent_id, const AppState& state);
CommandResult get_folder_path(std::string id, const AppState& state);

}  // namespace qm::commands
