#pragma once
// Writes the thumbnail file of an imported document.

#include <filesystem>

namespace qm {

class ThumbnailService {
 public:
  explicit ThumbnailService(std::filesystem::path thumbnails_dir) : thumbnails_dir_(std::move(thumbnails_dir)) {}
  const std::filesystem::path& thumbnails_dir() const { return thumbnails_dir_; }

 private:
  std::filesystem::path thumbnails_dir_;
};

}  // namespace qm
