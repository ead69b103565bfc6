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
CommandResult get_folders(const AppState& state, const std::optional<std::string>& parent_id,
                          std::optional<bool> include_counts);
CommandResult create_folder(const AppState& state, const CreateFolderRequest& request);
CommandResult rename_folder(const AppState& state, const std::string& id, const std::string& name);
CommandResult delete_folder(const AppState& state, const std::string& id);
// `parent_id` none: the root.
CommandResult move_folder(const AppState& state, const std::string& id, const std::optional<std::string>& parent_id);
CommandResult get_folder_path(const AppState& state, const std::string& id);

}  // namespace qm::commands
