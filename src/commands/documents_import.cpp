// The single-file import and reprocessing.

#include "commands/documents.h"
#include "app/background_processing.h"
#include "app/state.h"
#include "models/readiness.h"
#include "models/store.h"
#include "support/debug.h"
#include "support/file_names.h"
#include "support/log.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>

namespace qm::commands {
namespace {
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::documents";

// One entry of the "failed" list in the batch reply. The batch command also reads both keys back
// as strings for its log.
json import_failure(const std::string& path, const std::string& error) {
  json f = json::object();
  f["path"] = path;
  f["error"] = error;
  return f;
}

// Judges by the name alone, not the content. Only ASCII letters are folded, so "Report.PDF" passes
// through "PDF" to "pdf". A missing name or extension is a plain no.
bool is_pdf_name(const std::optional<std::string>& name) {
  if (!name) return false;
  auto ext = file_names::extension(*name);
  // The size test also keeps the index in the loop below within both strings.
  if (!ext || !utf8::is_valid(*ext) || ext->size() != 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    char c = (*ext)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "pdf"[i]) return false;
  }
  return true;
}

// A progress of exactly 0 selects the started event, so the first call for a document passes 0 and
// the later ones pass more.
void emit_progress(const App& app, const std::string& id, float progress, std::string_view stage,
                   const std::string& filename) {
  app.emit(progress == 0.0f ? "document:processing-started" : "document:processing-progress",
           processing_progress_payload(id, progress, stage, filename));
}

// Imports the file and marks its row "processing" in one transaction: the
// "pending" row and the mark reach the disk in one commit, before the text
// process starts. A failed mark undoes only itself (the row stays "pending",
// as the import left it) and is the result.
Result<Document> import_and_mark(db::Connection& conn, const fs::path& documents_dir, const ImportDocumentRequest& request) {
  QM_TRY(conn.execute("BEGIN"));
  // The failing statement may already have ended the transaction, hence the question before the
  // ROLLBACK. Its own result is dropped, because the caller should get the error that led here.
  auto rollback = [&] {
    if (conn.in_transaction()) (void)conn.execute("ROLLBACK");
  };
  auto doc = DocumentService::import_document(conn, documents_dir, request.source_path, request.folder_id);
  if (!doc) {
    rollback();
    return doc;
  }
  auto marked = DocumentService::mark_processing(conn, doc->id);
  // With the transaction still open, COMMIT runs even when the mark failed, which keeps the
  // imported row. If the transaction is gone, nothing can be committed: the result is the mark's
  // error, or the connection's last error when the mark itself reported success.
  auto committed = conn.in_transaction() ? conn.execute("COMMIT")
                                         : Result<int64_t>(std::unexpected(marked ? conn.last_error() : marked.error()));
  if (!committed) {
    // The row is not stored after all: no row names the copy, which must not stay behind.
    rollback();
    ::unlink((documents_dir / doc->file_path).c_str());
    // The error was stored in committed before the rollback ran, so the rollback cannot replace
    // it.
    return std::unexpected(committed.error());
  }
  // Either the document as marked, or the mark's error although the row is now stored. In the
  // second case import_document stops before finish_processing.
  return marked;
}

}  // namespace

// Two kinds of failure are kept apart. Missing model assignments or a database error during the
// readiness test end the whole command before a file is touched; a problem with a single file
// becomes an entry in "failed" and the command still succeeds.
CommandResult import_documents_batch(ImportDocumentsBatchRequest request, const App& app, const AppState& state) {
  std::vector<std::string> paths = std::move(request.source_paths);
  if (paths.size() > 1) {
    QM_WARN(kTarget, "Multi-document import requested ({}). Only first document will be processed.", paths.size());
    // Paths after the first are dropped here and do not show up in the "failed" list. An empty
    // list stays empty and ends in a reply with 0 queued.
    paths.resize(1);
  }
  QM_INFO(kTarget, "Batch importing {} documents to folder: {}", paths.size(), debug::opt(request.folder_id));

  return with_database(state, ErrorCode::InternalError, [&](db::Database& db) -> CommandResult {
    // Readiness: the model list and the assignments read under one hold.
    {
      auto conn = db.lock();
      if (!conn) return std::unexpected(database_failure(conn.error()));
      auto models = models::list_models(**conn);
      if (!models) return std::unexpected(database_failure(models.error()));
      auto readiness = models::compute_model_readiness(**conn, *models);
      if (!readiness) return std::unexpected(database_failure(readiness.error()));
      if (!readiness->can_import) {
        std::string missing;
        for (const auto& m : readiness->missing_assignments) {
          // Joins with a separator only between names: "a" and "b" become "a, b".
          if (!missing.empty()) missing += ", ";
          missing += m;
        }
        return std::unexpected(ApiError(
            ErrorCode::PreconditionFailed,
            fmt::format("Cannot import documents: {}. Please assign models in Settings before importing.", missing)));
      }
    }

    json failed = json::array();
    std::vector<QueuedDocument> queued;
    const DocumentService& service = *state.document_service;
    for (const auto& path : paths) {
      auto name = file_names::final_name(path);
      if (!is_pdf_name(name)) {
        failed.push_back(import_failure(path, "Only PDF files are supported. Convert images to PDF before importing."));
        continue;
      }
      const std::string& filename = *name;

      // Locks for the import alone, so the progress events that follow are sent without the
      // connection held.
      Result<Document> doc = [&]() -> Result<Document> {
        QM_TRY_ASSIGN(auto conn, db.lock());
        return DocumentService::import_document(*conn, service.documents_dir(), path, request.folder_id);
      }();
      if (!doc) {
        failed.push_back(import_failure(path, doc.error().display()));
        continue;
      }
      emit_progress(app, doc->id, 0, "Starting import", filename);
      emit_progress(app, doc->id, 10, "Importing file", filename);
      emit_progress(app, doc->id, 30, "File imported", filename);
      emit_progress(app, doc->id, 35, "Extracting text", filename);

      // A failed extraction leaves the document in the library marked "error";
      // it is still handed on, so its events run to completion.
      VoidResult processed = [&]() -> VoidResult {
        QM_TRY_ASSIGN(auto conn, db.lock());
        QM_TRY(service.process_document(*conn, doc->id));
        return {};
      }();
      if (!processed) QM_WARN(kTarget, "Failed to process document {}: {}", doc->id, processed.error().display());

      emit_progress(app, doc->id, 50, "Text extracted", filename);
      queued.push_back({doc->id, filename});
    }

    // Counts queued documents, including one whose text extraction failed. Paths that ended up in
    // "failed" are not counted.
    for (size_t i = 0; i < queued.size(); ++i) state.stats->write()->documents_processed += 1;

    QM_INFO(kTarget, "Batch import complete: {} queued, {} failed", queued.size(), failed.size());
    for (const auto& f : failed) {
      QM_WARN(kTarget, "Import failed for '{}': {}", f["path"].get<std::string>(), f["error"].get<std::string>());
    }

    json reply = json::object();
    // The count is taken before queued is moved into the background call below; likewise the
    // failures are logged above before they are moved into the reply.
    reply["queued"] = static_cast<uint32_t>(queued.size());
    reply["failed"] = std::move(failed);
    if (!queued.empty()) start_background_processing(app, std::move(queued), state);
    return reply;
  });
}

// Does the whole job before answering: import_and_mark stores the row as "processing" and
// finish_processing takes the document on from there. Unlike the batch command, it emits no
// progress events itself and queues nothing for the background.
CommandResult import_document(ImportDocumentRequest request, const AppState& state) {
  QM_INFO(kTarget, "Importing document: {}", request.source_path);
  const DocumentService& service = *state.document_service;
  // Import and processing under one hold of the connection.
  auto processed = with_connection(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    auto doc = import_and_mark(conn, service.documents_dir(), request);
    if (!doc) return command_failure(doc.error());
    auto done = service.finish_processing(conn, std::move(*doc));
    if (!done) return command_failure(done.error());
    return to_json(*done);
  });
  if (!processed) return processed;
  // Reached only after success and outside the connection callback, so a failed import or
  // extraction leaves the counter as it was.
  state.stats->write()->documents_processed += 1;
  return processed;
}

// Works on a document already in the library, so the counter of processed documents is not raised
// here.
CommandResult reprocess_document(std::string id, const AppState& state) {
  QM_INFO(kTarget, "Reprocessing document: {}", id);
  const DocumentService& service = *state.document_service;
  return with_connection(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    auto done = service.reprocess_document(conn, id);
    if (!done) return command_failure(done.error());
    return to_json(*done);
  });
}

}  // namespace qm::commands
