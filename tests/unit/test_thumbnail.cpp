// Thumbnails: the placeholder's pixels, the scaled sizes and the files written.

#include "services/thumbnail.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>

namespace fs = std::filesystem;
using qm::RgbImage;
using qm::ThumbnailService;

namespace {

// Checks thumbnails at three levels: the raw placeholder buffer, the size arithmetic alone, and
// JPEG files written to a temporary folder and loaded back. The helpers share one layout, three
// bytes per pixel with rows packed end to end; solid builds input in it and grey_at reads results
// from it. In the file tests the id given to generate_thumbnail, not the source's name, decides
// which JPEG to look for.
RgbImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage img{w, h, {}};
  for (uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b});
  return img;
}

// The pixel starts at (y * width + x) * 3, so (199, 100) in a 200-wide image is byte 60597.
// Nothing checks the range; x and y must lie inside the image.
int grey_at(const RgbImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * img.width + x) * 3;
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(p[1], p[2]);
  return p[0];
}

}  // namespace

TEST(Thumbnail, PlaceholderPixelsAreGreyWithAFrame) {
  RgbImage img = ThumbnailService::placeholder_pixels();
  EXPECT_EQ(img.width, 200u);
  EXPECT_EQ(img.height, 200u);
  EXPECT_EQ(img.pixels.size(), 120000u);
  EXPECT_EQ(grey_at(img, 0, 0), 150);
  // Column 199 and row 199 are still frame while (1, 1) below is already fill, which makes the
  // frame one pixel wide.
  EXPECT_EQ(grey_at(img, 199, 100), 150);
  EXPECT_EQ(grey_at(img, 100, 199), 150);
  EXPECT_EQ(grey_at(img, 1, 1), 200);
  EXPECT_EQ(grey_at(img, 100, 100), 200);
}

TEST(Thumbnail, ScaledSizes) {
  const struct {
    uint32_t w, h, tw, th;
  } cases[] = {{400, 100, 200, 50}, {100, 400, 50, 200},  {640, 480, 200, 150},
               {1920, 1080, 199, 112}, {10, 10, 200, 200}, {1000, 7, 143, 1}};
  // The numbers fit a height cut to a whole number first and a width then taken from it: 1080 *
  // 200 / 1920 = 112.5 becomes 112, and 112 * 1920 / 1080 = 199.1 gives 199. Small images grow, as
  // 10x10 shows.
  for (const auto& c : cases) {
    auto [w, h] = ThumbnailService::scaled_size(c.w, c.h);
    EXPECT_EQ(w, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.th) << c.w << "x" << c.h;
  }
}

TEST(Thumbnail, PdfGetsThePlaceholderJpeg) {
  qm::test::TempDir dir;
  ThumbnailService thumbs(dir.path());
  // The test never creates abc.pdf, so the placeholder must not depend on reading the source.
  ASSERT_TRUE(thumbs.generate_thumbnail(dir / "abc.pdf", "doc-1"));
  auto img = qm::image::load_jpeg(dir / "doc-1.jpg");
  ASSERT_TRUE(img) << img.error();
  ASSERT_EQ(img->width, 200u);
  ASSERT_EQ(img->height, 200u);
  // Equal to the pixel buffer up to the encoder's loss.
  RgbImage want = ThumbnailService::placeholder_pixels();
  int worst = 0;
  // The size assertions come first because this loop indexes the loaded pixels by the expected
  // length.
  for (size_t i = 0; i < want.pixels.size(); ++i) worst = std::max(worst, std::abs(img->pixels[i] - want.pixels[i]));
  EXPECT_LE(worst, 12);
}

TEST(Thumbnail, ImagesAreScaledToFit) {
  qm::test::TempDir dir;
  ThumbnailService thumbs(dir.path() / "thumbs");
  fs::create_directories(thumbs.thumbnails_dir());

  // The upper-case extension has to be accepted too.
  ASSERT_TRUE(qm::image::save_jpeg(solid(400, 100, 200, 30, 30), dir / "wide.JPG"));
  RgbImage tall = solid(100, 400, 30, 30, 200);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = tall.width;
  png.height = tall.height;
  png.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows have no padding, which is how solid lays them
  // out.
  ASSERT_TRUE(png_image_write_to_file(&png, (dir / "tall.png").c_str(), 0, tall.pixels.data(), 0, nullptr));

  const struct {
    const char* file;
    uint32_t w, h;
  } cases[] = {{"wide.JPG", 200, 50}, {"tall.png", 50, 200}};
  for (const auto& c : cases) {
    ASSERT_TRUE(thumbs.generate_thumbnail(dir / c.file, c.file));
    auto img = qm::image::load_jpeg(thumbs.thumbnail_path(c.file));
    ASSERT_TRUE(img) << c.file;
    EXPECT_EQ(img->width, c.w) << c.file;
    EXPECT_EQ(img->height, c.h) << c.file;
  }
}

TEST(Thumbnail, FailuresAndFallbacks) {
  qm::test::TempDir dir;
  ThumbnailService thumbs(dir.path());
  qm::test::write_file(dir / "broken.png", "not a png");
  qm::test::write_file(dir / "photo.heic", "not decodable here");

  auto broken = thumbs.generate_thumbnail(dir / "broken.png", "b");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), qm::ErrorKind::Processing);
  EXPECT_EQ(broken.error().text().rfind("Failed to open image: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "b.jpg"));

  // Undecodable HEIC content still succeeds, unlike the broken PNG above.
  ASSERT_TRUE(thumbs.generate_thumbnail(dir / "photo.heic", "h"));
  auto heic = qm::image::load_jpeg(dir / "h.jpg");
  ASSERT_TRUE(heic);
  EXPECT_EQ(heic->width, 200u);

  auto other = thumbs.generate_thumbnail(dir / "notes.DOCX", "d");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), qm::ErrorKind::UnsupportedFormat);
  // The error text is the extension in lower case, without its dot.
  EXPECT_EQ(other.error().text(), "docx");

  auto unwritable = ThumbnailService::create_placeholder(dir / "missing-folder" / "x.jpg", "PDF");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().text().rfind("Failed to save placeholder thumbnail: ", 0), 0u);
}
