/*
 * Drives the document commands (listing, reading, moving and deleting) through Library::call and
 * compares the JSON answers, error replies included, with exact values. Where a command changes
 * something, the tests also look at the rows and files it leaves behind. Rows are seeded with
 * add_document, and lib.exec then sets the columns a case needs, so seeding has to come before the
 * call under test. Library state is not shared between tests, so they can run in any order.
 * Listing tests rest on doc_id and stamp rising together, which makes the expected order a simple
 * countdown.
 */
#include "support/library.h"

#include "services/document_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

// Document n of a seeded library: a larger n was imported later.
std::string doc_id(int n) { return fmt::format("doc-{:03}", n); }
// Splits n into minutes and seconds, so 61 gives 00:01:01 and 129 gives 00:02:09. The fixed width
// makes text order equal time order. This holds for n from 0 to 3599; beyond that the minutes pass
// 59.
std::string stamp(int n) { return fmt::format("2024-01-01T00:{:02}:{:02}+00:00", n / 60, n % 60); }

// Keeps the order of the page, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> ids(const json& page) {
  std::vector<std::string> out;
  for (const auto& d : page["items"]) out.push_back(d["id"]);
  return out;
}

// Both ends are included: newest_first(118, 120) gives doc-120, doc-119, doc-118. A from above to
// gives an empty list.
std::vector<std::string> newest_first(int from, int to) {
  std::vector<std::string> out;
  for (int n = to; n >= from; --n) out.push_back(doc_id(n));
  return out;
}

}  // namespace

// Letter case is ignored but blanks are not trimmed, so "Ready " counts as unknown. Unknown and
// empty texts fall back to Pending instead of failing, and the status filter in ListingFilters
// shows the same fallback.
TEST(DocumentStatus, ParseTable) {
  struct Case {
    const char* text;
    DocumentStatus want;
  };
  for (const auto& c : std::vector<Case>{{"ready", DocumentStatus::Ready},
                                         {"READY", DocumentStatus::Ready},
                                         {"ERROR", DocumentStatus::Error},
                                         {"Processing", DocumentStatus::Processing},
                                         {"Ready ", DocumentStatus::Pending},
                                         {"done", DocumentStatus::Pending},
                                         {"", DocumentStatus::Pending}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_document_status(c.text), c.want);
  }
}

TEST(Documents, RecordJson) {
  Library lib;
  lib.add_document("d1", "2024-01-01T00:00:00+00:00");
  lib.exec("UPDATE documents SET status = 'error' WHERE id = 'd1'");
  json d = ok(lib.call("get_documents"))["items"][0];
  // The keys are gathered in iteration order, so the comparison fixes their sequence as well as
  // their names. It can hold only while json keeps insertion order, since the expected list is not
  // alphabetical.
  std::vector<std::string> keys;
  for (const auto& [k, _] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "file_path", "file_type", "file_size", "page_count",
                                            "status", "folder_id", "created_at", "processed_at"}));
  EXPECT_EQ(d["file_size"], 1234);
  EXPECT_EQ(d["page_count"], 0);
  EXPECT_EQ(d["status"], "error");
  // A missing folder or processing time is sent as null with its key present, as the key list
  // above requires.
  EXPECT_TRUE(d["folder_id"].is_null());
  EXPECT_TRUE(d["processed_at"].is_null());
}

TEST(Documents, ListingPages) {
  Library lib;
  // 120 rows exceed both the default page of 50 and the cap of 100, so either limit leaves
  // something over and has_more can be seen to turn true.
  for (int n = 1; n <= 120; ++n) lib.add_document(doc_id(n), stamp(n));
  struct Case {
    const char* what;
    json args;
    std::vector<std::string> items;
    uint32_t offset, limit;
    bool has_more;
  };
  // has_more is true while offset plus the returned items stays below the total. Offset 100
  // returns the last 20, and 100 + 20 = 120, so false. Limit 500 is cut to 100, and 100 < 120
  // gives true. Limit 0 returns nothing, so the answer depends on the offset alone: 0 < 120 is
  // true, 120 < 120 is false.
  std::vector<Case> cases = {
      {"defaults", json::object(), newest_first(71, 120), 0, 50, true},
      {"offset 100 limit 50", {{"offset", 100}, {"limit", 50}}, newest_first(1, 20), 100, 50, false},
      {"offset 200", {{"offset", 200}}, {}, 200, 50, false},
      {"limit 500 is capped", {{"limit", 500}}, newest_first(21, 120), 0, 100, true},
      {"limit 0 stays 0", {{"limit", 0}}, {}, 0, 0, true},
      {"limit 0 at the end", {{"limit", 0}, {"offset", 120}}, {}, 120, 0, false},
      {"sort options are ignored", {{"sortBy", "filename"}, {"sortOrder", "asc"}, {"limit", 3}},
       newest_first(118, 120), 0, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json page = ok(lib.call("get_documents", c.args));
    std::vector<std::string> keys;
    for (const auto& [k, _] : page.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"items", "total", "offset", "limit", "has_more"}));
    EXPECT_EQ(ids(page), c.items);
    EXPECT_EQ(page["total"], 120);
    EXPECT_EQ(page["offset"], c.offset);
    // The page reports the limit that was applied, not the one asked for: a request for 500 reads
    // back as 100.
    EXPECT_EQ(page["limit"], c.limit);
    EXPECT_EQ(page["has_more"], c.has_more);
  }
  // Sort options must still be texts: anything else is the reader's refusal.
  EXPECT_EQ(lib.call("get_documents", {{"sortBy", 5}}).value,
            json("invalid args `sortBy` for command `get_documents`: invalid type: integer `5`, expected a string"));
  EXPECT_EQ(lib.call("get_documents", {{"sortOrder", true}}).value,
            json("invalid args `sortOrder` for command `get_documents`: invalid type: boolean `true`, expected a string"));
}

TEST(Documents, ListingFilters) {
  Library lib;
  std::string top = ok(lib.call("create_folder", {{"request", {{"name", "Top"}}}}))["id"];
  // Sub lies inside Top, so a folder filter that went down the tree would also return doc-003 for
  // Top.
  std::string sub = ok(lib.call("create_folder", {{"request", {{"name", "Sub"}, {"parent_id", top}}}}))["id"];
  std::string empty = ok(lib.call("create_folder", {{"request", {{"name", "Empty"}}}}))["id"];
  // The rows spread the four statuses over Top, Sub and the root, with two ready documents in
  // different folders, so that folder and status together pick out just doc-001.
  lib.add_document(doc_id(1), stamp(1), top, "ready");
  lib.add_document(doc_id(2), stamp(2), top, "pending");
  lib.add_document(doc_id(3), stamp(3), sub, "ready");
  lib.add_document(doc_id(4), stamp(4), std::nullopt, "error");
  lib.add_document(doc_id(5), stamp(5), std::nullopt, "processing");
  struct Case {
    const char* what;
    json args;
    std::vector<std::string> items;
  };
  // An empty folderId matches nothing here, whereas null or no folderId lists everything. This
  // differs from move_document, where the empty text means the root. The status "bogus" is read as
  // pending and so finds doc-002, not an empty page.
  std::vector<Case> cases = {
      {"every folder and the root", json::object(), newest_first(1, 5)},
      {"one folder, not its sub-folders", {{"folderId", top}}, {doc_id(2), doc_id(1)}},
      {"an empty folder", {{"folderId", empty}}, {}},
      {"the empty text names no folder", {{"folderId", ""}}, {}},
      {"status in capitals", {{"status", "Ready"}}, {doc_id(3), doc_id(1)}},
      {"a text that names no status filters on pending", {{"status", "bogus"}}, {doc_id(2)}},
      {"folder and status", {{"folderId", top}, {"status", "ready"}}, {doc_id(1)}},
      {"null arguments are not given", {{"folderId", nullptr}, {"status", nullptr}, {"filenameContains", nullptr}},
       newest_first(1, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json page = ok(lib.call("get_documents", c.args));
    EXPECT_EQ(ids(page), c.items);
    // The total counts the rows that pass the filter, not the whole table.
    EXPECT_EQ(page["total"], c.items.size());
    EXPECT_EQ(page["has_more"], false);
  }
}

// The file-name filter: a substring of the name, both sides lower-cased in
// full Unicode, the text taken as it is; pattern characters and quotes are
// plain text; the page and its total cover the matches only.
TEST(Documents, ListingByName) {
  Library lib;
  std::string top = ok(lib.call("create_folder", {{"request", {{"name", "Top"}}}}))["id"];
  // The position in this list plus one is the document number used below. "a_b.pdf" and "axb.pdf"
  // belong together: if _ were a wildcard, searching for a_b would return doc-009 besides doc-005.
  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {"Annual report.pdf", std::nullopt}, {"REPORT-2.pdf", top},       {"notes.pdf", std::nullopt},
      {"100% done.pdf", std::nullopt},     {"a_b.pdf", std::nullopt},   {"Übersicht.pdf", top},
      {"O'Brien.pdf", std::nullopt},       {"ΣΟΦΙΑ.pdf", std::nullopt}, {"axb.pdf", std::nullopt},
  };
  // The name is written by a separate UPDATE after the row exists, and bound as a parameter, so
  // the quote in O'Brien needs no escaping.
  for (size_t i = 0; i < names.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    lib.add_document(doc_id(n), stamp(n), names[i].second);
    lib.exec("UPDATE documents SET filename = ? WHERE id = ?", {names[i].first, doc_id(n)});
  }
  // Only doc-003 becomes ready, so the status case must narrow nine names containing "pdf" down to
  // one.
  lib.exec("UPDATE documents SET status = 'ready' WHERE id = ?", {doc_id(3)});
  struct Case {
    const char* what;
    json args;
    std::vector<std::string> items;
  };
  // " report" with its leading blank matches "Annual report.pdf" but not "REPORT-2.pdf"; trimming
  // would return both. As a wildcard, % would match all nine names instead of doc-004 alone. In
  // the folder case, "r" also occurs in names outside Top, and those must stay out.
  std::vector<Case> cases = {
      {"capitals match lower case and back", {{"filenameContains", "rePort"}}, {doc_id(2), doc_id(1)}},
      {"not trimmed", {{"filenameContains", " report"}}, {doc_id(1)}},
      {"the empty text matches every name", {{"filenameContains", ""}}, newest_first(1, 9)},
      {"% is a character", {{"filenameContains", "%"}}, {doc_id(4)}},
      {"_ is a character", {{"filenameContains", "a_b"}}, {doc_id(5)}},
      {"a quote is a character", {{"filenameContains", "o'b"}}, {doc_id(7)}},
      {"beyond ASCII", {{"filenameContains", "ÜBER"}}, {doc_id(6)}},
      {"Greek capitals", {{"filenameContains", "σοφια"}}, {doc_id(8)}},
      {"no match", {{"filenameContains", "zzz"}}, {}},
      {"with the folder", {{"folderId", top}, {"filenameContains", "r"}}, {doc_id(6), doc_id(2)}},
      {"with the status", {{"status", "ready"}, {"filenameContains", "pdf"}}, {doc_id(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json page = ok(lib.call("get_documents", c.args));
    EXPECT_EQ(ids(page), c.items);
    EXPECT_EQ(page["total"], c.items.size());
    EXPECT_EQ(page["has_more"], false);
  }

  // Pages over the matches: offset, limit and has_more count matches only.
  for (int n = 10; n <= 129; ++n) lib.add_document(doc_id(n), stamp(n));
  // SQLite's substr counts from 1, so position 5 starts right after "doc-": "doc-010" gives "010",
  // cast to 10. Even numbers from 2 to 128 are renamed, which makes 64 matches and also overwrites
  // the names of documents 2, 4, 6 and 8 from above.
  lib.exec("UPDATE documents SET filename = 'Match ' || id WHERE CAST(substr(id, 5) AS INTEGER) % 2 = 0");
  json first = ok(lib.call("get_documents", {{"filenameContains", "match"}, {"limit", 50}}));
  json last = ok(lib.call("get_documents", {{"filenameContains", "match"}, {"offset", 50}, {"limit", 50}}));
  std::vector<std::string> even;
  // The expected matches, newest first: 64 entries from doc-128 to doc-002. The first page ends at
  // doc-030 and the second holds the remaining 14, from doc-028 on.
  for (int n = 128; n >= 2; n -= 2) even.push_back(doc_id(n));
  EXPECT_EQ(first["total"], 64);
  EXPECT_EQ(ids(first), std::vector<std::string>(even.begin(), even.begin() + 50));
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(ids(last), std::vector<std::string>(even.begin() + 50, even.end()));
  EXPECT_EQ(last["has_more"], false);
  EXPECT_EQ(ok(lib.call("get_documents", json::object()))["total"], 129) << "without the filter: every document";
  EXPECT_EQ(lib.call("get_documents", {{"filenameContains", 5}}).value,
            json("invalid args `filenameContains` for command `get_documents`: invalid type: integer `5`, expected a string"));
}

TEST(Documents, GetDocumentWithTextAndAnalysis) {
  Library lib;
  lib.add_document("pending", stamp(1));
  lib.add_document("ready", stamp(2), std::nullopt, "ready");
  lib.add_document("state-only", stamp(3));
  lib.exec("UPDATE documents SET extracted_text = 'Hello text' WHERE id = 'ready'");
  // The confidence of 0.85 stands only in this JSON, while the INSERT below leaves the confidence
  // column unset. The expected 0.0 therefore shows that the column wins over the JSON, while
  // keyPoints does come from the JSON.
  json record = {{"summary", "A summary"}, {"keyPoints", {"one"}}, {"confidence", 0.85}};
  lib.exec(
      "INSERT INTO insights (id, document_id, summary, entities, status, created_at) "
      "VALUES ('i1', 'ready', 'A summary', ?, 'ready', 'now')",
      {record.dump()});
  // This row carries a state but no analysis, and has to read as null insights, just like a
  // document with no insights row.
  lib.exec("INSERT INTO insights (id, document_id, status, created_at) VALUES ('i2', 'state-only', 'skipped', 'now')");

  json p = ok(lib.call("get_document", {{"id", "pending"}}));
  std::vector<std::string> keys;
  for (const auto& [k, _] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "file_path", "file_type", "file_size", "page_count",
                                            "status", "folder_id", "created_at", "processed_at", "extracted_text",
                                            "insights", "entities"}));
  // Without stored text the field is an empty string, not null, unlike insights.
  EXPECT_EQ(p["extracted_text"], "");
  EXPECT_TRUE(p["insights"].is_null());
  EXPECT_EQ(p["entities"], json::array());

  json r = ok(lib.call("get_document", {{"id", "ready"}}));
  EXPECT_EQ(r["status"], "ready");
  EXPECT_EQ(r["extracted_text"], "Hello text");
  // The whole record, its summary, type, topics, sentiment and confidence from the columns.
  EXPECT_EQ(dump_json(r["insights"]),
            R"({"summary":"A summary","keyPoints":["one"],"actionItems":[],"documentType":"","businessContext":"",)"
            R"("priority":"","topics":[],"entities":{"people":[],"organizations":[],"dates":[],"amounts":[]},)"
            R"("sentiment":"","riskFactors":[],"opportunities":[],"confidence":0.0})");

  EXPECT_TRUE(ok(lib.call("get_document", {{"id", "state-only"}}))["insights"].is_null());
}

TEST(Documents, Moves) {
  Library lib;
  std::string f = ok(lib.call("create_folder", {{"request", {{"name", "F"}}}}))["id"];
  lib.add_document("d1", stamp(1));
  json moved = ok(lib.call("move_document", {{"id", "d1"}, {"folderId", f}}));
  EXPECT_EQ(moved["folder_id"], f);
  EXPECT_EQ(lib.text("SELECT folder_id FROM documents WHERE id = 'd1'"), f);
  // Moving a document to the folder it is already in succeeds and changes nothing.
  EXPECT_EQ(ok(lib.call("move_document", {{"id", "d1"}, {"folderId", f}}))["folder_id"], f);
  EXPECT_TRUE(ok(lib.call("move_document", {{"id", "d1"}, {"folderId", ""}}))["folder_id"].is_null());
  // The root is stored as SQL NULL, not as the empty text that the command takes.
  EXPECT_EQ(lib.text("SELECT folder_id FROM documents WHERE id = 'd1'"), std::nullopt);
  // Three successful moves later the time is still the seeded one: a move does not count as an
  // update.
  EXPECT_EQ(lib.text("SELECT updated_at FROM documents WHERE id = 'd1'"), stamp(1));
  // The root is the empty text; a missing or null folder is refused before the body.
  EXPECT_EQ(lib.call("move_document", {{"id", "d1"}}).value,
            json("invalid args `folderId` for command `move_document`: command move_document missing required key folderId"));
  EXPECT_EQ(lib.call("move_document", {{"id", "d1"}, {"folderId", nullptr}}).value,
            json("invalid args `folderId` for command `move_document`: invalid type: null, expected a string"));
}

TEST(Documents, ErrorTable) {
  Library lib;
  lib.add_document("d1", stamp(1));
  struct Case {
    const char* cmd;
    json args;
    json reply;
  };
  // With both names unknown, the document is reported, so it is looked up before the folder. A
  // missing folder shares the code DOC_NOT_FOUND, and only the message tells the two apart.
  std::vector<Case> cases = {
      {"get_document", {{"id", "ghost"}}, err("DOC_NOT_FOUND", "Document ghost not found")},
      {"delete_document", {{"id", "ghost"}}, err("DOC_NOT_FOUND", "Document ghost not found")},
      {"move_document", {{"id", "ghost"}, {"folderId", "nowhere"}}, err("DOC_NOT_FOUND", "Document ghost not found")},
      {"move_document", {{"id", "d1"}, {"folderId", "nowhere"}}, err("DOC_NOT_FOUND", "Folder nowhere not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    Answer a = lib.call(c.cmd, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.reply);
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM documents WHERE id = 'd1' AND folder_id IS NULL"), 1);
}

TEST(Documents, WithoutDatabase) {
  Library lib(false);
  // The arguments are complete and well typed, so the reply comes from the missing database and
  // not from the argument reader.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"get_documents", json::object()},
           {"get_document", {{"id", "x"}}},
           {"move_document", {{"id", "x"}, {"folderId", ""}}},
           {"delete_document", {{"id", "x"}}},
       }) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(lib.call(cmd, args).value, err("INTERNAL_ERROR", "Database not initialized"));
  }
}

// GoogleTest builds a new fixture object for each test, so every deletion test starts with its own
// Library and folders.
class DocumentDeletion : public ::testing::Test {
 protected:
  Library lib;
  fs::path docs() const { return lib.paths().documents_dir; }
  fs::path thumbs() const { return lib.paths().thumbnails_dir; }

  // A document with its stored copy and thumbnail on disk.
  void add_with_files(const std::string& id) {
    lib.add_document(id, stamp(1));
    write_file(docs() / (id + ".pdf"), "%PDF-1.4");
    write_file(thumbs() / (id + ".jpg"), "jpeg");
  }
};

TEST_F(DocumentDeletion, RemovesCopyThumbnailAndRow) {
  add_with_files("d1");
  add_with_files("d2");
  EXPECT_EQ(ok(lib.call("delete_document", {{"id", "d1"}})), json(nullptr));
  EXPECT_FALSE(fs::exists(docs() / "d1.pdf"));
  EXPECT_FALSE(fs::exists(thumbs() / "d1.jpg"));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM documents WHERE id = 'd1'"), 0);
  EXPECT_TRUE(fs::exists(docs() / "d2.pdf"));
  EXPECT_TRUE(fs::exists(thumbs() / "d2.jpg"));

  // Already missing files do not stop the deletion.
  fs::remove(docs() / "d2.pdf");
  // The copy is gone but the thumbnail is still there, and the command must go on to remove it and
  // the row.
  EXPECT_EQ(ok(lib.call("delete_document", {{"id", "d2"}})), json(nullptr));
  EXPECT_FALSE(fs::exists(thumbs() / "d2.jpg"));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM documents"), 0);
}

TEST_F(DocumentDeletion, NeverTouchesFilesOutsideTheLibrary) {
  fs::path outside = lib.home().path() / "outside.pdf";
  fs::path elsewhere = lib.home().path() / "elsewhere";
  write_file(outside, "keep me");
  write_file(elsewhere / "inner.pdf", "keep me too");
  // The link sits inside the documents folder, so "link/inner.pdf" has no ".." and looks like an
  // inner path. Only resolving the link shows that it leads elsewhere.
  fs::create_directory_symlink(elsewhere, docs() / "link");
  // An absolute right-hand side replaces the left one in std::filesystem's / operator, so plain
  // joining would yield the outside file itself. The last two entries name folders: ".." the
  // parent, and the empty text the documents folder, whose survival is checked after the loop.
  std::vector<std::string> crafted = {outside.string(), "../../../outside.pdf", "sub/../../../../outside.pdf",
                                      "link/inner.pdf", "..", ""};
  for (size_t i = 0; i < crafted.size(); ++i) {
    SCOPED_TRACE(crafted[i]);
    std::string id = "crafted-" + std::to_string(i);
    lib.add_document(id, stamp(1), std::nullopt, "ready", crafted[i]);
    // The command still succeeds and drops the row; only the file outside is left alone.
    EXPECT_EQ(ok(lib.call("delete_document", {{"id", id}})), json(nullptr));
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM documents WHERE id = ?", {id}), 0);
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_EQ(read_file(elsewhere / "inner.pdf"), "keep me too");
  }
  EXPECT_TRUE(fs::exists(docs()));
  // A thumbnail name built from a crafted row identifier stays inside too.
  write_file(lib.paths().cache_dir / "x.jpg", "keep");
  lib.add_document("../x", stamp(1));
  EXPECT_EQ(ok(lib.call("delete_document", {{"id", "../x"}})), json(nullptr));
  EXPECT_EQ(read_file(lib.paths().cache_dir / "x.jpg"), "keep");
}

TEST_F(DocumentDeletion, RemovalFailureKeepsTheRow) {
  lib.add_document("d1", stamp(1));
  write_file(docs() / "d1.pdf" / "blocker", "x");  // a non-empty folder cannot be removed
  write_file(thumbs() / "d1.jpg", "jpeg");
  Answer a = lib.call("delete_document", {{"id", "d1"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "IO_ERROR");
  EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("IO error: ")) << a.value.dump();
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM documents WHERE id = 'd1'"), 1);
  // The thumbnail survives along with the row, so a copy that cannot be removed stops the command
  // before anything else is deleted.
  EXPECT_TRUE(fs::exists(thumbs() / "d1.jpg"));
}

TEST_F(DocumentDeletion, SharedEntitiesCountDown) {
  add_with_files("d1");
  add_with_files("d2");
  // document_count is seeded to agree with the links inserted below: two documents for 'shared',
  // one for 'own'.
  lib.exec("INSERT INTO entities (id, name, type, document_count, created_at, updated_at) "
           "VALUES ('shared', 'Acme', 'organization', 2, 't', 't'), ('own', 'Bob', 'person', 1, 't', 't')");
  lib.exec("INSERT INTO document_entities (document_id, entity_id, created_at) VALUES "
           "('d1', 'shared', 't'), ('d2', 'shared', 't'), ('d1', 'own', 't')");
  ok(lib.call("delete_document", {{"id", "d1"}}));
  // Deleting d1 lowers 'shared' from 2 to 1 and renews its updated_at. 'own' drops from 1 to 0 and
  // its row goes away. Of the three links only the one from d2 remains.
  EXPECT_EQ(lib.count("SELECT document_count FROM entities WHERE id = 'shared'"), 1);
  EXPECT_NE(lib.text("SELECT updated_at FROM entities WHERE id = 'shared'"), "t");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM entities WHERE id = 'own'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM document_entities"), 1);
  // The last document using 'shared' takes its count from 1 to 0, which removes the entity too.
  ok(lib.call("delete_document", {{"id", "d2"}}));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM entities"), 0);
}
