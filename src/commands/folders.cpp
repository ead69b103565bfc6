#include "commands/folders.h"

#include "commands/wrapper.h"

namespace qm::commands {

void register_folders(CommandTable& t) {
  add_command(t, "get_folders", keys(arg::OptText{"parentId"}, arg::OptBool{"includeCounts"}),
              [](std::optional<std::string> parent_id, std::optional<bool> include_counts, const App& app) {
                return get_folders(std::move(parent_id), include_counts, *app.state);
              });
  add_command(t, "create_folder", keys(arg::Record<CreateFolderRequest>{"request"}),
              [](CreateFolderRequest request, const App& app) { return create_folder(std::move(request), *app.state); });
  add_command(t, "rename_folder", keys(arg::Text{"id"}, arg::Text{"name"}),
              [](std::string id, std::string name, const App& app) {
                return rename_folder(std::move(id), std::move(name), *app.state);
              });
  add_command(t, "delete_folder", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return delete_folder(std::move(id), *app.state); });
  add_command(t, "move_folder", keys(arg::Text{"id"}, arg::OptText{"parentId"}),
              [](std::string id, std::optional<std::string> parent_id, const App& app) {
                return move_folder(std::move(id), std::move(parent_id), *app.state);
              });
  add_command(t, "get_folder_path", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return get_folder_path(std::move(id), *app.state); });
}

}  // namespace qm::commands
