#pragma once
// The document operations of the library: import, text extraction, thumbnails.

#include "db/sqlite.h"
#include "error.h"
#include "services/document_store.h"
#include "services/thumbnail.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

class DocumentService {
 public:
  DocumentService(std::filesystem::path documents_dir, std::filesystem::path thumbnails_dir)
      : documents_dir_(documents_dir), thumbnails_dir_(thumbnails_dir), thumbnails_(thumbnails_dir) {}

  const std::filesystem::path& documents_dir() const { return documents_dir_; }
  const std::filesystem::path& thumbnails_dir() const { return thumbnails_dir_; }
  const ThumbnailService& thumbnails() const { return thumbnails_; }

  // ---- Records and queries (document_store.cpp) ----
  // Every failure is NotFound "Document {} not found".
  static Result<Document> get_document(db::Connection& conn, const std::string& id);
  // Newest import first; documents of sub-folders are not included.
  static Result<DocumentPage> list_documents(db::Connection& conn, const std::optional<std::string>& folder_id,
                                             std::optional<DocumentStatus> status, uint32_t offset, uint32_t limit);
  // `folder_id` none: the root.
  static Result<Document> move_document(db::Connection& conn, const std::string& id,
                                        const std::optional<std::string>& folder_id);
  // Removes the stored copy, the thumbnail, the entity links and the row.
  VoidResult delete_document(db::Connection& conn, const std::string& id) const;

 private:
  std::filesystem::path documents_dir_;
  std::filesystem::path thumbnails_dir_;
  ThumbnailService thumbnails_;
};

}  // namespace qm
