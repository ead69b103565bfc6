// Import and processing of real PDF fixtures into a real database: rows,
// stored copies, thumbnails and status changes.

#include "db/sqlite.h"
#include "services/document_service.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;
using qm::DocumentService;
using qm::DocumentStatus;
using qm::ErrorKind;

namespace {

const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf";

struct Row {
  std::string filename, file_path, file_type, status, created_at, updated_at;
  int64_t file_size = 0, page_count = 0;
  std::optional<std::string> folder_id, processed_at, text;
};

// A data folder with its encrypted database, documents and thumbnails.
struct Library {
  qm::test::TempDir home;
  std::unique_ptr<qm::AppState> state = qm::test::make_state_with_database(home.path());
  fs::path docs = state->paths.documents_dir;
  fs::path thumbs = state->paths.thumbnails_dir;
  const DocumentService& service = *state->document_service;
  qm::test::TempDir dir;  // sources to import from
  // The test holds the connection for its whole run; nothing else uses it.
  qm::db::ConnectionGuard guard = lock(*state);
  qm::db::Connection& conn = *guard;

  static qm::db::ConnectionGuard lock(const qm::AppState& s) {
    auto db = s.db->read();
    auto g = (*db)->lock();
    if (!g) throw std::runtime_error(g.error().display());
    return std::move(*g);
  }

  Library() {
    auto r = conn.execute(
        "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ('f-1', 'Reports', NULL, ?, ?)",
        {std::string("2026-01-01T00:00:00+00:00"), std::string("2026-01-01T00:00:00+00:00")});
    EXPECT_TRUE(r) << r.error().display();
  }

  std::optional<Row> row(const std::string& id) {
    auto r = conn.query_row(
        "SELECT filename, file_path, file_type, file_size, page_count, status, folder_id, created_at, "
        "processed_at, updated_at, extracted_text FROM documents WHERE id = ?",
        {id}, [](qm::db::Statement& st) -> qm::Result<Row> {
          Row x;
          x.filename = *st.text(0);
          x.file_path = *st.text(1);
          x.file_type = *st.text(2);
          x.file_size = *st.i64(3);
          x.page_count = *st.i64(4);
          x.status = *st.text(5);
          x.folder_id = *st.opt_text(6);
          x.created_at = *st.text(7);
          x.processed_at = *st.opt_text(8);
          x.updated_at = *st.text(9);
          x.text = *st.opt_text(10);
          return x;
        });
    if (!r) return std::nullopt;
    return *r;
  }

  int64_t row_count() {
    return *conn.query_row("SELECT COUNT(*) FROM documents", {}, [](qm::db::Statement& st) { return st.i64(0); });
  }
};

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Copies a fixture under another name into a scratch folder.
fs::path source_copy(const qm::test::TempDir& dir, const std::string& fixture, const std::string& as) {
  fs::path p = dir / "incoming" / as;
  fs::create_directories(p.parent_path());
  fs::copy_file(kFixtures / fixture, p, fs::copy_options::overwrite_existing);
  return p;
}

// Whether s has the shape of `pattern`: 9 a digit, x a lower-case hex digit,
// any other character itself.
bool shaped(const std::string& s, const std::string& pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(c))
        : pattern[i] == 'x' ? !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))
                            : c != pattern[i]) {
      return false;
    }
  }
  return true;
}

bool is_uuid_v4(const std::string& s) {
  return shaped(s, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx") && std::string("89ab").find(s[19]) != std::string::npos;
}

// Whole seconds, then a fraction of 3, 6 or 9 digits or none, then +00:00.
bool is_stored_time(const std::string& s) {
  for (const char* form : {"9999-99-99T99:99:99+00:00", "9999-99-99T99:99:99.999+00:00",
                           "9999-99-99T99:99:99.999999+00:00", "9999-99-99T99:99:99.999999999+00:00"}) {
    if (shaped(s, form)) return true;
  }
  return false;
}

}  // namespace

TEST(DocumentService, ImportRecordsAPendingRowAndAnExactCopy) {
  Library lib;
  fs::path src = source_copy(lib.dir, "multipage.pdf", "Report.PDF");
  auto doc = DocumentService::import_document(lib.conn, lib.docs, src, std::string("f-1"));
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_TRUE(is_uuid_v4(doc->id)) << doc->id;
  EXPECT_EQ(doc->file_path, doc->id + ".PDF");
  EXPECT_EQ(doc->status, DocumentStatus::Pending);

  auto row = lib.row(doc->id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->filename, "Report.PDF");
  EXPECT_EQ(row->file_path, doc->id + ".PDF");
  EXPECT_EQ(row->file_type, "pdf");
  EXPECT_EQ(row->file_size, static_cast<int64_t>(fs::file_size(src)));
  EXPECT_EQ(row->page_count, 0);
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->folder_id, "f-1");
  EXPECT_TRUE(is_stored_time(row->created_at)) << row->created_at;
  EXPECT_EQ(row->created_at, row->updated_at);
  EXPECT_EQ(row->created_at, doc->created_at);
  EXPECT_FALSE(row->processed_at);
  EXPECT_FALSE(row->text);
  EXPECT_EQ(qm::test::read_file(lib.docs / row->file_path), qm::test::read_file(src));
  EXPECT_TRUE(fs::exists(src));

  auto again = DocumentService::import_document(lib.conn, lib.docs, src, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, doc->id);
  EXPECT_EQ(entries(lib.docs), 2u);
}

TEST(DocumentService, ReadablePdfsBecomeReadyWithTextPagesAndThumbnail) {
  const struct {
    const char* fixture;
    int pages;
    const char* phrase;  // empty: no text at all
  } cases[] = {
      {"multipage.pdf", 3, "Maintenance costs rose by twelve percent in the second quarter."},
      {"unicode.pdf", 1, "Русский: Привет, мир"},
      {"image_only.pdf", 1, ""},
  };
  for (const auto& c : cases) {
    Library lib;
    auto doc = DocumentService::import_document(lib.conn, lib.docs, kFixtures / c.fixture, std::nullopt);
    ASSERT_TRUE(doc) << c.fixture;
    auto done = lib.service.process_document(lib.conn, doc->id);
    ASSERT_TRUE(done) << c.fixture << ": " << done.error().display();
    EXPECT_EQ(done->status, DocumentStatus::Ready);
    EXPECT_EQ(done->page_count, c.pages);
    ASSERT_TRUE(done->processed_at);

    auto row = lib.row(doc->id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "ready") << c.fixture;
    EXPECT_EQ(row->page_count, c.pages) << c.fixture;
    EXPECT_EQ(row->processed_at, done->processed_at);
    EXPECT_TRUE(is_stored_time(*row->processed_at));
    ASSERT_TRUE(row->text);
    if (std::string(c.phrase).empty()) EXPECT_EQ(*row->text, "");
    else EXPECT_NE(row->text->find(c.phrase), std::string::npos) << c.fixture;
    EXPECT_EQ(row->text->find('\f'), std::string::npos);

    auto thumb = qm::image::load_jpeg(lib.thumbs / (doc->id + ".jpg"));
    ASSERT_TRUE(thumb) << c.fixture;
    EXPECT_EQ(thumb->width, 200u);
    EXPECT_EQ(thumb->height, 200u);
  }
}

TEST(DocumentService, FailedExtractionMarksErrorAndKeepsRowAndCopy) {
  for (const char* fixture : {"truncated.pdf", "empty.pdf", "not_a_pdf.pdf", "encrypted.pdf"}) {
    Library lib;
    auto doc = DocumentService::import_document(lib.conn, lib.docs, kFixtures / fixture, std::nullopt);
    ASSERT_TRUE(doc) << fixture;
    auto done = lib.service.process_document(lib.conn, doc->id);
    ASSERT_FALSE(done) << fixture;
    EXPECT_EQ(done.error().kind(), ErrorKind::Processing);
    EXPECT_EQ(done.error().text().rfind("Failed to extract text from PDF: ", 0), 0u) << done.error().text();
    auto row = lib.row(doc->id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "error") << fixture;
    EXPECT_EQ(row->page_count, 0);
    EXPECT_FALSE(row->processed_at);
    EXPECT_TRUE(fs::exists(lib.docs / row->file_path));
    EXPECT_EQ(entries(lib.thumbs), 0u) << fixture;
  }
}

TEST(DocumentService, RefusedImportsWriteNothing) {
  Library lib;
  qm::test::TempDir src;
  fs::create_directory(src / "papers.pdf");
  ASSERT_EQ(::mkfifo((src / "pipe.pdf").c_str(), 0600), 0);
  qm::test::write_file(src / "notes.txt", "text");
  qm::test::write_file(src / "over.pdf", "");
  fs::resize_file(src / "over.pdf", 524288001);  // sparse: takes no disk space
  fs::copy_file(kFixtures / "multipage.pdf", src / "ok.pdf");

  const struct {
    fs::path path;
    std::optional<std::string> folder;
    ErrorKind kind;
  } cases[] = {
      {src / "missing.pdf", std::nullopt, ErrorKind::FileNotFound},
      {src / "papers.pdf", std::nullopt, ErrorKind::Validation},
      {src / "pipe.pdf", std::nullopt, ErrorKind::Validation},
      {src / "notes.txt", std::nullopt, ErrorKind::UnsupportedFormat},
      {src / "over.pdf", std::nullopt, ErrorKind::FileTooLarge},
      {src / "ok.pdf", std::string("no-such-folder"), ErrorKind::NotFound},
      {src / "ok.pdf", std::string(""), ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    auto r = DocumentService::import_document(lib.conn, lib.docs, c.path, c.folder);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), c.kind) << c.path;
  }
  EXPECT_EQ(lib.row_count(), 0);
  EXPECT_EQ(entries(lib.docs), 0u);
}

TEST(DocumentService, FailedInsertLeavesNoCopy) {
  Library lib;
  ASSERT_TRUE(lib.conn.execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'insert refused'); END;"));
  auto r = DocumentService::import_document(lib.conn, lib.docs, kFixtures / "multipage.pdf", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(r.error().text(), "insert refused");
  EXPECT_EQ(entries(lib.docs), 0u);
}

TEST(DocumentService, ReprocessKeepsTheIdentifier) {
  Library lib;
  auto doc = DocumentService::import_document(lib.conn, lib.docs, kFixtures / "multipage.pdf", std::nullopt);
  ASSERT_TRUE(doc);
  auto first = lib.service.process_document(lib.conn, doc->id);
  ASSERT_TRUE(first);
  // A stored text that reprocessing must replace.
  ASSERT_TRUE(lib.conn.execute("UPDATE documents SET extracted_text = 'stale' WHERE id = ?", {doc->id}));

  auto again = lib.service.reprocess_document(lib.conn, doc->id);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->id, doc->id);
  EXPECT_EQ(again->status, DocumentStatus::Ready);
  EXPECT_EQ(again->page_count, 3);
  auto row = lib.row(doc->id);
  EXPECT_EQ(row->status, "ready");
  EXPECT_NE(row->text->find("The board meets again"), std::string::npos);
  EXPECT_EQ(lib.row_count(), 1);

  auto missing = lib.service.reprocess_document(lib.conn, "no-such-id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), "Document no-such-id not found");
}

TEST(DocumentService, MissingHelperIsAProcessingError) {
  Library lib;
  DocumentService without(lib.docs, lib.thumbs, std::nullopt);
  auto doc = DocumentService::import_document(lib.conn, lib.docs, kFixtures / "multipage.pdf", std::nullopt);
  ASSERT_TRUE(doc);
  auto r = without.process_document(lib.conn, doc->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to extract text from PDF: The PDF reader quillmere-pdf-text was not found");
  EXPECT_EQ(lib.row(doc->id)->status, "error");
}
