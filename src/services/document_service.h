#pragma once
// The document operations of the library: import, text extraction, thumbnails.

#include "services/thumbnail.h"

#include <filesystem>

namespace qm {

class DocumentService {
 public:
  DocumentService(std::filesystem::path documents_dir, std::filesystem::path thumbnails_dir)
      : documents_dir_(documents_dir), thumbnails_dir_(thumbnails_dir), thumbnails_(thumbnails_dir) {}

  const std::filesystem::path& documents_dir() const { return documents_dir_; }
  const std::filesystem::path& thumbnails_dir() const { return thumbnails_dir_; }
  const ThumbnailService& thumbnails() const { return thumbnails_; }

 private:
  std::filesystem::path documents_dir_;
  std::filesystem::path thumbnails_dir_;
  ThumbnailService thumbnails_;
};

}  // namespace qm
