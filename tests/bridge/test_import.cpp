// Importing PDFs through the real quillmere-bridge process: replies, rows in
// the encrypted database, stored copies, thumbnails, the stored text and the
// statistics.

#include "app/config.h"
#include "db/database.h"
#include "services/thumbnail.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace qm;
using namespace std::chrono_literals;
using test::BridgeProcess;
using test::TempDir;

namespace {

const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf";

// The columns the tests compare for one document, filled by read_row in the order of its SELECT
// list.
struct Row {
  std::string status;
  int64_t page_count = 0;
  int64_t file_size = 0;
};

// A data folder driven through the bridge; rows are read once it has closed.
struct Library {
  // Declaration order matters here: bridge and base are initialised from home.path(), and docs and
  // thumbs from base. Destruction runs the other way, so the bridge goes before the folders it
  // works in.
  TempDir home;
  TempDir sources;
  std::unique_ptr<BridgeProcess> bridge = std::make_unique<BridgeProcess>(home.path(), std::vector<std::string>{"--test-commands"});
  fs::path base = home.path() / "Quillmere";

  // Ready with its encrypted database open.
  bool ready() {
    // The whole reply is compared as text, so an error or an unexpected value also counts as not
    // ready. The tests assert this before their first import.
    return bridge->ready() && dump_json(bridge->invoke("test_open_database")) == R"({"ok":true,"value":null})";
  }
  fs::path docs = base / "data" / "documents";
  fs::path thumbs = base / "cache" / "thumbnails";

  json import(const fs::path& path, std::optional<std::string> folder = std::nullopt) {
    json request = {{"source_path", path.string()}};
    // Without a folder the member is left out of the request altogether, not sent as null.
    if (folder) request["folder_id"] = *folder;
    return bridge->invoke("import_document", {{"request", request}});
  }

  uint64_t documents_processed() {
    return bridge->invoke("get_privacy_stats")["value"]["documents_processed"].get<uint64_t>();
  }

  // Closes the program and opens its database the way it does.
  std::unique_ptr<db::Database> close_and_open_database() {
    // The order is close, wait for the exit, then open, so the rows are read after the process has
    // ended. Nothing can be invoked on the bridge afterwards, which is why the tests check replies
    // and counters first.
    EXPECT_EQ(bridge->post("/close", "").status, 200);
    auto status = bridge->wait_exit(30s);
    // EXPECT is used because ASSERT macros need a function returning void. A bad exit is recorded
    // and the database is still tried; if that fails the caller gets null and has to assert on it.
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    auto db = db::open_database(base / "data" / "database.db", DEFAULT_DATABASE_PASSPHRASE);
    EXPECT_TRUE(db) << db.error().display();
    return db ? std::move(*db) : nullptr;
  }
};

// Gives nullopt both when the lock fails and when the query fails, so a caller can't tell the two
// apart.
std::optional<Row> read_row(db::Database& db, const std::string& id) {
  auto conn = db.lock();
  if (!conn) return std::nullopt;
  auto r = (*conn)->query_row("SELECT status, page_count, file_size FROM documents WHERE id = ?", {id},
                              [](db::Statement& st) -> Result<Row> {
                                return Row{*st.text(0), *st.i64(1), *st.i64(2)};
                              });
  if (!r) return std::nullopt;
  return *r;
}

// Counts rows whatever their status, so documents whose import failed are included.
int64_t row_count(db::Database& db) {
  auto conn = db.lock();
  return *(*conn)->query_row("SELECT COUNT(*) FROM documents", {}, [](db::Statement& st) { return st.i64(0); });
}

// Counts the direct entries of a folder without descending. The iterator throws if the folder does
// not exist, so even an expected count of 0 requires it to be there.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

// Imports four readable files and four unreadable ones in a single library, checking each reply as
// it comes. The totals at the end therefore cover both groups: 8 copies and 8 rows, but 4
// thumbnails and 4 processed documents.
TEST(Import, EachFixtureGivesTheReplyRowCopyAndThumbnail) {
  Library lib;
  ASSERT_TRUE(lib.ready()) << lib.bridge->output();
  // The extension is kept as written in the stored name.
  fs::copy_file(kFixtures / "multipage.pdf", lib.sources / "Report.PDF");

  const struct {
    fs::path source;
    int pages;
    std::string ext;
  } readable[] = {
      {kFixtures / "multipage.pdf", 3, "pdf"},
      {kFixtures / "unicode.pdf", 1, "pdf"},
      {kFixtures / "image_only.pdf", 1, "pdf"},
      {lib.sources / "Report.PDF", 3, "PDF"},
  };
  // Kept so that the rows can be matched to their source files once the bridge has closed.
  std::vector<std::pair<std::string, fs::path>> imported;  // id, source
  for (const auto& c : readable) {
    json reply = lib.import(c.source);
    ASSERT_EQ(reply["ok"], true) << c.source << ": " << dump_json(reply);
    const json& doc = reply["value"];
    // The names are collected in iteration order and the expected list is not alphabetical, so
    // this checks the order of the members as well as their presence.
    std::vector<std::string> members;
    for (const auto& [k, v] : doc.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"id", "filename", "file_path", "file_type", "file_size", "page_count",
                                                 "status", "folder_id", "created_at", "processed_at"}));
    const std::string id = doc["id"];
    EXPECT_EQ(doc["filename"], c.source.filename().string());
    // The path is relative, just the identifier and the extension. For Report.PDF it ends in .PDF,
    // while file_type is still the lower-case pdf.
    EXPECT_EQ(doc["file_path"], id + "." + c.ext);
    EXPECT_EQ(doc["file_type"], "pdf");
    EXPECT_EQ(doc["file_size"], fs::file_size(c.source));
    EXPECT_EQ(doc["page_count"], c.pages);
    EXPECT_EQ(doc["status"], "ready");
    EXPECT_TRUE(doc["folder_id"].is_null());
    EXPECT_TRUE(doc["processed_at"].is_string());

    const fs::path copy = lib.docs / (id + "." + c.ext);
    EXPECT_EQ(test::read_file(copy), test::read_file(c.source)) << copy;
    auto thumb = image::load_jpeg(lib.thumbs / (id + ".jpg"));
    ASSERT_TRUE(thumb) << c.source;
    EXPECT_EQ(thumb->width, 200u);
    EXPECT_EQ(thumb->height, 200u);
    // Grey 200 inside, grey 150 on the frame, up to the encoder's loss.
    const auto grey = [&](uint32_t x, uint32_t y) { return thumb->pixels[(y * 200 + x) * 3]; };
    // A pixel takes three values and only the first is read: (100, 100) is at (100 * 200 + 100) *
    // 3 = 60300. The corner gets a wider tolerance, 138 to 162, which still stays clear of the 196
    // to 204 accepted in the middle.
    EXPECT_NEAR(grey(100, 100), 200, 4);
    EXPECT_NEAR(grey(0, 0), 150, 12);
    imported.emplace_back(id, c.source);
  }

  const char* failing[] = {"truncated.pdf", "empty.pdf", "not_a_pdf.pdf", "encrypted.pdf"};
  for (const char* name : failing) {
    json reply = lib.import(kFixtures / name);
    ASSERT_EQ(reply["ok"], false) << name;
    EXPECT_EQ(reply["error"]["code"], "DOCUMENT_PROCESSING_FAILED") << name;
    const std::string message = reply["error"]["message"];
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message may vary by file.
    EXPECT_EQ(message.rfind("Failed to extract text from PDF: ", 0), 0u) << message;
    EXPECT_FALSE(reply["error"].contains("details"));
  }
  // Only the four successful imports count, not the four failures. It has to be asked while the
  // bridge still runs.
  EXPECT_EQ(lib.documents_processed(), 4u);
  // Every file was copied; only the readable ones have thumbnails.
  EXPECT_EQ(entries(lib.docs), 8u);
  EXPECT_EQ(entries(lib.thumbs), 4u);

  auto db = lib.close_and_open_database();
  ASSERT_TRUE(db);
  // A failed import keeps its row, so 4 readable and 4 failing files give 8.
  EXPECT_EQ(row_count(*db), 8);
  for (const auto& [id, source] : imported) {
    auto row = read_row(*db, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "ready");
    EXPECT_EQ(row->file_size, static_cast<int64_t>(fs::file_size(source)));
  }
  // row_count and read_row call lock() themselves, so this handle is taken only after the last of
  // those calls.
  auto conn = db->lock();
  // All the conditions must hold on the same row: a failed document has the error status, zero
  // pages, no processing time and no text.
  auto errors = (*conn)->query_row("SELECT COUNT(*) FROM documents WHERE status = 'error' AND page_count = 0 "
                                   "AND processed_at IS NULL AND extracted_text IS NULL",
                                   {}, [](db::Statement& st) { return st.i64(0); });
  EXPECT_EQ(*errors, 4);
}

TEST(Import, GetDocumentGivesTheExtractedText) {
  Library lib;
  ASSERT_TRUE(lib.ready()) << lib.bridge->output();
  json multipage = lib.import(kFixtures / "multipage.pdf");
  json unicode = lib.import(kFixtures / "unicode.pdf");
  json image = lib.import(kFixtures / "image_only.pdf");
  ASSERT_EQ(multipage["ok"], true);
  ASSERT_EQ(unicode["ok"], true);
  ASSERT_EQ(image["ok"], true);

  // Takes an import reply and fetches the same document again by its identifier, so the page count
  // is checked against what the import reported. A null text would make get throw instead of
  // passing as empty.
  auto text = [&](const json& reply) -> std::string {
    json got = lib.bridge->invoke("get_document", {{"id", reply["value"]["id"]}});
    EXPECT_EQ(got["ok"], true) << dump_json(got);
    EXPECT_EQ(got["value"]["status"], "ready");
    EXPECT_EQ(got["value"]["page_count"], reply["value"]["page_count"]);
    return got["value"]["extracted_text"].get<std::string>();
  };
  const std::string t = text(multipage);
  // The first line is 31 characters with its newline and the second 58, together 89. A change to
  // the expected text needs a new length here.
  EXPECT_EQ(t.substr(0, 89),
            "Quarterly Report - page 1 of 3\nThe harbour authority approved the new lighthouse budget.\n");
  // Each page's text ends in a newline and a further one separates the pages, hence the blank line
  // before page 2.
  EXPECT_NE(t.find("\n\nQuarterly Report - page 2 of 3\nMaintenance costs rose by twelve percent in the second quarter.\n"),
            std::string::npos);
  // Form feeds, a common page separator in extracted text, must not reach the stored text.
  EXPECT_EQ(t.find('\f'), std::string::npos);
  // Compared whole, including the trailing blank line. The clef lies outside the Basic
  // Multilingual Plane and takes four bytes in UTF-8, so it also covers characters that need a
  // surrogate pair in JSON escapes.
  EXPECT_EQ(text(unicode),
            "Grüße aus Köln: naïve Café-Façade für 42 €\n"
            "Ελληνικά: Καλημέρα κόσμε\n"
            "Русский: Привет, мир\n"
            "日本語: 東京の港\n"
            "Música: 𝄞 clave de sol\n\n");
  EXPECT_EQ(text(image), "");
}

// Each case breaks one rule, and the counter, both folders and the table must still be empty at
// the end. This differs from an unreadable PDF, which leaves a copy and an error row.
TEST(Import, RefusalsWriteNothing) {
  Library lib;
  ASSERT_TRUE(lib.ready()) << lib.bridge->output();
  const fs::path& src = lib.sources.path();
  // The directory and the pipe carry a .pdf name so that the extension can't be what gets them
  // refused.
  fs::create_directory(src / "papers.pdf");
  // A blocking open of a pipe for reading waits for a writer, and none exists here, so the import
  // has to refuse it by file type before opening it.
  ASSERT_EQ(::mkfifo((src / "pipe.pdf").c_str(), 0600), 0);
  test::write_file(src / "notes.txt", "text");
  test::write_file(src / "over.pdf", "");
  // The limit is 500 * 1024 * 1024 = 524288000 bytes and this is one more. Rounded to one decimal
  // the size still reads 500.0 MB in the message. resize_file needs an existing file, hence the
  // write before it.
  fs::resize_file(src / "over.pdf", 524288001);  // sparse
  // A valid document, so only the folder can be the cause of a refusal.
  fs::copy_file(kFixtures / "multipage.pdf", src / "ok.pdf");

  const struct {
    fs::path path;
    std::optional<std::string> folder;
    std::string code, message;
  } cases[] = {
      {src / "missing.pdf", std::nullopt, "FILE_NOT_FOUND", "File not found: " + (src / "missing.pdf").string()},
      {src / "papers.pdf", std::nullopt, "VALIDATION_ERROR", "Path is a directory"},
      {src / "pipe.pdf", std::nullopt, "VALIDATION_ERROR", "Path is not a regular file"},
      {src / "notes.txt", std::nullopt, "UNSUPPORTED_FORMAT", "Unsupported file format: txt"},
      {src / "over.pdf", std::nullopt, "FILE_TOO_LARGE", "File is too large (500.0 MB). Maximum size is 500 MB."},
      {src / "ok.pdf", std::string("no-such-folder"), "DOC_NOT_FOUND", "Folder no-such-folder not found"},
      {src / "ok.pdf", std::string(""), "DOC_NOT_FOUND", "Folder  not found"},
  };
  for (const auto& c : cases) {
    json reply = lib.import(c.path, c.folder);
    // Comparing the full dumps also rules out extra members, such as details, in the error.
    EXPECT_EQ(dump_json(reply), dump_json(json{{"ok", false}, {"error", {{"code", c.code}, {"message", c.message}}}}))
        << c.path;
  }
  // A missing argument is reported differently from the cases above: error is a plain string, not
  // an object with code and message.
  EXPECT_EQ(dump_json(lib.bridge->invoke("import_document", {{"request", {{"folder_id", nullptr}}}})),
            R"({"ok":false,"error":"invalid args `request` for command `import_document`: missing field `source_path`"})");
  EXPECT_EQ(lib.documents_processed(), 0u);
  EXPECT_EQ(entries(lib.docs), 0u);
  EXPECT_EQ(entries(lib.thumbs), 0u);
  auto db = lib.close_and_open_database();
  ASSERT_TRUE(db);
  EXPECT_EQ(row_count(*db), 0);
}

TEST(Import, ReprocessKeepsTheIdentifier) {
  Library lib;
  ASSERT_TRUE(lib.ready()) << lib.bridge->output();
  json first = lib.import(kFixtures / "multipage.pdf");
  ASSERT_EQ(first["ok"], true);
  const std::string id = first["value"]["id"];
  // Removed first so that finding it later proves that reprocessing wrote a new one.
  fs::remove(lib.thumbs / (id + ".jpg"));

  json again = lib.bridge->invoke("reprocess_document", {{"id", id}});
  ASSERT_EQ(again["ok"], true) << dump_json(again);
  EXPECT_EQ(again["value"]["id"], id);
  EXPECT_EQ(again["value"]["status"], "ready");
  EXPECT_EQ(again["value"]["page_count"], 3);
  // Reprocessing updates the existing document, so its creation time must not move.
  EXPECT_EQ(again["value"]["created_at"], first["value"]["created_at"]);
  EXPECT_TRUE(fs::exists(lib.thumbs / (id + ".jpg")));
  // Reprocessing is no import: the counter stays.
  EXPECT_EQ(lib.documents_processed(), 1u);

  EXPECT_EQ(dump_json(lib.bridge->invoke("reprocess_document", {{"id", "nope"}})),
            R"({"ok":false,"error":{"code":"DOC_NOT_FOUND","message":"Document nope not found"}})");

  auto db = lib.close_and_open_database();
  ASSERT_TRUE(db);
  // Still one row: the result went into the existing record and the unknown identifier added
  // nothing.
  EXPECT_EQ(row_count(*db), 1);
  EXPECT_EQ(read_row(*db, id)->status, "ready");
}
