// What a source file must be before it enters the library, and the copy that
// either completes or leaves nothing.

#include "platform/file_copy.h"
#include "services/document_service.h"
#include "support/file_names.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using qm::DocumentService;
using qm::ErrorKind;

namespace {

// Extending an empty file by resizing writes no data, so where the file system supports holes even
// a file at the size limit costs almost no disk space or time.
void sparse_file(const fs::path& p, uint64_t size) {
  qm::test::write_file(p, "");
  fs::resize_file(p, size);
}

// Directory order is unspecified; sort the result before comparing more than one name.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

}  // namespace

TEST(DocumentValidation, RefusalsAndAcceptances) {
  qm::test::TempDir dir;
  fs::create_directory(dir / "papers.pdf");
  // Opening a FIFO for reading normally blocks until a writer appears, so a validation that simply
  // opened the path would hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  // All of these get the same PDF header, so only the name can decide the outcome: notes.txt is
  // refused despite its content.
  for (const char* name : {"notes.txt", "NOTES.TXT", "README", ".pdf", "scan.", "Report.PDF", "a.Pdf"}) {
    qm::test::write_file(dir / name, "%PDF-1.4");
  }
  // The limit is inclusive: a file of exactly MAX_FILE_SIZE passes and one byte more is refused.
  sparse_file(dir / "limit.pdf", DocumentService::MAX_FILE_SIZE);
  sparse_file(dir / "over.pdf", DocumentService::MAX_FILE_SIZE + 1);
  // Links are judged by their target: the one to a file is accepted, the one to a directory gets
  // the directory message.
  fs::create_symlink(dir / "Report.PDF", dir / "link.pdf");
  fs::create_symlink(dir / "papers.pdf", dir / "dirlink.pdf");

  // For an unsupported format the text is the extension as written, so TXT stays upper case. It is
  // "unknown" when the name has no extension, as with README and .pdf, and empty when the name
  // ends in a dot. A missing file reports its full path.
  const struct {
    std::string name;
    std::optional<ErrorKind> kind;  // none: accepted
    std::string text;
  } cases[] = {
      {"missing.pdf", ErrorKind::FileNotFound, (dir / "missing.pdf").string()},
      {"papers.pdf", ErrorKind::Validation, "Path is a directory"},
      {"dirlink.pdf", ErrorKind::Validation, "Path is a directory"},
      {"pipe.pdf", ErrorKind::Validation, "Path is not a regular file"},
      {"notes.txt", ErrorKind::UnsupportedFormat, "txt"},
      {"NOTES.TXT", ErrorKind::UnsupportedFormat, "TXT"},
      {"README", ErrorKind::UnsupportedFormat, "unknown"},
      {".pdf", ErrorKind::UnsupportedFormat, "unknown"},
      {"scan.", ErrorKind::UnsupportedFormat, ""},
      {"over.pdf", ErrorKind::FileTooLarge, ""},
      {"limit.pdf", std::nullopt, ""},
      {"Report.PDF", std::nullopt, ""},
      {"a.Pdf", std::nullopt, ""},
      {"link.pdf", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = DocumentService::validate_file(dir / c.name);
    if (!c.kind) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), *c.kind) << c.name;
    // This kind carries numbers instead of text. The literals pin the limit at 500 * 1024 * 1024,
    // so changing the constant fails here although the test files are sized from it.
    if (*c.kind == ErrorKind::FileTooLarge) {
      EXPECT_EQ(r.error().size(), 524288001u);
      EXPECT_EQ(r.error().max(), 524288000u);
    } else {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
}

TEST(DocumentValidation, SocketIsNotARegularFile) {
  qm::test::TempDir dir;
  fs::path sock = dir / "s.pdf";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array, so the temporary folder's path has to stay short for the
  // whole name to fit.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding is what creates the socket's entry in the file system.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = DocumentService::validate_file(sock);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Path is not a regular file");
}

TEST(DocumentValidation, FinalNamesAndExtensions) {
  EXPECT_EQ(qm::file_names::final_name("/a/b/Report.PDF"), "Report.PDF");
  // A trailing slash or "/." is dropped before the last name is taken, unlike std::filesystem's
  // filename(), which would give an empty name or a dot.
  EXPECT_EQ(qm::file_names::final_name("/a/b/Report.PDF/"), "Report.PDF");
  EXPECT_EQ(qm::file_names::final_name("/a/b.pdf/."), "b.pdf");
  EXPECT_EQ(qm::file_names::final_name("/a/.."), std::nullopt);
  EXPECT_EQ(qm::file_names::final_name("/"), std::nullopt);
  EXPECT_EQ(qm::file_names::extension("report.pdf.txt"), "txt");
  // No extension and an empty extension are different answers: a leading dot alone starts no
  // extension, while a final dot gives an empty one.
  EXPECT_EQ(qm::file_names::extension(".pdf"), std::nullopt);
  EXPECT_EQ(qm::file_names::extension("scan."), "");
  EXPECT_EQ(qm::file_names::extension("README"), std::nullopt);
}

TEST(FileCopy, CopiesExactlyAndLeavesNoTemporaryFile) {
  qm::test::TempDir dir;
  fs::create_directory(dir / "docs");
  std::string content(3 << 20, '\0');
  // Multiplying by 7 and cutting to a byte runs through all 256 values, zero included, so a copy
  // that treated the data as text would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  qm::test::write_file(dir / "src.pdf", content);
  // An existing destination is replaced whole, with none of its old content left.
  qm::test::write_file(dir / "docs" / "x.pdf", "old content replaced");
  auto r = qm::files::copy_regular_file(dir / "src.pdf", dir / "docs" / "x.pdf", 10 << 20);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, content.size());
  EXPECT_EQ(qm::test::read_file(dir / "docs" / "x.pdf"), content);
  EXPECT_EQ(listing(dir / "docs"), std::vector<std::string>{"x.pdf"});
}

TEST(FileCopy, RefusalsLeaveNothingBehind) {
  qm::test::TempDir dir;
  fs::create_directory(dir / "docs");
  qm::test::write_file(dir / "big.pdf", std::string(100, 'x'));
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);

  // 100 bytes against a limit of 50; the error reports the real size.
  auto big = qm::files::copy_regular_file(dir / "big.pdf", dir / "docs" / "a.pdf", 50);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::FileTooLarge);
  EXPECT_EQ(big.error().size(), 100u);

  auto pipe = qm::files::copy_regular_file(dir / "pipe.pdf", dir / "docs" / "b.pdf", 50);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text(), "Path is not a regular file");

  // A file whose content outgrows what its status says (as a file that grows
  // during the copy does): the copy stops one byte past the limit.
  auto growing = qm::files::copy_regular_file("/proc/self/maps", dir / "docs" / "c.pdf", 10);
  ASSERT_FALSE(growing);
  // Files under /proc report a size of 0, which passes a check against 10, so the limit has to be
  // enforced again while reading.
  EXPECT_EQ(growing.error().kind(), ErrorKind::FileTooLarge);
  EXPECT_EQ(growing.error().max(), 10u);

  // The source fits its limit here, so the error comes from the destination: the copy does not
  // create a missing folder.
  auto missing_dir = qm::files::copy_regular_file(dir / "big.pdf", dir / "nowhere" / "d.pdf", 1000);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), ErrorKind::Io);

  // One check covers the refusals above that aimed at docs, temporary files in it included.
  EXPECT_TRUE(listing(dir / "docs").empty());
}
