/*
 * Turns an imported document's file into a small JPEG, or into a flat grey placeholder when the
 * format is not rendered. generate_thumbnail picks the branch from the file extension; for
 * pictures the data runs from image::load through scaled_size and image::resize to
 * image::save_jpeg. The decoders all deliver tightly packed RGB in an RgbImage, so the later steps
 * need not know the source format. Library and file errors travel up as plain strings and become
 * an AppError only in ThumbnailService.
 */
#include "services/thumbnail.h"

#include "support/file_names.h"
#include "support/log.h"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

namespace qm {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib::services::thumbnail";
// Larger pictures are refused rather than decoded into gigabytes of memory.
constexpr uint64_t kMaxPixels = 1ULL << 28;

// Owns one TurboJPEG handle so that every early return releases it. Copying is deleted because two
// owners would destroy the same handle twice; a null handle from a failed init is allowed and left
// alone.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

std::expected<std::string, std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return data;
}

std::expected<RgbImage, std::string> load_png(const fs::path& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return std::unexpected(std::string(png.message));
  if (static_cast<uint64_t>(png.width) * png.height > kMaxPixels) {
    png_image_free(&png);
    return std::unexpected("unsupported PNG size");
  }
  // The format must be set before PNG_IMAGE_SIZE, which derives the buffer size from it. With a
  // null background, libpng composites transparency onto the buffer, whose zero bytes give black.
  png.format = PNG_FORMAT_RGB;
  RgbImage img{png.width, png.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, img.pixels.data(), 0, nullptr)) {
    std::string msg = png.message;
    png_image_free(&png);
    return std::unexpected(msg);
  }
  return img;
}

std::expected<RgbImage, std::string> load_tiff(const fs::path& path) {
  // These handlers are global to libtiff, so the call silences its messages for the whole process;
  // failures are reported through the return values instead.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
  if (!tif) return std::unexpected("not a readable TIFF file");
  uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0 || static_cast<uint64_t>(w) * h > kMaxPixels) return std::unexpected("unsupported TIFF size");
  // libtiff packs each pixel into 32 bits, so at the limit of 2^28 pixels this buffer takes 1 GiB
  // besides the 768 MiB of RGB output. The top-left orientation is requested because RgbImage
  // stores its top row first.
  std::vector<uint32_t> rgba(static_cast<size_t>(w) * h);
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
    return std::unexpected("cannot decode the TIFF image");
  }
  RgbImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (size_t i = 0; i < rgba.size(); ++i) {
    img.pixels[i * 3] = static_cast<uint8_t>(TIFFGetR(rgba[i]));
    img.pixels[i * 3 + 1] = static_cast<uint8_t>(TIFFGetG(rgba[i]));
    img.pixels[i * 3 + 2] = static_cast<uint8_t>(TIFFGetB(rgba[i]));
  }
  return img;
}

}  // namespace

namespace image {

std::expected<RgbImage, std::string> load_jpeg(const fs::path& path) {
  QM_TRY_ASSIGN(auto data, read_all(path));
  TjHandle tj(tjInitDecompress());
  if (!tj.h) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (tjDecompressHeader3(tj.h, bytes, data.size(), &w, &h, &subsamp, &colorspace) != 0) {
    return std::unexpected(std::string(tjGetErrorStr2(tj.h)));
  }
  if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels) {
    return std::unexpected("unsupported JPEG size");
  }
  RgbImage img{static_cast<uint32_t>(w), static_cast<uint32_t>(h),
               std::vector<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h) * 3)};
  // Pitch 0 means rows of exactly w * 3 bytes, as RgbImage expects. TurboJPEG also returns nonzero
  // for mere warnings, for example on a truncated file, so such a picture is refused.
  if (tjDecompress2(tj.h, bytes, data.size(), img.pixels.data(), w, 0, h, TJPF_RGB, 0) != 0) {
    return std::unexpected(std::string(tjGetErrorStr2(tj.h)));
  }
  return img;
}

// Chooses the decoder by extension alone: a PNG named .jpg goes to the JPEG decoder and fails
// there. generate_thumbnail repeats this list of extensions, so a new format has to be added in
// both places.
std::expected<RgbImage, std::string> load(const fs::path& path) {
  const std::string ext = file_names::lower_extension(path);
  if (ext == "png") return load_png(path);
  if (ext == "tif" || ext == "tiff") return load_tiff(path);
  if (ext == "jpg" || ext == "jpeg") return load_jpeg(path);
  return std::unexpected("The image format could not be determined");
}

// Each output pixel is the mean of the block of source pixels it overlaps, with the block edges
// widened to whole pixels. Going from 5 to 2 columns, sx is 2.5 and the blocks are columns 0-2 and
// 2-4, so column 2 counts in both. When enlarging, a block can be a single pixel, which is then
// repeated.
RgbImage resize(const RgbImage& src, uint32_t w, uint32_t h) {
  RgbImage out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  const double sx = static_cast<double>(src.width) / w;
  const double sy = static_cast<double>(src.height) / h;
  for (uint32_t y = 0; y < h; ++y) {
    // The source rows this output row covers (at least one).
    uint32_t y0 = static_cast<uint32_t>(y * sy);
    uint32_t y1 = std::max(y0 + 1, std::min(src.height, static_cast<uint32_t>(std::ceil((y + 1) * sy))));
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t x0 = static_cast<uint32_t>(x * sx);
      uint32_t x1 = std::max(x0 + 1, std::min(src.width, static_cast<uint32_t>(std::ceil((x + 1) * sx))));
      uint64_t sum[3] = {0, 0, 0};
      for (uint32_t yy = y0; yy < y1; ++yy) {
        const uint8_t* row = src.pixels.data() + (static_cast<size_t>(yy) * src.width) * 3;
        for (uint32_t xx = x0; xx < x1; ++xx) {
          for (int c = 0; c < 3; ++c) sum[c] += row[xx * 3 + c];
        }
      }
      const uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
      uint8_t* dst = out.pixels.data() + (static_cast<size_t>(y) * w + x) * 3;
      // Adding n / 2 rounds to nearest instead of down: a sum of 5 over 2 pixels gives (5 + 1) / 2
      // = 3.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

std::expected<void, std::string> save_jpeg(const RgbImage& img, const fs::path& path) {
  TjHandle tj(tjInitCompress());
  if (!tj.h) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.h, img.pixels.data(), static_cast<int>(img.width), 0, static_cast<int>(img.height), TJPF_RGB,
                  &jpeg, &size, TJSAMP_444, 90, 0) != 0) {
    std::string msg = tjGetErrorStr2(tj.h);
    tjFree(jpeg);
    return std::unexpected(msg);
  }
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot create " + path.string());
  out.write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
  // Closing flushes the stream, so a full disk shows up in the check that follows instead of being
  // lost in the destructor.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace image

fs::path ThumbnailService::thumbnail_path(std::string_view document_id) const {
  return thumbnails_dir_ / (std::string(document_id) + ".jpg");
}

RgbImage ThumbnailService::placeholder_pixels() {
  RgbImage img{kSize, kSize, std::vector<uint8_t>(static_cast<size_t>(kSize) * kSize * 3, 200)};
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      if (y == 0 || y == kSize - 1 || x == 0 || x == kSize - 1) {
        uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * kSize + x) * 3;
        p[0] = p[1] = p[2] = 150;
      }
    }
  }
  return img;
}

VoidResult ThumbnailService::create_placeholder(const fs::path& path, std::string_view label) {
  if (auto r = image::save_jpeg(placeholder_pixels(), path); !r) {
    return std::unexpected(AppError::processing("Failed to save placeholder thumbnail: " + r.error()));
  }
  QM_DEBUG(kTarget, "Created placeholder thumbnail for {} document", label);
  return {};
}

std::pair<uint32_t, uint32_t> ThumbnailService::scaled_size(uint32_t w, uint32_t h) {
  // The box is computed in single precision and truncated, so its longer side
  // can fall just short of 200 (1920 x 1080 gives 199 x 112).
  const float size = static_cast<float>(kSize);
  uint32_t bw, bh;
  if (w > h) {
    bw = kSize;
    bh = static_cast<uint32_t>(size / static_cast<float>(w) * static_cast<float>(h));
  } else {
    bw = static_cast<uint32_t>(size / static_cast<float>(h) * static_cast<float>(w));
    bh = kSize;
  }
  // The smaller ratio keeps both sides inside the box. A 100 x 50 picture gets the box 200 x 100
  // and ratio 2, so small pictures are enlarged. The floor of 1 in side() covers very elongated
  // pictures, where a side would round to 0 and resize would divide by it.
  const double ratio = std::min(static_cast<double>(bw) / w, static_cast<double>(bh) / h);
  auto side = [&](uint32_t v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(v * ratio))); };
  return {side(w), side(h)};
}

// The extension decides before the file is touched: PDF and HEIC files are not opened here. A
// failed decode returns an error rather than a placeholder, so the caller can tell the two apart.
// An existing thumbnail for the same id is overwritten.
VoidResult ThumbnailService::generate_thumbnail(const fs::path& file, std::string_view document_id) const {
  const fs::path out = thumbnail_path(document_id);
  const std::string ext = file_names::lower_extension(file);
  auto scale_and_save = [&](const RgbImage& img, const char* save_failure) -> VoidResult {
    auto [w, h] = scaled_size(img.width, img.height);
    if (auto r = image::save_jpeg(image::resize(img, w, h), out); !r) {
      return std::unexpected(AppError::processing(save_failure + r.error()));
    }
    return {};
  };
  if (ext == "pdf") return create_placeholder(out, "PDF");
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff") {
    auto img = image::load(file);
    if (!img) return std::unexpected(AppError::processing("Failed to open image: " + img.error()));
    return scale_and_save(*img, "Failed to save thumbnail: ");
  }
  if (ext == "heic") {
    // No HEIC reader is built in: every HEIC document gets the placeholder.
    return create_placeholder(out, "HEIC");
  }
  return std::unexpected(AppError::unsupported_format(ext));
}

}  // namespace qm
