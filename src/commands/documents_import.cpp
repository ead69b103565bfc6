// The single-file import and reprocessing.

#include "commands/documents.h"
#include "state.h"
#include "support/log.h"

namespace qm::commands {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::documents";
}  // namespace

CommandResult import_document(ImportDocumentRequest request, const AppState& state) {
  QM_INFO(kTarget, "Importing document: {}", request.source_path);
  const DocumentService& service = *state.document_service;
  // Import and processing under one hold of the connection.
  auto processed = with_db(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    auto doc = DocumentService::import_document(conn, service.documents_dir(), request.source_path,
                                                request.folder_id);
    if (!doc) return std::unexpected(ApiError::from_app_error(doc.error()));
    auto done = service.process_document(conn, doc->id);
    if (!done) return std::unexpected(ApiError::from_app_error(done.error()));
    return to_json(*done);
  });
  if (!processed) return processed;
  state.stats->write()->documents_processed += 1;
  return processed;
}

CommandResult reprocess_document(std::string id, const AppState& state) {
  QM_INFO(kTarget, "Reprocessing document: {}", id);
  const DocumentService& service = *state.document_service;
  return with_db(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    auto done = service.reprocess_document(conn, id);
    if (!done) return std::unexpected(ApiError::from_app_error(done.error()));
    return to_json(*done);
  });
}

}  // namespace qm::commands
