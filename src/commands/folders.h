/*
 * Declares the folder commands and the request record that creating a folder takes. The record
 * describes its own fields, so that the argument reader can check them and build it.
 */
#pragma once
// Folder commands.

#include "dispatch/args.h"
#include "dispatch/command.h"

#include <optional>
#include <string>

namespace qm {
class CommandTable;
}

namespace qm::commands {

struct CreateFolderRequest {
  std::string name;
  std::optional<std::string> parent_id;

  static constexpr std::string_view kName = "CreateFolderRequest";
  // Positions matter: from reads by index, so name must stay at 0 and parent_id at 1. A new field
  // needs an entry here and a matching read there.
  static constexpr FieldSpec kFields[] = {{"name", FieldType::Text}, {"parent_id", FieldType::OptText}};
  static CreateFolderRequest from(const RecordValues& v) { return {v.text(0), v.opt_text(1)}; }
};

CommandResult get_folders(std::optional<std::string> parent_id, std::optional<bool> include_counts,
                          const AppState& state);
CommandResult create_folder(CreateFolderRequest request, const AppState& state);
CommandResult rename_folder(std::string id, std::string name, const AppState& state);
CommandResult delete_folder(std::string id, const AppState& state);
CommandResult move_folder(std::string id, std::optional<std::string> parent_id, const AppState& state);
CommandResult get_folder_path(std::string id, const AppState& state);

void register_folders(CommandTable& t);

}  // namespace qm::commands
