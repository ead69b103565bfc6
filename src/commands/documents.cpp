#include "commands/documents.h"

#include "commands/wrapper.h"

namespace qm::commands {

void register_documents(CommandTable& t) {
  add_command(t, "import_document", keys(arg::Record<ImportDocumentRequest>{"request"}),
              [](ImportDocumentRequest request, const App& app) { return import_document(std::move(request), *app.state); });
  add_command(t, "import_documents_batch", keys(arg::Record<ImportDocumentsBatchRequest>{"request"}),
              [](ImportDocumentsBatchRequest request, const App& app) {
                return import_documents_batch(std::move(request), app, *app.state);
              });
  add_command(t, "get_documents",
              keys(arg::OptText{"folderId"}, arg::OptText{"status"}, arg::OptText{"sortBy"}, arg::OptText{"sortOrder"},
                   arg::OptU32{"offset"}, arg::OptU32{"limit"}),
              [](auto folder_id, auto status, auto sort_by, auto sort_order, auto offset, auto limit, const App& app) {
                return get_documents(std::move(folder_id), std::move(status), std::move(sort_by), std::move(sort_order),
                                     offset, limit, *app.state);
              });
  add_command(t, "get_document", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return get_document(std::move(id), *app.state); });
  add_command(t, "delete_document", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return delete_document(std::move(id), *app.state); });
  add_command(t, "move_document", keys(arg::Text{"id"}, arg::Text{"folderId"}),
              [](std::string id, std::string folder_id, const App& app) {
                return move_document(std::move(id), std::move(folder_id), *app.state);
              });
  add_command(t, "reprocess_document", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return reprocess_document(std::move(id), *app.state); });
}

}  // namespace qm::commands
