// Import into the real encrypted database, below the command: the pending row,
// and the failures a command cannot provoke. The commands' own replies, rows,
// copies and thumbnails are tested through the bridge (tests/bridge/test_import.cpp).

#include "db/sqlite.h"
#include "services/document_service.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;
using qm::DocumentService;
using qm::DocumentStatus;
using qm::ErrorKind;

namespace {

const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf";

// One documents row as the columns hold it, kept apart from the document the import returns so
// that a test can compare the two. The optional members are the columns read as nullable.
struct Row {
  std::string filename, file_path, file_type, status, created_at, updated_at;
  int64_t file_size = 0, page_count = 0;
  std::optional<std::string> folder_id, processed_at, text;
};

// A data folder with its encrypted database, documents and thumbnails.
struct Library {
  // Members are built in declaration order and each needs an earlier one: state opens inside home,
  // the paths come from state, guard locks state's database, conn points into guard. Destruction
  // runs backwards, so the lock goes before the state and the state before its folder. Keep this
  // order when adding members.
  qm::test::TempDir home;
  std::unique_ptr<qm::AppState> state = qm::test::make_state_with_database(home.path());
  fs::path docs = state->paths.documents_dir;
  fs::path thumbs = state->paths.thumbnails_dir;
  const DocumentService& service = *state->document_service;
  qm::test::TempDir dir;  // sources to import from
  // The test holds the connection for its whole run; nothing else uses it.
  qm::db::ConnectionGuard guard = lock(*state);
  qm::db::Connection& conn = *guard;

  // Static because it runs while the members are still being initialised. It throws because an
  // initialiser has no other way to report failure; GoogleTest turns the exception into a failed
  // test.
  static qm::db::ConnectionGuard lock(const qm::AppState& s) {
    auto db = s.db->read();
    auto g = (*db)->lock();
    if (!g) throw std::runtime_error(g.error().display());
    return std::move(*g);
  }

  Library() {
    // Gives the test that imports into f-1 a folder that exists.
    auto r = conn.execute(
        "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ('f-1', 'Reports', NULL, ?, ?)",
        {std::string("2026-01-01T00:00:00+00:00"), std::string("2026-01-01T00:00:00+00:00")});
    // EXPECT rather than ASSERT: a fatal assertion returns from the function, which GoogleTest
    // does not allow in a constructor.
    EXPECT_TRUE(r) << r.error().display();
  }

  // Reads through the connection the test already holds. A missing row and a failed query both
  // come back as nullopt, so check the result before using it.
  std::optional<Row> row(const std::string& id) {
    auto r = conn.query_row(
        "SELECT filename, file_path, file_type, file_size, page_count, status, folder_id, created_at, "
        "processed_at, updated_at, extracted_text FROM documents WHERE id = ?",
        {id}, [](qm::db::Statement& st) -> qm::Result<Row> {
          Row x;
          // The indices are positions in the SELECT list above, counted from zero; change the two
          // together.
          x.filename = *st.text(0);
          x.file_path = *st.text(1);
          x.file_type = *st.text(2);
          x.file_size = *st.i64(3);
          x.page_count = *st.i64(4);
          x.status = *st.text(5);
          // The star removes only the result wrapper; a NULL column stays an empty optional.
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
};

// Counts direct children of whatever kind, so a leftover temporary file in the folder would count
// too. Throws if the folder does not exist.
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
  // Equal lengths are what make pattern[i] valid in the loop.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The condition is true on a mismatch. The cast matters because isdigit is undefined for
    // negative char values.
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(c))
        : pattern[i] == 'x' ? !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))
                            : c != pattern[i]) {
      return false;
    }
  }
  return true;
}

bool is_uuid_v4(const std::string& s) {
  // Index 19 opens the fourth group (8+1+4+1+4+1); the variant bits limit it to 8, 9, a or b. It
  // is read only after shaped has confirmed 36 characters.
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
  // The upper-case extension shows two rules at once: the copy keeps .PDF as written, while
  // file_type is stored in lower case.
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
  // Import does not count pages: even a multi-page source is stored with 0 until it is processed.
  EXPECT_EQ(row->page_count, 0);
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->folder_id, "f-1");
  EXPECT_TRUE(is_stored_time(row->created_at)) << row->created_at;
  // Both columns and the returned document must carry the same time value, not separate readings
  // of the clock.
  EXPECT_EQ(row->created_at, row->updated_at);
  EXPECT_EQ(row->created_at, doc->created_at);
  EXPECT_FALSE(row->processed_at);
  EXPECT_FALSE(row->text);
  EXPECT_EQ(qm::test::read_file(lib.docs / row->file_path), qm::test::read_file(src));
  EXPECT_TRUE(fs::exists(src));

  // The same source again, this time without a folder: it gets its own id and its own copy, since
  // neither name nor content is treated as a duplicate.
  auto again = DocumentService::import_document(lib.conn, lib.docs, src, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, doc->id);
  EXPECT_EQ(entries(lib.docs), 2u);
}

TEST(DocumentService, FailedInsertLeavesNoCopy) {
  Library lib;
  // The trigger makes SQLite reject the insert itself, with a message the test can recognise in
  // the returned error.
  ASSERT_TRUE(lib.conn.execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'insert refused'); END;"));
  auto r = DocumentService::import_document(lib.conn, lib.docs, kFixtures / "multipage.pdf", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(r.error().text(), "insert refused");
  EXPECT_EQ(entries(lib.docs), 0u);
}

TEST(DocumentService, MissingHelperIsAProcessingError) {
  Library lib;
  // The empty third argument leaves this service without a PDF helper, while it shares the
  // library's folders and database.
  DocumentService without(lib.docs, lib.thumbs, std::nullopt);
  auto doc = DocumentService::import_document(lib.conn, lib.docs, kFixtures / "multipage.pdf", std::nullopt);
  ASSERT_TRUE(doc);
  auto r = without.process_document(lib.conn, doc->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to extract text from PDF: The PDF reader quillmere-pdf-text was not found");
  // The failure must be recorded on the row as well as returned to the caller.
  EXPECT_EQ(lib.row(doc->id)->status, "error");
}
