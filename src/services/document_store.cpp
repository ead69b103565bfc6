// Document records, the document queries, moving and deleting documents.

#include "services/document_service.h"
#include "services/entity_vector_store.h"
#include "services/folder_service.h"

#include "db/narrow.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <system_error>

namespace qm {

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::services::document_service";

namespace fs = std::filesystem;


// The file that `name` names inside `dir`, or none when it would lie outside
// it: a stored name is data of the row and must never reach other files.
// Links of the folders on the way are resolved; the last component is not,
// so a link inside the library is removed itself, never its target.
std::optional<fs::path> inside(const fs::path& dir, const fs::path& name) {
  std::error_code ec;
  fs::path candidate = (dir / name).lexically_normal();
  fs::path leaf = candidate.filename();
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  fs::path parent = fs::weakly_canonical(candidate.parent_path(), ec);
  if (ec) return std::nullopt;
  auto r = root.begin();
  auto p = parent.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty element after a trailing separator
    if (p == parent.end() || *p != *r) return std::nullopt;
  }
  return parent / leaf;
}

// Removes a library file when it exists; a file whose status cannot be read
// counts as already gone.
VoidResult remove_library_file(const fs::path& dir, const fs::path& name, const std::string& doc_id,
                               std::string_view what) {
  auto path = inside(dir, name);
  if (!path) {
    QM_WARN(kTarget, "Not removing {} {} of document {}: it lies outside {}", what, debug::text(name.string()),
            doc_id, debug::text(dir.string()));
    return {};
  }
  std::error_code ec;
  [[maybe_unused]] auto st = fs::status(*path, ec);
  if (ec) return {};
  fs::remove(*path, ec);
  if (ec) return std::unexpected(AppError::io(ec.value()));
  return {};
}
}  // namespace

std::string_view document_status_text(DocumentStatus s) {
  switch (s) {
    case DocumentStatus::Pending: return "pending";
    case DocumentStatus::Processing: return "processing";
    case DocumentStatus::Ready: return "ready";
    case DocumentStatus::Error: return "error";
  }
  return "pending";
}

DocumentStatus parse_document_status(std::string_view text) {
  std::string lower = utf8::to_lower(text);
  if (lower == "ready") return DocumentStatus::Ready;
  if (lower == "error") return DocumentStatus::Error;
  if (lower == "processing") return DocumentStatus::Processing;
  return DocumentStatus::Pending;
}

json to_json(const Document& d) {
  json j = json::object();
  j["id"] = d.id;
  j["filename"] = d.filename;
  j["file_path"] = d.file_path;
  j["file_type"] = d.file_type;
  j["file_size"] = d.file_size;
  j["page_count"] = d.page_count;
  j["status"] = std::string(document_status_text(d.status));
  j["folder_id"] = nullable(d.folder_id);
  j["created_at"] = d.created_at;
  j["processed_at"] = nullable(d.processed_at);
  return j;
}

json to_json(const std::vector<Document>& docs) {
  json j = json::array();
  for (const auto& d : docs) j.push_back(to_json(d));
  return j;
}

json to_json(const PaginatedResponse& p) {
  json j = json::object();
  j["items"] = to_json(p.items);
  j["total"] = p.total;
  j["offset"] = p.offset;
  j["limit"] = p.limit;
  j["has_more"] = p.has_more;
  return j;
}

Result<Document> read_document_row(const db::Statement& st) {
  Document d;
  QM_TRY_ASSIGN(d.id, st.text(0));
  QM_TRY_ASSIGN(d.filename, st.text(1));
  QM_TRY_ASSIGN(d.file_path, st.text(2));
  QM_TRY_ASSIGN(d.file_type, st.text(3));
  QM_TRY_ASSIGN(d.file_size, st.i64(4));
  QM_TRY_ASSIGN(d.page_count, db::read_int<int32_t>(st, 5));
  QM_TRY_ASSIGN(auto status, st.text(6));
  QM_TRY_ASSIGN(d.folder_id, st.opt_text(7));
  QM_TRY_ASSIGN(d.created_at, st.text(8));
  QM_TRY_ASSIGN(d.processed_at, st.opt_text(9));
  d.status = parse_document_status(status);
  return d;
}

Result<Document> DocumentService::get_document(db::Connection& conn, const std::string& id) {
  auto doc = conn.query_row(fmt::format("SELECT {} FROM documents WHERE id = ?", kDocumentColumns), {id},
                            [](db::Statement& st) { return read_document_row(st); });
  if (!doc) return std::unexpected(AppError::not_found(fmt::format("Document {} not found", id)));
  return doc;
}

Result<DocumentPage> DocumentService::list_documents(db::Connection& conn, const std::optional<std::string>& folder_id,
                                                     std::optional<DocumentStatus> status, uint32_t offset,
                                                     uint32_t limit, const std::optional<std::string>& name_contains) {
  // Filters only add placeholders: every value is bound, never pasted. A name
  // filter reads the names from the search index, which holds every column it
  // and the other filters test, in list order: the table's rows, text and
  // all, are read for the page's documents only.
  const std::string_view from = name_contains ? "documents INDEXED BY idx_documents_search" : "documents";
  std::string list_sql = fmt::format("SELECT {} FROM {} WHERE 1=1", kDocumentColumns, from);
  std::string count_sql = fmt::format("SELECT COUNT(*) FROM {} WHERE 1=1", from);
  std::vector<db::Value> params;
  if (folder_id) {
    list_sql += " AND folder_id = ?";
    count_sql += " AND folder_id = ?";
    params.emplace_back(*folder_id);
  }
  if (status) {
    list_sql += " AND status = ?";
    count_sql += " AND status = ?";
    params.emplace_back(std::string(document_status_text(*status)));
  }
  if (name_contains) {
    // A plain substring test of both sides lower-cased alike: nothing in the
    // query is a pattern character.
    list_sql += " AND instr(unicode_lower(filename), ?) > 0";
    count_sql += " AND instr(unicode_lower(filename), ?) > 0";
    params.emplace_back(utf8::to_lower(*name_contains));
  }
  list_sql += " ORDER BY created_at DESC LIMIT ? OFFSET ?";

  QM_TRY_ASSIGN(auto total,
                conn.query_row(count_sql, params, [](db::Statement& st) { return db::read_int<uint32_t>(st, 0); }));

  params.emplace_back(static_cast<int64_t>(limit));
  params.emplace_back(static_cast<int64_t>(offset));
  QM_TRY_ASSIGN(auto st, conn.prepare(list_sql));
  QM_TRY(st.bind_all(params));
  DocumentPage page;
  page.total = total;
  QM_TRY(st.each_row([&](db::Statement& row) -> VoidResult {
    QM_TRY_ASSIGN(auto doc, read_document_row(row));
    page.items.push_back(std::move(doc));
    return {};
  }));
  return page;
}

Result<Document> DocumentService::move_document(db::Connection& conn, const std::string& id,
                                                const std::optional<std::string>& folder_id) {
  QM_TRY_ASSIGN(auto doc, get_document(conn, id));
  if (folder_id) {
    QM_TRY_ASSIGN(auto exists, FolderService::folder_exists(conn, *folder_id));
    if (!exists) return std::unexpected(AppError::not_found(fmt::format("Folder {} not found", *folder_id)));
  }
  db::Value target = folder_id ? db::Value(*folder_id) : db::Value(nullptr);
  QM_TRY(conn.execute("UPDATE documents SET folder_id = ? WHERE id = ?", {target, id}));
  doc.folder_id = folder_id;
  QM_INFO(kTarget, "Moved document {} to folder {}", id, debug::opt(folder_id));
  return doc;
}

VoidResult DocumentService::delete_document(db::Connection& conn, const std::string& id) const {
  QM_TRY_ASSIGN(auto doc, get_document(conn, id));

  QM_TRY(remove_library_file(documents_dir_, doc.file_path, doc.id, "stored file"));
  QM_TRY(remove_library_file(thumbnails_dir_, doc.id + ".jpg", doc.id, "thumbnail"));

  // Entity clean-up: a failure is logged and the deletion goes on; the
  // statements already run stay applied.
  auto cleanup = [&]() -> VoidResult {
    QM_TRY(conn.execute(
        "UPDATE entities\n"
        "SET document_count = document_count - 1, updated_at = ?1\n"
        "WHERE id IN (SELECT entity_id FROM document_entities WHERE document_id = ?2)",
        {time::now_rfc3339(), id}));
    QM_TRY(conn.execute("DELETE FROM document_entities WHERE document_id = ?1", {id}));
    QM_TRY(conn.execute("DELETE FROM entities WHERE document_count <= 0"));
    return {};
  };
  if (auto r = cleanup(); !r)
    QM_WARN(kTarget, "Failed to clean up entities for document {}: {}", id, r.error().display());
  // Pruned entities take their vectors and aliases with them.
  drop_entity_cache(conn);

  QM_TRY(conn.execute("DELETE FROM documents WHERE id = ?", {id}));
  QM_INFO(kTarget, "Deleted document: {}", id);
  return {};
}

}  // namespace qm
