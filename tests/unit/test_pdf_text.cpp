// The PDF text extractor: the fixtures' text and page count, and containment
// of a helper that crashes, hangs or talks nonsense.

#include "platform/pdf_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qm::pdf::extract_text;

namespace {

// Fixtures are read from the source tree and the helper from the build tree, so the helper must be
// built before these tests run.
const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf";
const fs::path kHelper = fs::path(QM_BINARY_DIR) / qm::pdf::kHelperName;

// A stand-in helper: a shell script that misbehaves in one chosen way.
fs::path script(const qm::test::TempDir& dir, const std::string& name, const std::string& body) {
  // Returns the path of an executable script. The shebang line lets the system run it directly, as
  // it would the real helper.
  fs::path p = dir / name;
  qm::test::write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// The text the library's C++ wrapper gives page by page, with a new text
// device for each page: what the helper gave before it kept one device for
// the whole document.
qm::pdf::Extracted page_by_page(const fs::path& pdf) {
  // Replaces poppler's default error output with a function that drops the messages, for the rest
  // of the process.
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
  qm::pdf::Extracted out;
  // A document that fails to load returns the default result. The caller's check for a positive
  // page count keeps that from passing as a match.
  if (!doc) return out;
  out.page_count = doc->pages();
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    // An empty rectangle selects the whole page. The bytes carry no terminating zero, so the
    // string is built from their range and not from a pointer.
    poppler::byte_array bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && text.back() == '\f') text.pop_back();
    out.text += text;
  }
  return out;
}

// Runs the PDF generator with the given arguments and waits for it. The result is true only for a
// normal exit with status 0; a failed start or a death by signal gives false.
bool make_pdf(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QM_MAKE_PDF};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer to the strings in argv, so argv must not change between here and the
  // spawn. The list has to end in a null pointer.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, and it does no PATH search, so the program has to
  // be given as a path.
  if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Every readable fixture and a long document whose colours go through one
// ICC profile (where a device per page rebuilt the colour transforms on every
// page) give exactly the text and page count of the page-by-page extraction.
TEST(PdfText, SameTextAsPageByPageExtraction) {
  qm::test::TempDir dir;
  const fs::path icc = dir / "icc_manual.pdf";
  const std::string profile = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
  // The profile is a system file. Its absence fails the test instead of skipping it, so a machine
  // without it cannot silently lose this comparison.
  ASSERT_TRUE(fs::exists(profile)) << "scripts/setup installs icc-profiles-free";
  // Asks for 120 pages; the last check of this test looks for the heading of page 120.
  ASSERT_TRUE(make_pdf({"icc", icc.string(), "120", profile}));
  const fs::path files[] = {kFixtures / "multipage.pdf", kFixtures / "unicode.pdf", kFixtures / "image_only.pdf",
                            kFixtures / "report_7_pages.pdf", icc};
  for (const auto& file : files) {
    auto r = extract_text(kHelper, file);
    ASSERT_TRUE(r) << file << ": " << r.error();
    const auto expected = page_by_page(file);
    // Without this, an empty result on both sides would count as equal.
    EXPECT_GT(expected.page_count, 0) << file;
    EXPECT_EQ(r->page_count, expected.page_count) << file;
    EXPECT_EQ(r->text, expected.text) << file;
  }
  // Compares against literal text as well, so that an error shared by both extraction paths on the
  // last page would still show.
  auto r = extract_text(kHelper, icc);
  ASSERT_TRUE(r);
  EXPECT_NE(r->text.find("Quarterly Report - page 120 of 120\n"), std::string::npos);
}

TEST(PdfText, MultiPageTextInPageOrderWithoutFormFeeds) {
  auto r = extract_text(kHelper, kFixtures / "multipage.pdf");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->page_count, 3);
  EXPECT_EQ(r->text.find('\f'), std::string::npos);
  const std::string first = "Quarterly Report - page 1 of 3\nThe harbour authority approved the new lighthouse budget.\n";
  // Comparing the start of the text also proves that nothing precedes the first page.
  EXPECT_EQ(r->text.substr(0, first.size()), first);
  size_t p2 = r->text.find("Maintenance costs rose by twelve percent in the second quarter.");
  size_t p3 = r->text.find("The board meets again on the first Monday of March.");
  // Both positions must be valid before they are compared: npos is the largest size_t, so a
  // missing third-page sentence would otherwise pass as coming after the second.
  ASSERT_NE(p2, std::string::npos);
  ASSERT_NE(p3, std::string::npos);
  EXPECT_LT(p2, p3);
}

// The whole text is compared, including the final blank line. The clef sign lies beyond the 16-bit
// range and takes four bytes in UTF-8, so broken surrogate handling would show here.
TEST(PdfText, NonAsciiTextIsExactUtf8) {
  auto r = extract_text(kHelper, kFixtures / "unicode.pdf");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->page_count, 1);
  EXPECT_EQ(r->text,
            "Grüße aus Köln: naïve Café-Façade für 42 €\n"
            "Ελληνικά: Καλημέρα κόσμε\n"
            "Русский: Привет, мир\n"
            "日本語: 東京の港\n"
            "Música: 𝄞 clave de sol\n\n");
}

// A page without text is a success with an empty string, not an error; callers have to tell the
// two apart.
TEST(PdfText, ImageOnlyPdfHasEmptyText) {
  auto r = extract_text(kHelper, kFixtures / "image_only.pdf");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "");
  EXPECT_EQ(r->page_count, 1);
}

TEST(PdfText, UnreadableFilesGiveAReason) {
  const struct {
    const char* file;
    const char* reason_start;
  } cases[] = {
      {"encrypted.pdf", "The PDF document is password-protected"},
      {"truncated.pdf", "The file is not a readable PDF document"},
      {"not_a_pdf.pdf", "The file is not a readable PDF document"},
      {"empty.pdf", "The file is empty"},
      {"missing.pdf", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = extract_text(kHelper, kFixtures / c.file);
    ASSERT_FALSE(r) << c.file;
    // rfind with position 0 can match only at the very start, so this is a prefix test. Details
    // after the prefix may vary.
    EXPECT_EQ(r.error().rfind(c.reason_start, 0), 0u) << c.file << ": " << r.error();
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, and here none ever does. The
// file type has to be checked without such an open, or this test would hang.
TEST(PdfText, FifoIsRefusedWithoutBlocking) {
  qm::test::TempDir dir;
  fs::path fifo = dir / "x.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = extract_text(kHelper, fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a regular file");
}

// Each script breaks the exchange with the helper in one way, and each must come back as an error
// with its own message. The hanging script uses exec so that sleep replaces the shell: killing the
// child then ends the sleep too, leaving no orphan behind.
TEST(PdfText, MisbehavingHelperIsContained) {
  qm::test::TempDir dir;
  qm::pdf::Limits quick;
  // Keeps the hanging case short. The message gives whole seconds, so 300 ms is reported as 0
  // seconds.
  quick.wall_time = std::chrono::milliseconds(300);
  const struct {
    const char* name;
    const char* body;
    const char* reason_start;
  } cases[] = {
      {"crash", "kill -SEGV $$", "The PDF reader failed on this file (signal 11"},
      {"hang", "exec sleep 30", "The PDF reader took longer than 0 seconds"},
      {"garbage", "printf 'Xnonsense'", "The PDF reader sent a malformed reply"},
      {"silent", "exit 0", "The PDF reader ended without a result (exit status 0)"},
  };
  for (const auto& c : cases) {
    auto r = extract_text(script(dir, c.name, c.body), fs::path(kFixtures / "multipage.pdf"), quick);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind(c.reason_start, 0), 0u) << c.name << ": " << r.error();
  }
  // A helper that cannot be started is reported separately from one that started and then failed.
  auto r = extract_text(dir / "no-such-helper", kFixtures / "multipage.pdf", quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The PDF reader could not be started: No such file or directory");
}

TEST(PdfText, TextOverTheLimitIsRefused) {
  qm::pdf::Limits small;
  // The first two lines of this document take 89 bytes, and the 63-byte sentence from page two
  // brings it to at least 152, well over the limit. The result is an error, not text cut off at
  // 100 bytes.
  small.max_text_bytes = 100;
  auto r = extract_text(kHelper, kFixtures / "multipage.pdf", small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The extracted text is larger than 100 bytes");
}

TEST(PdfText, HelperIsFoundAboveATestExecutable) {
  // The test program sits in a subfolder of the build directory while the helper lies in the build
  // directory itself, so the search has to look above the executable's folder.
  auto found = qm::pdf::find_helper(fs::path(QM_BINARY_DIR) / "tests" / "quillmere_tests");
  ASSERT_TRUE(found);
  // Canonical paths are compared because the same file may be reached through a differently
  // spelled path or a symbolic link.
  EXPECT_EQ(fs::canonical(*found), fs::canonical(kHelper));
  EXPECT_FALSE(qm::pdf::find_helper(std::nullopt));
}
