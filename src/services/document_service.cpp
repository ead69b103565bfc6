/*
 * Takes PDF files into the library and turns each stored copy into a searchable record with text,
 * page count and thumbnail. An import checks the source, copies it under a new identifier and only
 * then inserts a pending row, so a failed copy leaves no row behind. Processing reads that row,
 * marks it as processing, extracts the text and ends with the row ready or in error. The row's
 * status and the file name stored in it are what link the steps, so a document must be imported
 * before it can be processed.
 */
#include "services/document_service.h"

#include "platform/file_copy.h"
#include "services/folder_service.h"
#include "support/file_names.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/time.h"
#include "support/utf8.h"
#include "support/uuid.h"

#include <sys/stat.h>

#include <cerrno>

namespace qm {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib::services::document_service";

// An absent value becomes SQL NULL, so a document at the root has a NULL folder_id rather than an
// empty text.
db::Value opt_value(const std::optional<std::string>& s) {
  if (s) return *s;
  return nullptr;
}

// An id that matches no row is not an error here; mark_processing therefore reads the row first.
VoidResult set_status(db::Connection& conn, const std::string& id, DocumentStatus status) {
  QM_TRY(conn.execute("UPDATE documents SET status = ? WHERE id = ?", {std::string(document_status_text(status)), id}));
  return {};
}

struct Extraction {
  std::string text;
  int32_t page_count = 0;
};

}  // namespace

DocumentService::DocumentService(fs::path documents_dir, fs::path thumbnails_dir)
    : DocumentService(std::move(documents_dir), std::move(thumbnails_dir),
                      pdf::find_helper(PathsEnvironment::from_process().executable)) {}

// The initializers run in the order the members are declared: thumbnails_dir_ copies the path
// before thumbnails_ moves it away. Swapping the two declarations in the class would leave
// thumbnails_dir_ with a moved-from path.
DocumentService::DocumentService(fs::path documents_dir, fs::path thumbnails_dir,
                                 std::optional<fs::path> pdf_helper, pdf::Limits pdf_limits)
    : documents_dir_(std::move(documents_dir)),
      thumbnails_dir_(thumbnails_dir),
      thumbnails_(std::move(thumbnails_dir)),
      pdf_helper_(std::move(pdf_helper)),
      pdf_limits_(pdf_limits) {}

// Judges the type by the extension alone, not by the content. stat follows symbolic links, so a
// link to a regular PDF passes.
VoidResult DocumentService::validate_file(const fs::path& source) {
  struct stat st{};
  // Every failure of this first stat, a denied permission included, is reported as file not found.
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(AppError::file_not_found(utf8::sanitize(source.native())));
  if (S_ISDIR(st.st_mode)) return std::unexpected(AppError::validation("Path is a directory"));
  // A FIFO, socket or device would block the copy or never end.
  if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::validation("Path is not a regular file"));

  const auto ext = file_names::text_extension(source);
  if (!ext) return std::unexpected(AppError::unsupported_format("unknown"));
  if (file_names::to_lower(*ext) != "pdf") return std::unexpected(AppError::unsupported_format(*ext));

  // Reads the size afresh; a file that vanished since the first stat gives an I/O error here.
  // Exactly 524288000 bytes still pass, one more is refused.
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(AppError::io(errno));
  if (static_cast<uint64_t>(st.st_size) > MAX_FILE_SIZE) {
    return std::unexpected(AppError::file_too_large(static_cast<uint64_t>(st.st_size), MAX_FILE_SIZE));
  }
  return {};
}

Result<Document> DocumentService::import_document(db::Connection& conn, const fs::path& documents_dir,
                                                  const fs::path& source,
                                                  const std::optional<std::string>& folder_id) {
  QM_TRY(validate_file(source));
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(AppError::io(errno));

  auto name = file_names::final_name(source);
  // A name that is not valid UTF-8 is recorded as "unnamed"; the stored copy is named by
  // identifier, so it is not affected.
  const std::string filename = name && utf8::is_valid(*name) ? *name : "unnamed";
  const auto ext = file_names::text_extension(source);
  const std::string file_type = ext ? file_names::to_lower(*ext) : "bin";

  // Checked before anything is copied, so an unknown folder leaves no file to clean up.
  if (folder_id) {
    QM_TRY_ASSIGN(auto exists, FolderService::folder_exists(conn, *folder_id));
    if (!exists) return std::unexpected(AppError::not_found("Folder " + *folder_id + " not found"));
  }

  Document doc;
  doc.id = uuid::new_v4();
  // Repeated right before the copy because the source may have changed since the first check. The
  // copy gets the size limit as well, since the file can still grow after this.
  QM_TRY(validate_file(source));
  // The extension keeps its case here: "Report.PDF" is stored as the identifier plus ".PDF" while
  // file_type is "pdf". The path stays relative to the documents folder.
  doc.file_path = doc.id + "." + (ext ? *ext : "bin");
  const fs::path stored = documents_dir / doc.file_path;
  QM_TRY_ASSIGN(auto copied, files::copy_regular_file(source, stored, MAX_FILE_SIZE));

  doc.filename = filename;
  doc.file_type = file_type;
  // What was stored, not what stat said: a /proc file, say, reports 0 bytes.
  doc.file_size = static_cast<int64_t>(copied);
  doc.page_count = 0;
  doc.status = DocumentStatus::Pending;
  doc.folder_id = folder_id;
  doc.created_at = time::now_rfc3339();
  auto inserted = conn.execute(
      "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, folder_id, "
      "created_at, processed_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {doc.id, doc.filename, doc.file_path, doc.file_type, doc.file_size, int64_t{doc.page_count},
       std::string(document_status_text(doc.status)), opt_value(doc.folder_id), doc.created_at, nullptr, doc.created_at});
  if (!inserted) {
    // No row will ever name the copy: it must not stay behind.
    ::unlink(stored.c_str());
    return std::unexpected(inserted.error());
  }
  QM_INFO(kTarget, "Imported document: {} ({})", doc.filename, doc.id);
  return doc;
}

Result<Document> DocumentService::process_document(db::Connection& conn, const std::string& id) const {
  QM_TRY_ASSIGN(auto marked, mark_processing(conn, id));
  return finish_processing(conn, std::move(marked));
}

// Reading the row first makes an unknown id fail as not found before any update. The returned
// record already carries the new status and is what finish_processing needs.
Result<Document> DocumentService::mark_processing(db::Connection& conn, const std::string& id) {
  QM_TRY_ASSIGN(Document doc, get_document(conn, id));
  QM_TRY(set_status(conn, id, DocumentStatus::Processing));
  doc.status = DocumentStatus::Processing;
  return doc;
}

// Works from the record it is given and does not read the row again, so pass the one
// mark_processing returned.
Result<Document> DocumentService::finish_processing(db::Connection& conn, Document doc) const {
  const std::string id = doc.id;
  const fs::path stored = documents_dir_ / doc.file_path;
  const std::string ext = file_names::lower_extension(stored);

  // Gathers every extraction failure into one result, so that the code below marks the row as
  // failed in a single place.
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
    // An image has no text to extract and counts as one page; the stat only makes sure that the
    // stored file is still there.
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
    // If this update fails too, its error is returned in place of the extraction error.
    QM_TRY(set_status(conn, id, DocumentStatus::Error));
    return std::unexpected(extracted.error());
  }

  // A missing thumbnail does not stop the document from becoming ready.
  if (auto t = thumbnails_.generate_thumbnail(stored, id); !t) {
    QM_WARN(kTarget, "Thumbnail generation failed for {}: {}", id, t.error().display());
  }

  const std::string processed_at = time::now_rfc3339();
  // One statement writes status, page count and text together, so no reader sees a ready row
  // without its text. If it fails, the row stays at processing.
  QM_TRY(conn.execute(
      "UPDATE documents\n"
      "   SET status = ?, page_count = ?, processed_at = ?, extracted_text = ?\n"
      " WHERE id = ?",
      {std::string(document_status_text(DocumentStatus::Ready)), int64_t{extracted->page_count}, processed_at,
       std::move(extracted->text), id}));

  doc.status = DocumentStatus::Ready;
  doc.page_count = extracted->page_count;
  doc.processed_at = processed_at;
  QM_INFO(kTarget, "Processed document: {} ({} pages)", id, doc.page_count);
  return doc;
}

// Clearing the old text first means that a failed second run leaves none of it behind; page_count
// keeps its old value until a run succeeds. An unknown id changes nothing here and is reported by
// process_document.
Result<Document> DocumentService::reprocess_document(db::Connection& conn, const std::string& id) const {
  QM_TRY(conn.execute(
      "UPDATE documents SET status = 'pending', processed_at = NULL, extracted_text = NULL WHERE id = ?", {id}));
  return process_document(conn, id);
}

}  // namespace qm
