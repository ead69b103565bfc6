#pragma once
// Writes the thumbnail file of an imported document: <thumbnails_dir>/<id>.jpg.

#include "support/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// An 8-bit RGB image, rows from top to bottom.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3 bytes
};

class ThumbnailService {
 public:
  static constexpr uint32_t kSize = 200;

  explicit ThumbnailService(std::filesystem::path thumbnails_dir) : thumbnails_dir_(std::move(thumbnails_dir)) {}
  const std::filesystem::path& thumbnails_dir() const { return thumbnails_dir_; }

  // The thumbnail file of a document.
  std::filesystem::path thumbnail_path(std::string_view document_id) const;

  // Writes the thumbnail of the stored file `file` for `document_id`: the
  // placeholder for a PDF, the picture scaled to fit 200 x 200 for an image.
  VoidResult generate_thumbnail(const std::filesystem::path& file, std::string_view document_id) const;

  // Writes the grey placeholder to `path`; `label` only names it in the log.
  static VoidResult create_placeholder(const std::filesystem::path& path, std::string_view label);

  // The placeholder's pixels: grey 200 inside a one-pixel frame of grey 150.
  static RgbImage placeholder_pixels();

  // The size an image of w x h is scaled to.
  static std::pair<uint32_t, uint32_t> scaled_size(uint32_t w, uint32_t h);

 private:
  std::filesystem::path thumbnails_dir_;
};

namespace image {
// Reads a JPEG, PNG or TIFF file; the error is the reason in words.
std::expected<RgbImage, std::string> load(const std::filesystem::path& path);
// Scales with an area-averaging filter to exactly w x h (both at least 1).
RgbImage resize(const RgbImage& src, uint32_t w, uint32_t h);
// Writes a baseline JPEG; the error is the reason in words.
std::expected<void, std::string> save_jpeg(const RgbImage& img, const std::filesystem::path& path);
// Decodes a JPEG (tests and the benchmark read thumbnails back with it).
std::expected<RgbImage, std::string> load_jpeg(const std::filesystem::path& path);
}  // namespace image

}  // namespace qm
