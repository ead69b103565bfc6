/*
 * Lists, reads, moves and deletes documents, and registers these commands together with the import
 * and reprocessing ones. The handlers turn page arguments into the form the document service
 * expects, call it while holding the database connection, and convert its answer to JSON or its
 * error to a command failure. Most of them do this in a single with_connection callback;
 * get_document takes the connection several times instead, because its answer is put together from
 * separate reads.
 */
#include "commands/documents.h"

#include "dispatch/wrapper.h"
#include "services/document_service.h"
#include "services/insights_store.h"
#include "support/debug.h"
#include "support/log.h"

#include <algorithm>

namespace qm::commands {

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::documents";

// Applied in get_documents: a missing limit becomes 50 and a larger one than 100 is cut to 100.
constexpr uint32_t kDefaultPageLimit = 50;
constexpr uint32_t kMaxPageLimit = 100;
}  // namespace

CommandResult get_documents(std::optional<std::string> folder_id, std::optional<std::string> status_text,
                            std::optional<std::string> /*sort_by*/, std::optional<std::string> /*sort_order*/,
                            std::optional<uint32_t> offset_arg, std::optional<uint32_t> limit_arg,
                            std::optional<std::string> filename_contains, const AppState& state) {
  QM_INFO(kTarget, "get_documents called, folder: {}, status: {}", debug::opt(folder_id), debug::opt(status_text));
  // The list is always newest import first: the sort options are read (and
  // type-checked by the wrapper) but change nothing.
  std::optional<DocumentStatus> status;
  if (status_text) status = parse_document_status(*status_text);
  // A limit of 250 becomes 100, while 0 stays 0. The values after this adjustment are the ones
  // echoed in the reply, so the page sees the limit that was really used.
  uint32_t offset = offset_arg.value_or(0);
  uint32_t limit = std::min(limit_arg.value_or(kDefaultPageLimit), kMaxPageLimit);
  return with_connection(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    auto page = DocumentService::list_documents(conn, folder_id, status, offset, limit, filename_contains);
    if (!page) return command_failure(page.error());
    PaginatedResponse r;
    r.total = page->total;
    r.offset = offset;
    r.limit = limit;
    // Must come before the items are moved below, because it needs their count. With offset 100,
    // 30 items and a total of 130, the test is 130 < 130 and there is no further page.
    r.has_more = offset + static_cast<uint32_t>(page->items.size()) < page->total;
    r.items = std::move(page->items);
    QM_INFO(kTarget, "get_documents: returning {} documents (total: {})", r.items.size(), r.total);
    return to_json(r);
  });
}

CommandResult get_document(std::string id, const AppState& state) {
  QM_DEBUG(kTarget, "Getting document with insights: {}", id);
  return with_database(state, ErrorCode::InternalError, [&](db::Database& db) -> CommandResult {
    // Three separate holds of the connection: the record, its text, its analysis.
    Result<Document> doc = [&]() -> Result<Document> {
      QM_TRY_ASSIGN(auto conn, db.lock());
      return DocumentService::get_document(*conn, id);
    }();
    if (!doc) return command_failure(doc.error());

    // Stays empty if the lock or the query fails, so a document whose text cannot be read is still
    // answered. COALESCE gives the same empty string for a NULL column.
    std::string text;
    if (auto conn = db.lock()) {
      auto t = (*conn)->query_row("SELECT COALESCE(extracted_text, '') FROM documents WHERE id = ?", {id},
                                  [](db::Statement& st) { return st.text(0); });
      if (t) text = std::move(*t);
    }

    // Stays unset when the lock fails, the read fails or no analysis is stored; the three cases
    // look the same to the page.
    std::optional<DocumentInsights> insights;
    if (auto conn = db.lock()) {
      auto stored = get_stored_insights(**conn, id);
      if (stored && *stored) insights = std::move((*stored)->insights);
    }

    json j = to_json(*doc);
    j["extracted_text"] = std::move(text);
    // Unlike a failed read of the analysis, a failure to write it into the reply ends the command
    // with an error.
    if (auto w = serialize_insights_field(j, insights); !w) return command_failure(w.error());
    // This reply carries an empty list whatever the document holds; get_document_entities is the
    // command that queries them.
    j["entities"] = json::array();
    return j;
  });
}

CommandResult move_document(std::string id, std::string folder_id, const AppState& state) {
  // The page sends a plain string, so "" stands for no folder and reaches the service as an unset
  // value.
  std::optional<std::string> target;
  if (!folder_id.empty()) target = folder_id;
  QM_INFO(kTarget, "Moving document {} to folder {}", id, debug::opt(target));
  return with_connection(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    auto doc = DocumentService::move_document(conn, id, target);
    if (!doc) return command_failure(doc.error());
    return to_json(*doc);
  });
}

CommandResult delete_document(std::string id, const AppState& state) {
  QM_INFO(kTarget, "Deleting document: {}", id);
  return with_connection(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    if (auto r = state.document_service->delete_document(conn, id); !r) return command_failure(r.error());
    // Success has no data to report and is answered with a JSON null.
    return json(nullptr);
  });
}

// Both import commands take one record under the key "request", while the others take their
// arguments as separate keys. The batch handler also receives app, which it needs for progress
// events and background processing.
void register_documents(CommandTable& t) {
  add_command(t, "import_document", keys(arg::named(arg::Record<ImportDocumentRequest>{"request"})),
              [](ImportDocumentRequest request, const App& app) { return import_document(std::move(request), *app.state); });
  add_command(t, "import_documents_batch", keys(arg::named(arg::Record<ImportDocumentsBatchRequest>{"request"})),
              [](ImportDocumentsBatchRequest request, const App& app) {
                return import_documents_batch(std::move(request), app, *app.state);
              });
  // The first four values and the filename filter are optional texts, so the order of keys and
  // parameters must match exactly; the compiler would not notice two of them changing places.
  add_command(t, "get_documents",
              keys(arg::OptText{"folderId"}, arg::OptText{"status"}, arg::OptText{"sortBy"}, arg::OptText{"sortOrder"},
                   arg::OptU32{"offset"}, arg::OptU32{"limit"}, arg::OptText{"filenameContains"}),
              [](auto folder_id, auto status, auto sort_by, auto sort_order, auto offset, auto limit,
                 auto filename_contains, const App& app) {
                return get_documents(std::move(folder_id), std::move(status), std::move(sort_by), std::move(sort_order),
                                     offset, limit, std::move(filename_contains), *app.state);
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
