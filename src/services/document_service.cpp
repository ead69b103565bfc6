#include "services/document_service.h"

#include "platform/file_copy.h"
#include "state.h"
#include "support/file_names.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"
#include "support/uuid.h"

#include <sys/stat.h>

#include <cerrno>

namespace qm {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib::services::document_service";

db::Value opt_value(const std::optional<std::string>& s) {
  if (s) return *s;
  return nullptr;
}

VoidResult set_status(db::Connection& conn, const std::string& id, DocumentStatus status) {
  auto r = conn.execute("UPDATE documents SET status = ? WHERE id = ?", {std::string(status_text(status)), id});
  if (!r) return std::unexpected(r.error());
  return {};
}

// PROVISIONAL: until the folder store lands.
Result<bool> folder_exists(db::Connection& conn, const std::string& id) {
  return conn.query_row("SELECT COUNT(*) FROM folders WHERE id = ?", {id},
                        [](db::Statement& st) -> Result<bool> {
                          auto n = st.i64(0);
                          if (!n) return std::unexpected(n.error());
                          return *n > 0;
                        });
}

// PROVISIONAL: until the document store lands.
Result<Document> get_document(db::Connection& conn, const std::string& id) {
  auto r = conn.query_row(
      "SELECT id, filename, file_path, file_type, file_size, page_count, status, folder_id, created_at, "
      "processed_at FROM documents WHERE id = ?",
      {id}, [](db::Statement& st) -> Result<Document> {
        Document d;
        auto i = st.text(0); if (!i) return std::unexpected(i.error()); d.id = *i;
        auto f = st.text(1); if (!f) return std::unexpected(f.error()); d.filename = *f;
        auto p = st.text(2); if (!p) return std::unexpected(p.error()); d.file_path = *p;
        auto t = st.text(3); if (!t) return std::unexpected(t.error()); d.file_type = *t;
        auto s = st.i64(4); if (!s) return std::unexpected(s.error()); d.file_size = *s;
        auto c = st.i64(5); if (!c) return std::unexpected(c.error()); d.page_count = static_cast<int32_t>(*c);
        auto u = st.text(6); if (!u) return std::unexpected(u.error());
        d.status = *u == "ready" ? DocumentStatus::Ready : *u == "error" ? DocumentStatus::Error
                 : *u == "processing" ? DocumentStatus::Processing : DocumentStatus::Pending;
        auto o = st.opt_text(7); if (!o) return std::unexpected(o.error()); d.folder_id = *o;
        auto ca = st.text(8); if (!ca) return std::unexpected(ca.error()); d.created_at = *ca;
        auto pa = st.opt_text(9); if (!pa) return std::unexpected(pa.error()); d.processed_at = *pa;
        return d;
      });
  if (!r) return std::unexpected(AppError::not_found("Document " + id + " not found"));
  return r;
}

struct Extraction {
  std::string text;
  int32_t page_count = 0;
};

}  // namespace

DocumentService::DocumentService(fs::path documents_dir, fs::path thumbnails_dir)
    : DocumentService(std::move(documents_dir), std::move(thumbnails_dir),
                      pdf::find_helper(PathsEnvironment::from_process().executable)) {}

DocumentService::DocumentService(fs::path documents_dir, fs::path thumbnails_dir,
                                 std::optional<fs::path> pdf_helper, pdf::Limits pdf_limits)
    : documents_dir_(std::move(documents_dir)),
      thumbnails_dir_(thumbnails_dir),
      thumbnails_(std::move(thumbnails_dir)),
      pdf_helper_(std::move(pdf_helper)),
      pdf_limits_(pdf_limits) {}

VoidResult DocumentService::validate_file(const fs::path& source) {
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(AppError::file_not_found(utf8::sanitize(source.native())));
  if (S_ISDIR(st.st_mode)) return std::unexpected(AppError::validation("Path is a directory"));
  // A FIFO, socket or device would block the copy or never end.
  if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::validation("Path is not a regular file"));

  const auto ext = file_names::text_extension(source);
  if (!ext) return std::unexpected(AppError::unsupported_format("unknown"));
  if (file_names::to_lower(*ext) != "pdf") return std::unexpected(AppError::unsupported_format(*ext));

  if (::stat(source.c_str(), &st) != 0) return std::unexpected(AppError::io(errno));
  if (static_cast<uint64_t>(st.st_size) > MAX_FILE_SIZE) {
    return std::unexpected(AppError::file_too_large(static_cast<uint64_t>(st.st_size), MAX_FILE_SIZE));
  }
  return {};
}

Result<Document> DocumentService::import_document(db::Connection& conn, const fs::path& documents_dir,
                                                  const fs::path& source,
                                                  const std::optional<std::string>& folder_id) {
  if (auto v = validate_file(source); !v) return std::unexpected(v.error());
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(AppError::io(errno));

  auto name = file_names::final_name(source);
  const std::string filename = name && utf8::is_valid(*name) ? *name : "unnamed";
  const auto ext = file_names::text_extension(source);
  const std::string file_type = ext ? file_names::to_lower(*ext) : "bin";

  if (folder_id) {
    auto exists = folder_exists(conn, *folder_id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::unexpected(AppError::not_found("Folder " + *folder_id + " not found"));
  }

  Document doc;
  doc.id = uuid::new_v4();
  if (auto v = validate_file(source); !v) return std::unexpected(v.error());
  doc.file_path = doc.id + "." + (ext ? *ext : "bin");
  const fs::path stored = documents_dir / doc.file_path;
  if (auto copied = files::copy_regular_file(source, stored, MAX_FILE_SIZE); !copied) {
    return std::unexpected(copied.error());
  }

  doc.filename = filename;
  doc.file_type = file_type;
  doc.file_size = static_cast<int64_t>(st.st_size);
  doc.page_count = 0;
  doc.status = DocumentStatus::Pending;
  doc.folder_id = folder_id;
  doc.created_at = time::now_rfc3339();
  auto inserted = conn.execute(
      "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, folder_id, "
      "created_at, processed_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {doc.id, doc.filename, doc.file_path, doc.file_type, doc.file_size, int64_t{doc.page_count},
       std::string(status_text(doc.status)), opt_value(doc.folder_id), doc.created_at, nullptr, doc.created_at});
  if (!inserted) {
    // No row will ever name the copy: it must not stay behind.
    ::unlink(stored.c_str());
    return std::unexpected(inserted.error());
  }
  QM_INFO(kTarget, "Imported document: {} ({})", doc.filename, doc.id);
  return doc;
}

Result<Document> DocumentService::process_document(db::Connection& conn, const std::string& id) const {
  auto found = get_document(conn, id);
  if (!found) return std::unexpected(found.error());
  Document doc = std::move(*found);

  if (auto r = set_status(conn, id, DocumentStatus::Processing); !r) return std::unexpected(r.error());
  doc.status = DocumentStatus::Processing;

  const fs::path stored = documents_dir_ / doc.file_path;
  const std::string ext = file_names::lower_extension(stored);

  auto extract = [&]() -> Result<Extraction> {
    if (ext == "pdf") {
      if (!pdf_helper_) {
        return std::unexpected(AppError::processing(fmt::format(
            "Failed to extract text from PDF: The PDF reader {} was not found", pdf::kHelperName)));
      }
      auto r = pdf::extract_text(*pdf_helper_, stored, pdf_limits_);
      if (!r) return std::unexpected(AppError::processing("Failed to extract text from PDF: " + r.error()));
      return Extraction{std::move(r->text), r->page_count};
    }
    if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff" || ext == "heic") {
      struct stat st{};
      if (::stat(stored.c_str(), &st) != 0) return std::unexpected(AppError::io(errno));
      return Extraction{"", 1};
    }
    return std::unexpected(AppError::unsupported_format(ext));
  };

  auto extracted = extract();
  if (!extracted) {
    QM_ERROR(kTarget, "Text extraction failed for {}: {}", id, extracted.error().display());
    if (auto r = set_status(conn, id, DocumentStatus::Error); !r) return std::unexpected(r.error());
    return std::unexpected(extracted.error());
  }

  if (auto t = thumbnails_.generate_thumbnail(stored, id); !t) {
    QM_WARN(kTarget, "Thumbnail generation failed for {}: {}", id, t.error().display());
  }

  const std::string processed_at = time::now_rfc3339();
  auto stored_row = conn.execute(
      "UPDATE documents\n"
      "   SET status = ?, page_count = ?, processed_at = ?, extracted_text = ?\n"
      " WHERE id = ?",
      {std::string(status_text(DocumentStatus::Ready)), int64_t{extracted->page_count}, processed_at,
       std::move(extracted->text), id});
  if (!stored_row) return std::unexpected(stored_row.error());

  doc.status = DocumentStatus::Ready;
  doc.page_count = extracted->page_count;
  doc.processed_at = processed_at;
  QM_INFO(kTarget, "Processed document: {} ({} pages)", id, doc.page_count);
  return doc;
}

Result<Document> DocumentService::reprocess_document(db::Connection& conn, const std::string& id) const {
  auto reset = conn.execute(
      "UPDATE documents SET status = 'pending', processed_at = NULL, extracted_text = NULL WHERE id = ?", {id});
  if (!reset) return std::unexpected(reset.error());
  return process_document(conn, id);
}

}  // namespace qm
