#pragma once
// The document operations of the library: import, text extraction, thumbnails.

#include "db/sqlite.h"
#include "platform/pdf_text.h"
#include "services/document_store.h"
#include "services/thumbnail.h"
#include "support/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qm {

class DocumentService {
 public:
  // Largest file the library takes in: 500 MiB.
  static constexpr uint64_t MAX_FILE_SIZE = 524288000;

  // The PDF text helper is looked for beside the running executable.
  DocumentService(std::filesystem::path documents_dir, std::filesystem::path thumbnails_dir);
  DocumentService(std::filesystem::path documents_dir, std::filesystem::path thumbnails_dir,
                  std::optional<std::filesystem::path> pdf_helper, pdf::Limits pdf_limits = {});

  const std::filesystem::path& documents_dir() const { return documents_dir_; }
  const std::filesystem::path& thumbnails_dir() const { return thumbnails_dir_; }
  const ThumbnailService& thumbnails() const { return thumbnails_; }

  // ---- Import and processing (document_service.cpp) ----
  // The checks a source file must pass before it is imported.
  static VoidResult validate_file(const std::filesystem::path& source);

  // Copies `source` into `documents_dir` under a new identifier and records it
  // as a "pending" row; `conn` is the locked connection.
  static Result<Document> import_document(db::Connection& conn, const std::filesystem::path& documents_dir,
                                          const std::filesystem::path& source,
                                          const std::optional<std::string>& folder_id);

  // Extracts the stored file's text and page count, writes its thumbnail and
  // marks the row "ready" ("error" when the text cannot be extracted).
  Result<Document> process_document(db::Connection& conn, const std::string& id) const;
  // The two halves of process_document: the row read and marked
  // "processing", then everything after that mark.
  static Result<Document> mark_processing(db::Connection& conn, const std::string& id);
  Result<Document> finish_processing(db::Connection& conn, Document doc) const;

  // Resets the row to "pending" and processes the document again.
  Result<Document> reprocess_document(db::Connection& conn, const std::string& id) const;

  // ---- Records and queries (document_store.cpp) ----
  // Every failure is NotFound "Document {} not found".
  static Result<Document> get_document(db::Connection& conn, const std::string& id);
  // Newest import first; documents of sub-folders are not included.
  // `name_contains`: only documents whose file name holds it, both lower-cased
  // (full Unicode), the text taken as it is (not trimmed).
  static Result<DocumentPage> list_documents(db::Connection& conn, const std::optional<std::string>& folder_id,
                                             std::optional<DocumentStatus> status, uint32_t offset, uint32_t limit,
                                             const std::optional<std::string>& name_contains = std::nullopt);
  // `folder_id` none: the root.
  static Result<Document> move_document(db::Connection& conn, const std::string& id,
                                        const std::optional<std::string>& folder_id);
  // Removes the stored copy, the thumbnail, the entity links and the row.
  VoidResult delete_document(db::Connection& conn, const std::string& id) const;

 private:
  std::filesystem::path documents_dir_;
  std::filesystem::path thumbnails_dir_;
  ThumbnailService thumbnails_;
  std::optional<std::filesystem::path> pdf_helper_;
  pdf::Limits pdf_limits_;
};

}  // namespace qm
