// The encrypted database: open sequence, key handling, migrations, schema
// behaviour and the connection mutex, all on real SQLCipher files.

#include "app/config.h"
#include "app/state.h"
#include "db/database.h"
#include "db/migrations.h"
#include "dispatch/command.h"
#include "support/log.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <set>
#include <stdexcept>

using namespace qm;
namespace fs = std::filesystem;
using test::TempDir;

namespace {

// Exercises the encrypted database from the first open to a poisoned connection lock, on real
// files in temporary folders. Tests go in either through AppState, whose slot holds the open
// database, or straight through db::open_database when they need another file or another migration
// list. RawDb reads and writes the same files without the application's open code, which gives an
// independent check of the key and of what is stored. The query helpers throw on failure, so a
// broken statement ends a test rather than passing as an empty result. A handle is closed before
// its file is opened another way.
const std::string kDefault(DEFAULT_DATABASE_PASSPHRASE);
// SQLCipher derives the key at the first page access, so these settings must follow the key and
// come before any other statement.
constexpr std::string_view kCipherPragmas =
    "PRAGMA cipher_page_size = 4096; PRAGMA kdf_iter = 256000;"
    " PRAGMA cipher_hmac_algorithm = HMAC_SHA512; PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512;";

// Every cell as text ("NULL" for null), for compact comparisons.
std::vector<std::vector<std::string>> rows(db::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  // Throws because the helper returns plain rows; GoogleTest reports the exception as a failure of
  // the running test.
  if (!st) throw std::runtime_error(st.error().display());
  std::vector<std::vector<std::string>> out;
  while (true) {
    // Two things are told apart here: an error from the step, which throws, and a false value,
    // which is the normal end of the rows.
    auto has = st->step();
    if (!has) throw std::runtime_error(has.error().display());
    if (!*has) break;
    std::vector<std::string> row;
    for (int i = 0; i < st->column_count(); ++i) {
      // SQLite types each value rather than each column, so the type is asked for again at every
      // cell.
      switch (st->column_type(i)) {
        case db::ColumnType::Null: row.emplace_back("NULL"); break;
        case db::ColumnType::Integer: row.push_back(std::to_string(*st->i64(i))); break;
        case db::ColumnType::Real: row.push_back(fmt::format("{}", *st->f64(i))); break;
        case db::ColumnType::Text: row.push_back(*st->text(i)); break;
        case db::ColumnType::Blob: row.emplace_back("BLOB"); break;
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Keeps the first cell of each row, so a query with more columns loses the others silently. NULL
// arrives as the text "NULL", as in rows.
std::vector<std::string> column(db::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  for (auto& r : rows(conn, sql)) out.push_back(r.at(0));
  return out;
}

// A query without rows gives "<no row>", which keeps it apart from an empty string and from
// "NULL". Rows after the first are ignored.
std::string scalar(db::Connection& conn, std::string_view sql) {
  auto c = column(conn, sql);
  return c.empty() ? "<no row>" : c.front();
}

// For setup statements that must succeed. Tests that expect a refusal call execute_batch
// themselves and look at the error.
void exec(db::Connection& conn, std::string_view sql) {
  auto r = conn.execute_batch(sql);
  if (!r) throw std::runtime_error(fmt::format("{}: {}", sql, r.error().display()));
}

// A connection of the library itself, keyed through its C API and the raw
// pragmas, without any of the application's open code.
class RawDb {
 public:
  RawDb(const fs::path& path, std::string_view passphrase, bool cipher_pragmas = true) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("raw open failed");
    }
    // Only hands over the key. A wrong passphrase still returns SQLITE_OK here and shows up at the
    // first statement that reads the file.
    if (sqlite3_key(db_, passphrase.data(), static_cast<int>(passphrase.size())) != SQLITE_OK) {
      throw std::runtime_error("raw key failed");
    }
    // Left out when a test wants to prove that the library's own defaults can read the file.
    if (cipher_pragmas) exec(std::string(kCipherPragmas));
  }
  // sqlite3_close refuses while a statement is still open, which is why column finalizes its
  // statement before it returns.
  ~RawDb() { sqlite3_close(db_); }
  // Copying is ruled out because two objects would close the same handle.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // SQLITE_OK or the error code; the message goes to `err`.
  int try_exec(const std::string& sql, std::string* err = nullptr) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    // Also clears the text on success, so a caller never sees the message of an earlier call.
    if (err) *err = msg ? msg : "";
    // The message is allocated by SQLite and must go back through sqlite3_free, which accepts null
    // when there was no error.
    sqlite3_free(msg);
    return rc;
  }
  void exec(const std::string& sql) {
    std::string err;
    if (try_exec(sql, &err) != SQLITE_OK) throw std::runtime_error(sql + ": " + err);
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The pointer is valid only until the next step or finalize, so the text is copied into the
      // result at once.
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Gives the suffixes of the journal, write-ahead log and shared-memory files that exist beside the
// database. Returning names rather than a flag lets a failed comparison show which one was left.
std::vector<std::string> siblings(const fs::path& db) {
  std::vector<std::string> found;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (fs::exists(db.string() + suffix)) found.push_back(suffix);
  }
  return found;
}

// Text rather than numbers, because the column helpers return text: 3 gives "1", "2", "3". Callers
// compare it with versions in ascending order.
std::vector<std::string> versions_one_to(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back(std::to_string(i));
  return v;
}

// Installs an info-level console logger and captures what it writes.
class LogCapture {
 public:
  LogCapture() {
    log::install(log::Filter{{{"", log::Level::Info}}}, false);
    testing::internal::CaptureStdout();
  }
  // Ends the capture and hands over its text, so it is called once per object. GoogleTest allows
  // one capture of standard output at a time, so this must come before another LogCapture is made.
  std::string finish() { return testing::internal::GetCapturedStdout(); }
};

std::vector<std::string> lines_containing(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Lets a last line without a newline count. For "a\nb" the first line ends at 1; the second
    // search finds nothing, so the end becomes 3, "b" is taken and start moves to 4, which stops
    // the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Gives each test its own home folder and an AppState whose paths lie in it; no database is open
// until a test calls init_database. Members are destroyed in reverse order, so the state and any
// connection it holds go before home does.
class DatabaseTest : public testing::Test {
 protected:
  TempDir home;
  std::unique_ptr<AppState> state = test::make_state(home.path());
  fs::path path() const { return state->paths.database_path; }
};

}  // namespace

// ---- A fresh open ----------------------------------------------------------

TEST_F(DatabaseTest, FreshOpenCreatesEncryptedFileWithTheWholeSchema) {
  LogCapture capture;
  ASSERT_TRUE(state->init_database(kDefault).has_value());
  std::string logged = capture.finish();

  // The slot guard is kept in a variable because the connection guard below refers to the database
  // inside it.
  auto slot = state->db->read();
  ASSERT_TRUE(*slot);
  EXPECT_EQ((*slot)->path(), path());
  auto conn = (*slot)->lock();
  ASSERT_TRUE(conn.has_value());
  db::Connection& c = **conn;

  EXPECT_EQ(column(c, "SELECT version FROM schema_migrations ORDER BY version"), versions_one_to(10));
  // applied_at is the database's UTC "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM schema_migrations WHERE applied_at GLOB "
                      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
            "10");

  // Values are stored as JSON: strings keep their double quotes inside the text, while numbers and
  // booleans stand bare. The list is sorted by key to match the query.
  std::vector<std::vector<std::string>> settings = {
      {"ai_idle_enabled", "true"},  {"ai_idle_minutes", "10"}, {"network_mode", "\"offline\""},
      {"sidebar_width", "250"},     {"telemetry_enabled", "false"}, {"theme", "\"system\""},
      {"update_channel", "\"stable\""},
  };
  EXPECT_EQ(rows(c, "SELECT key, value FROM settings ORDER BY key"), settings);
  // A "YYYY-MM-DD HH:MM:SS" stamp is 10 + 1 + 8 = 19 characters, so the count must be zero both
  // for missing stamps and for ones in another format.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM settings WHERE updated_at IS NULL OR length(updated_at) != 19"), "0");

  // In the order SQLite sorts the names. The query leaves out SQLite's own sqlite_ tables, so any
  // other table added or dropped by a migration has to be reflected here.
  std::vector<std::string> tables = {
      "audit_log",      "chat_messages",     "chat_sessions",  "document_entities",
      "documents",      "download_progress", "embeddings",     "entities",
      "entity_embeddings", "folders",        "insights",       "model_assignments",
      "model_files",    "models",            "network_log",    "schema_migrations",
      "settings",       "tos_acceptance",    "tos_acceptance_history",
  };
  EXPECT_EQ(column(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                      "ORDER BY name"),
            tables);

  // A set, because the order in which sqlite_master lists the indexes does not matter.
  std::set<std::string> indexes = {
      "idx_folders_parent",          "idx_documents_folder",        "idx_documents_status",
      "idx_documents_created",       "idx_insights_doctype",        "idx_entities_type",
      "idx_entities_name",           "idx_docentity_entity",        "idx_chatsessions_doc",
      "idx_chatmessages_session",    "idx_chatmessages_created",    "idx_audit_timestamp",
      "idx_audit_action",            "idx_network_timestamp",       "idx_insights_status",
      "idx_entity_embeddings_updated", "idx_entity_embeddings_dim", "idx_tos_history_version",
      "idx_tos_history_timestamp",   "idx_models_downloaded",       "idx_models_capabilities",
      "idx_model_files_model",       "idx_model_files_downloaded",  "idx_download_progress_model",
      "idx_download_progress_status", "idx_download_progress_model_overall", "idx_documents_search",
  };
  // Indexes that SQLite creates itself for PRIMARY KEY and UNIQUE have a null sql column, so this
  // condition keeps just the ones made by CREATE INDEX.
  auto got = column(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), indexes);
  EXPECT_EQ(got.size(), 27u);
  EXPECT_EQ(column(c, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"audit_immutable_delete", "audit_immutable_update"}));

  // Columns added by the later migrations.
  EXPECT_EQ(column(c, "SELECT name FROM pragma_table_info('insights') WHERE cid >= 9 ORDER BY cid"),
            (std::vector<std::string>{"model_version", "generation_time_ms", "status", "updated_at"}));
  // The column dflt_value holds the SQL text of the default, so the single quotes belong to the
  // expected value.
  EXPECT_EQ(scalar(c, "SELECT dflt_value FROM pragma_table_info('insights') WHERE name = 'status'"), "'pending'");
  EXPECT_EQ(scalar(c, "SELECT type FROM pragma_table_info('entity_embeddings') WHERE name = 'embedding_dim'"),
            "INTEGER");

  EXPECT_EQ(scalar(c, "PRAGMA cipher_page_size"), "4096");
  EXPECT_EQ(scalar(c, "PRAGMA kdf_iter"), "256000");
  EXPECT_EQ(scalar(c, "PRAGMA cipher_hmac_algorithm"), "HMAC_SHA512");
  EXPECT_EQ(scalar(c, "PRAGMA cipher_kdf_algorithm"), "PBKDF2_HMAC_SHA512");
  // SQLite keeps this switch per connection, so it has to be set at each open. The cascading
  // deletes tested further down do nothing without it.
  EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(c, "PRAGMA cipher_version").substr(0, 2), "4.");

  // One pair of lines per migration, in order, under the runner's target.
  auto running = lines_containing(logged, "Running migration");
  // Stops the test on a wrong count, since the lines below index into the list. Index 8 is version
  // 9 and index 9 is version 10.
  ASSERT_EQ(running.size(), 10u);
  EXPECT_NE(running[0].find("INFO quillmere_desktop_lib::db::migrations: Running migration initial_schema (v1): "
                            "initial_schema"),
            std::string::npos);
  EXPECT_NE(running[8].find("Running migration model_catalog (v9): model_catalog"), std::string::npos);
  EXPECT_NE(running[9].find("Running migration documents_search_index (v10): documents_search_index"),
            std::string::npos);
  EXPECT_EQ(lines_containing(logged, "completed successfully").size(), 10u);
  EXPECT_NE(logged.find("Migration entity_embeddings_dimension completed successfully"), std::string::npos);
  // The passphrase must not appear anywhere in what the open and the migrations logged.
  EXPECT_EQ(logged.find(kDefault), std::string::npos);

  // Nothing of the file is readable as plain SQLite, and nothing is left beside it.
  std::string header = test::read_file(path()).substr(0, 16);
  // A plain SQLite file starts with these 15 characters and a NUL, 16 bytes in all. The length is
  // passed explicitly because the literal would otherwise be cut at the NUL.
  EXPECT_NE(header, std::string("SQLite format 3\0", 16));
  // The connection is still open at this point, so the -wal and -shm files of write-ahead logging
  // would show up here, as would a rollback journal that outlived its transaction.
  EXPECT_EQ(siblings(path()), std::vector<std::string>{});
}

TEST_F(DatabaseTest, ReopenRunsNoMigrationAndReplacesTheHandle) {
  ASSERT_TRUE(state->init_database(kDefault).has_value());
  // The read guard is a temporary that ends with this statement, which leaves the slot free for
  // the second init_database to replace its content.
  const db::Database* first = state->db->read()->get();
  LogCapture capture;
  ASSERT_TRUE(state->init_database(kDefault).has_value());
  std::string logged = capture.finish();
  EXPECT_EQ(logged.find("Running migration"), std::string::npos);
  auto slot = state->db->read();
  // Compares addresses only. The first database has been replaced by now, so the old pointer must
  // not be dereferenced.
  EXPECT_NE(slot->get(), first);
  auto conn = (*slot)->lock();
  EXPECT_EQ(column(**conn, "SELECT version FROM schema_migrations"), versions_one_to(10));
}

// ---- Files of other SQLCipher 4 programs -----------------------------------

TEST_F(DatabaseTest, FileKeyedThroughTheLibraryApiOpens) {
  {
    // Closed at the end of this block, before the application opens the file. The file then has a
    // table of its own but no schema_migrations, so all ten migrations must run and leave marker
    // as it was.
    RawDb raw(path(), kDefault);
    raw.exec("CREATE TABLE marker (x TEXT); INSERT INTO marker VALUES ('made elsewhere');");
  }
  ASSERT_TRUE(state->init_database(kDefault).has_value());
  auto slot = state->db->read();
  auto conn = (*slot)->lock();
  EXPECT_EQ(scalar(**conn, "SELECT x FROM marker"), "made elsewhere");
  EXPECT_EQ(column(**conn, "SELECT version FROM schema_migrations"), versions_one_to(10));
}

TEST_F(DatabaseTest, OurFileOpensWithTheLibraryDefaultsOfSqlcipher4) {
  ASSERT_TRUE(state->init_database(kDefault).has_value());
  // Empties the slot, which lets go of the application's database before the raw connection opens
  // the same file.
  state->db->write()->reset();
  // Only the key: the four settings are SQLCipher 4's defaults.
  RawDb raw(path(), kDefault, /*cipher_pragmas=*/false);
  // Selects the SQLCipher 4 settings by name. If the application's four values differed from them,
  // the derived key or page layout would not match and the query below would fail.
  raw.exec("PRAGMA cipher_compatibility = 4;");
  EXPECT_EQ(raw.column("SELECT value FROM settings WHERE key = 'theme'"), std::vector<std::string>{"\"system\""});
}

// ---- Passphrases ------------------------------------------------------------

TEST_F(DatabaseTest, WrongPassphraseOrForeignFileFailsAndLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::string content;  // empty: a database keyed with the default passphrase
    std::string passphrase;
  };
  // Two wrong passphrases for a real database, one of them differing from the right one by a
  // single trailing blank, then two files that were never encrypted. The first of those is two
  // 4096-byte pages of filler; the other is exactly one page, 16 header bytes plus 4080 zeros.
  std::vector<Case> cases = {
      {"another passphrase", "", "mapletwig_quo_8153$y"},
      {"default with a trailing blank", "", kDefault + " "},
      {"a file that is no database", std::string(8192, '\x5a'), kDefault},
      {"a plain SQLite header", std::string("SQLite format 3\0", 16) + std::string(4080, '\0'), kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    auto s = test::make_state(other.path());
    fs::path file = s->paths.database_path;
    if (c.content.empty()) {
      // The handle lives only in this branch, so the new database is closed before its bytes and
      // time are recorded.
      auto created = db::open_database(file, kDefault);
      ASSERT_TRUE(created.has_value());
    } else {
      test::write_file(file, c.content);
    }
    std::string before = test::read_file(file);
    // The time is kept as well as the bytes, since a rewrite with identical content would leave
    // the bytes equal.
    auto mtime = fs::last_write_time(file);

    auto r = s->init_database(c.passphrase);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Encryption);
    // All four cases give the same message: a wrong key and a foreign file are not told apart for
    // the caller.
    EXPECT_EQ(r.error().display(), "Encryption error: Invalid passphrase or corrupted database");
    EXPECT_FALSE(*s->db->read());
    EXPECT_EQ(test::read_file(file), before);
    EXPECT_EQ(fs::last_write_time(file), mtime);
    EXPECT_EQ(siblings(file), std::vector<std::string>{});
  }
}

TEST_F(DatabaseTest, FailedOpenKeepsTheDatabaseAlreadyHeld) {
  ASSERT_TRUE(state->init_database(kDefault).has_value());
  const db::Database* held = state->db->read()->get();
  // The attempt fails on the passphrase, and the slot must still hold the very same object, not a
  // reopened one and not null.
  EXPECT_FALSE(state->init_database("not the passphrase").has_value());
  EXPECT_EQ(state->db->read()->get(), held);
}

TEST_F(DatabaseTest, PassphrasesWithQuotesKeyExactlyTheirBytes) {
  // Each holds a quote, so dropping the quotes gives a different passphrase.
  std::vector<std::string> passphrases = {
      "it's",
      "'",
      "''",
      "x'; PRAGMA key = 'other",
      "'); DROP TABLE settings; --",
      "gr\xc3\xbc\xc3\x9f \"double\" \\ back'",
  };
  for (const auto& p : passphrases) {
    SCOPED_TRACE(p);
    TempDir other;
    fs::path file = other / "q.db";
    {
      auto created = db::open_database(file, p);
      ASSERT_TRUE(created.has_value()) << created.error().display();
    }
    // The library's own key call with the raw bytes reads it: the quoting
    // handed SQLCipher exactly the passphrase.
    {
      // Passes the bytes through sqlite3_key, where no SQL quoting is involved. If the
      // application's quoting had changed a byte, the two keys would differ and this read would
      // throw.
      RawDb raw(file, p);
      EXPECT_EQ(raw.column("SELECT count(*) FROM schema_migrations"), std::vector<std::string>{"10"});
    }
    EXPECT_TRUE(db::open_database(file, p).has_value());
    // The same passphrase with its single quotes removed, for example "its" for "it's". It must be
    // refused, which shows that the quotes took part in the key.
    std::string without_quotes;
    for (char ch : p) {
      if (ch != '\'') without_quotes.push_back(ch);
    }
    // For "'" and "''" nothing remains, and an empty passphrase is refused with another message,
    // so "x" stands in to reach the wrong-key error.
    auto wrong = db::open_database(file, without_quotes.empty() ? "x" : without_quotes);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().text(), db::kInvalidPassphrase);
  }
}

TEST_F(DatabaseTest, EmptyOrNulPassphraseIsRefusedBeforeAnyFileIsMade) {
  // Lengths 0, 7 and 1. The explicit length keeps "abc\0def" whole; built from the literal alone
  // it would stop at "abc" and be an ordinary passphrase.
  for (const std::string& p : {std::string(), std::string("abc\0def", 7), std::string(1, '\0')}) {
    SCOPED_TRACE(p.size());
    auto r = state->init_database(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Encryption);
    EXPECT_EQ(r.error().text(), "Passphrase cannot be empty");
    // The check has to come before the open, since opening would create the file. All three rounds
    // share one state, so a file left by an earlier round would be noticed too.
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_FALSE(*state->db->read());
  }
}

TEST_F(DatabaseTest, FileThatCannotBeOpenedIsADatabaseError) {
  // The data folder gives way to a plain file of the same name, so no database path beneath it can
  // be opened.
  fs::remove_all(path().parent_path());
  test::write_file(path().parent_path(), "a file where the data folder should be");
  auto r = state->init_database(kDefault);
  ASSERT_FALSE(r.has_value());
  // The kind is Database, not Encryption, so a path problem is not presented as a wrong
  // passphrase.
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(r.error().display(), "Database error: unable to open database file");
  EXPECT_FALSE(*state->db->read());
}

TEST(CipherVersionGuard, AcceptsOnlySqlcipher4) {
  struct Case {
    std::optional<std::string> reported;
    bool accepted;
  };
  // The version has to begin with "4.". A mere leading 4 would let "40.1.0" through, and a search
  // for "4." anywhere would let "3.4.1" through.
  std::vector<Case> cases = {
      {std::nullopt, false},  // plain SQLite: the pragma is unknown
      {std::string("3.4.1"), false},
      {std::string("40.1.0 community"), false},
      {std::string(""), false},
      {std::string("4.14.0 community"), true},
      {std::string("4.0.0"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported.value_or("<none>"));
    auto r = db::check_cipher_version(c.reported);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Encryption);
    }
  }
}

// ---- Migrations -------------------------------------------------------------

TEST(Migrations, ListIsInAscendingVersionOrder) {
  const std::vector<std::string_view> names = {
      "initial_schema",    "audit_log",        "network_log",       "insights_ai_fields", "entity_embeddings",
      "entity_embeddings_dimension", "ai_idle_settings", "terms_of_service", "model_catalog",
      "documents_search_index"};
  // Must hold before the loop indexes both lists by the same number.
  ASSERT_EQ(db::MIGRATIONS.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(db::MIGRATIONS[i].name, names[i]);
    // Versions run from 1 without gaps. The upgrade test below depends on this when it takes the
    // first n migrations to build a database at version n.
    EXPECT_EQ(db::MIGRATIONS[i].version, static_cast<int32_t>(i + 1));
  }
}

// A database left at an older version by an earlier installation is brought
// up to date by the later migrations only; its rows survive and are backfilled.
TEST(Migrations, UpgradeFromOlderVersionsRunsOnlyTheMissingOnes) {
  struct Case {
    int at_version;
    std::string seed;
    std::string check;
    std::vector<std::string> expected;
  };
  // Names no status or folder, so the row gets the defaults: d1 reads back as "pending" and
  // without a folder.
  const std::string doc =
      "INSERT INTO documents (id, filename, file_path, file_type, file_size, created_at, updated_at) "
      "VALUES ('d1', 'a.pdf', '/x/a.pdf', 'pdf', 10, 't', 't');";
  // From 6, idle settings already chosen are kept and absent ones get their defaults. From 3, an
  // insight with a summary becomes ready and one without stays pending. From 5, the dimension is
  // worked out from the stored blob: 12 bytes at 4 bytes a number give 3. From 9, the documents
  // keep their status and folder, and the search index is created.
  std::vector<Case> cases = {
      {6,
       doc + "UPDATE settings SET value = 'false' WHERE key = 'network_mode';"
             "INSERT INTO settings VALUES ('ai_idle_enabled', 'false', 't'), ('ai_idle_minutes', '30', 't');",
       "SELECT key || '=' || value FROM settings WHERE key IN ('ai_idle_enabled', 'ai_idle_minutes', "
       "'network_mode') UNION ALL SELECT filename FROM documents ORDER BY 1",
       {"a.pdf", "ai_idle_enabled=false", "ai_idle_minutes=30", "network_mode=false"}},
      {6, "", "SELECT key || '=' || value FROM settings WHERE key LIKE 'ai_idle%' ORDER BY 1",
       {"ai_idle_enabled=true", "ai_idle_minutes=10"}},
      {3,
       doc + "INSERT INTO insights (id, document_id, summary, created_at) VALUES ('i1', 'd1', 'sum', 't');"
             "INSERT INTO documents (id, filename, file_path, file_type, file_size, created_at, updated_at) "
             "VALUES ('d2', 'b.pdf', '/x/b.pdf', 'pdf', 10, 't', 't');"
             "INSERT INTO insights (id, document_id, created_at) VALUES ('i2', 'd2', 't');",
       "SELECT id || ':' || status FROM insights ORDER BY id", {"i1:ready", "i2:pending"}},
      {5,
       "INSERT INTO entities (id, name, type, created_at, updated_at) VALUES ('e1', 'Ann', 'person', 't', 't');"
       "INSERT INTO entity_embeddings VALUES ('e1', zeroblob(12), 'm', 't', 't');",
       "SELECT embedding_dim FROM entity_embeddings", {"3"}},
      // A library of the last release: its documents stay and the name search gets its index.
      {9,
       doc + "INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'Small', 't', 't');"
             "INSERT INTO documents (id, filename, file_path, file_type, file_size, status, folder_id, created_at, "
             "updated_at) VALUES ('d2', 'b.pdf', '/x/b.pdf', 'pdf', 10, 'ready', 'f1', 'u', 'u');",
       "SELECT id || ':' || filename || ':' || status || ':' || ifnull(folder_id, '-') FROM documents "
       "UNION ALL SELECT sql FROM sqlite_master WHERE name = 'idx_documents_search' ORDER BY 1",
       {"CREATE INDEX idx_documents_search ON documents(created_at DESC, folder_id, status, filename)",
        "d1:a.pdf:pending:-", "d2:b.pdf:ready:f1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_version);
    TempDir t;
    fs::path file = t / "db.db";
    {
      // The version doubles as a count: for 6 the span covers migrations 1 to 6, and the file is
      // left as an installation of that version would have it.
      auto older = db::open_database(file, kDefault, std::span(db::MIGRATIONS).first(c.at_version));
      ASSERT_TRUE(older.has_value()) << older.error().display();
      auto conn = (*older)->lock();
      // Runs through the application's own connection. The lock and the database are both released
      // at the end of the block, before the file is opened again.
      if (!c.seed.empty()) exec(**conn, c.seed);
    }
    LogCapture capture;
    auto db = db::open_database(file, kDefault);
    std::string logged = capture.finish();
    ASSERT_TRUE(db.has_value()) << db.error().display();
    auto ran = lines_containing(logged, "Running migration");
    // For a database at version 6 this is 10 - 6 = 4 lines, the first of them for v7.
    ASSERT_EQ(ran.size(), db::MIGRATIONS.size() - static_cast<size_t>(c.at_version));
    EXPECT_NE(ran.front().find(fmt::format("(v{})", c.at_version + 1)), std::string::npos);
    auto conn = (*db)->lock();
    EXPECT_EQ(column(**conn, "SELECT version FROM schema_migrations ORDER BY version"), versions_one_to(10));
    EXPECT_EQ(column(**conn, c.check), c.expected);
  }
}

TEST(Migrations, FailedMigrationLeavesEarlierOnesAndIsRetriedAtNextOpen) {
  TempDir t;
  fs::path file = t / "db.db";
  // Versions 1 to 3 are the real ones, so there is good work before the failure that must survive
  // it.
  std::vector<db::Migration> broken(db::MIGRATIONS.begin(), db::MIGRATIONS.begin() + 3);
  // The first statement is valid and the second is not. The table half_done is therefore created
  // before the error, and it can be absent afterwards only if the whole migration is undone.
  broken.push_back({"insights_ai_fields", "CREATE TABLE half_done (x); SELEC nothing;", 4});
  // The real version 5 follows the broken one, to show that the runner stops at the failure and
  // does not carry on with later entries.
  broken.push_back(db::MIGRATIONS[4]);

  LogCapture capture;
  auto failed = db::open_database(file, kDefault, broken);
  std::string logged = capture.finish();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Migration);
  // text() is the bare message; display() below puts the name of the error kind in front of it.
  EXPECT_EQ(failed.error().text(), "Migration insights_ai_fields failed: near \"SELEC\": syntax error");
  EXPECT_EQ(failed.error().display(),
            "Migration failed: Migration insights_ai_fields failed: near \"SELEC\": syntax error");
  EXPECT_NE(logged.find("Running migration insights_ai_fields (v4)"), std::string::npos);
  EXPECT_EQ(logged.find("Migration insights_ai_fields completed"), std::string::npos);
  // Version 5 must not even have been started.
  EXPECT_EQ(logged.find("(v5)"), std::string::npos);
  EXPECT_EQ(siblings(file), std::vector<std::string>{});

  {
    // Looks at the file without the application's open, which would run the missing migrations and
    // hide the state left by the failure.
    RawDb raw(file, kDefault);
    EXPECT_EQ(raw.column("SELECT version FROM schema_migrations ORDER BY version"), versions_one_to(3));
    // Zero shows that the table from the first statement was rolled back with the rest of version
    // 4.
    EXPECT_EQ(raw.column("SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"),
              std::vector<std::string>{"0"});
  }

  // Uses the full standard list. Versions 1 to 3 are already recorded, so the run picks up at the
  // real version 4 and reaches 10 without any repair in between.
  auto retried = db::open_database(file, kDefault);
  ASSERT_TRUE(retried.has_value()) << retried.error().display();
  auto conn = (*retried)->lock();
  EXPECT_EQ(column(**conn, "SELECT version FROM schema_migrations ORDER BY version"), versions_one_to(10));
}

TEST(Migrations, FailedOpenAtStartUpLeavesTheStateEmpty) {
  TempDir home;
  auto state = test::make_state(home.path());
  {
    // A table of the first migration already exists: migration 1 cannot run.
    RawDb raw(state->paths.database_path, kDefault);
    // Takes a name that the first migration creates, so that migration fails on a file whose
    // passphrase is right.
    raw.exec("CREATE TABLE folders (x);");
  }
  auto r = state->init_database(kDefault);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Migration failed: Migration initial_schema failed: table folders already exists");
  EXPECT_FALSE(*state->db->read());
  // Commands then answer with the code of their group.
  for (ErrorCode code : {ErrorCode::InternalError, ErrorCode::DatabaseError}) {
    // The callback would return a value, so an error reply shows that it was not run. With no
    // database in the slot, the reply carries the code the caller passed in.
    auto reply = with_connection(*state, code, [](db::Connection&) -> commands::CommandResult { return json(1); });
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().to_json(),
              (json{{"code", std::string(error_code_name(code))}, {"message", "Database not initialized"}}));
  }
}

// ---- Declared behaviour of the schema ---------------------------------------

class SchemaTest : public testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so tests can use db without checking
  // it.
  void SetUp() override {
    auto opened = db::open_database(dir / "db.db", kDefault);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db = std::move(*opened);
  }
  // Takes the lock at the first call and keeps the guard for the rest of the test, so later calls
  // return the same connection without locking again while it is held.
  db::Connection& conn() {
    if (!guard) guard.emplace(std::move(*db->lock()));
    return **guard;
  }
  // The arguments are pasted into the SQL as they are, so they must be literals from the tests.
  // The default condition "1" is true for every row, and the result is text.
  std::string count(const std::string& table, const std::string& where = "1") {
    return scalar(conn(), "SELECT count(*) FROM " + table + " WHERE " + where);
  }
  // The order of these three members matters: destruction runs backwards, so the guard lets go of
  // the connection first, then the database closes, then the folder object goes.
  TempDir dir;
  std::unique_ptr<db::Database> db;
  std::optional<db::ConnectionGuard> guard;
};

TEST_F(SchemaTest, DeletingADocumentDeletesEverythingHangingOffIt) {
  // d1 and d2 start with an insight and an entity link each, and d2 is the control whose rows must
  // stay. The message m1 refers to the session and not to the document, so it can go only through
  // a second cascade from chat_sessions.
  exec(conn(), R"sql(
    INSERT INTO documents (id, filename, file_path, file_type, file_size, created_at, updated_at)
      VALUES ('d1', 'a.pdf', '/a', 'pdf', 1, 't', 't'), ('d2', 'b.pdf', '/b', 'pdf', 1, 't', 't');
    INSERT INTO insights (id, document_id, created_at) VALUES ('i1', 'd1', 't'), ('i2', 'd2', 't');
    INSERT INTO entities (id, name, type, created_at, updated_at) VALUES ('e1', 'Acme', 'organization', 't', 't');
    INSERT INTO document_entities (document_id, entity_id, created_at) VALUES ('d1', 'e1', 't'), ('d2', 'e1', 't');
    INSERT INTO embeddings VALUES ('d1', x'00', 'm', 't');
    INSERT INTO chat_sessions (id, document_id, created_at, updated_at) VALUES ('s1', 'd1', 't', 't');
    INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('m1', 's1', 'user', 'hi', 't');
    DELETE FROM documents WHERE id = 'd1';
  )sql");
  EXPECT_EQ(count("insights"), "1");
  EXPECT_EQ(count("document_entities"), "1");
  EXPECT_EQ(count("document_entities", "document_id = 'd1'"), "0");
  EXPECT_EQ(count("embeddings"), "0");
  EXPECT_EQ(count("chat_sessions"), "0");
  EXPECT_EQ(count("chat_messages"), "0");
  // Deleting a document removes its links but not the entity, which d2 still uses.
  EXPECT_EQ(count("entities"), "1");

  // The same link table cascades from the other side: without the entity, the remaining link of d2
  // goes too.
  exec(conn(), "DELETE FROM entities WHERE id = 'e1';");
  EXPECT_EQ(count("document_entities"), "0");
}

TEST_F(SchemaTest, DeletingAFolderDeletesItsSubtreeAndFreesItsDocuments) {
  // The folders form a chain, f1 over f2 over f3, so the cascade has to go two levels down.
  // Document d1 sits in the deepest one; d2 in f4 is the control.
  exec(conn(), R"sql(
    INSERT INTO folders VALUES ('f1', 'top', NULL, 't', 't'), ('f2', 'mid', 'f1', 't', 't'),
                               ('f3', 'leaf', 'f2', 't', 't'), ('f4', 'other', NULL, 't', 't');
    INSERT INTO documents (id, filename, file_path, file_type, file_size, folder_id, created_at, updated_at)
      VALUES ('d1', 'a.pdf', '/a', 'pdf', 1, 'f3', 't', 't'), ('d2', 'b.pdf', '/b', 'pdf', 1, 'f4', 't', 't');
    DELETE FROM folders WHERE id = 'f1';
  )sql");
  EXPECT_EQ(column(conn(), "SELECT id FROM folders"), std::vector<std::string>{"f4"});
  // Folders cascade but documents do not: d1 survives with its folder set to null.
  EXPECT_EQ(rows(conn(), "SELECT id, folder_id FROM documents ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"d1", "NULL"}, {"d2", "f4"}}));
}

TEST_F(SchemaTest, DeletingAModelDeletesItsFilesAndProgressAndFreesAssignments) {
  // The progress rows cover both forms, one for a file and one for the whole model with a null
  // file. File id 1 is the id SQLite gives the first row of model_files.
  exec(conn(), R"sql(
    INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, catalog_updated_at)
      VALUES ('m1', 'M', 'p', 'r', '1', 10, '["chat"]', 't');
    INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes)
      VALUES ('m1', 'a.gguf', 'https://h/a', 'ab', 10);
    INSERT INTO download_progress (model_id, file_id, total_bytes) VALUES ('m1', 1, 10), ('m1', NULL, 10);
    INSERT INTO model_assignments VALUES ('chat', 'm1', 't');
    DELETE FROM models WHERE id = 'm1';
  )sql");
  EXPECT_EQ(count("model_files"), "0");
  EXPECT_EQ(count("download_progress"), "0");
  // The assignment for the task stays and only its model becomes null, so the task is left
  // unassigned instead of losing its row.
  EXPECT_EQ(rows(conn(), "SELECT task, model_id FROM model_assignments"),
            (std::vector<std::vector<std::string>>{{"chat", "NULL"}}));
}

TEST_F(SchemaTest, DefaultsAreThoseDeclared) {
  // Each insert names only columns that have to be given; the values compared below come from the
  // schema.
  exec(conn(), R"sql(
    INSERT INTO documents (id, filename, file_path, file_type, file_size, created_at, updated_at)
      VALUES ('d1', 'a.pdf', '/a', 'pdf', 1, 't', 't');
    INSERT INTO insights (id, document_id, created_at) VALUES ('i1', 'd1', 't');
    INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, catalog_updated_at)
      VALUES ('m1', 'M', 'p', 'r', '1', 10, '[]', 't');
    INSERT INTO download_progress (model_id, total_bytes) VALUES ('m1', 5);
  )sql");
  EXPECT_EQ(rows(conn(), "SELECT page_count, status FROM documents"),
            (std::vector<std::vector<std::string>>{{"1", "pending"}}));
  EXPECT_EQ(scalar(conn(), "SELECT status FROM insights"), "pending");
  EXPECT_EQ(rows(conn(), "SELECT min_ram_gb, recommended_ram_gb, is_downloaded FROM models"),
            (std::vector<std::vector<std::string>>{{"8", "16", "0"}}));
  EXPECT_EQ(rows(conn(), "SELECT bytes_downloaded, status FROM download_progress"),
            (std::vector<std::vector<std::string>>{{"0", "pending"}}));
}

TEST_F(SchemaTest, ChecksAndUniquenessRefuseBadRows) {
  // Leaves at least one row in each table that is updated or deleted from below, because checks
  // and row triggers fire per row and an UPDATE on an empty table would succeed. Two progress rows
  // for the same model and file are accepted here, while a second row with a null file is refused
  // below.
  exec(conn(), R"sql(
    INSERT INTO folders VALUES ('f1', 'top', NULL, 't', 't');
    INSERT INTO documents (id, filename, file_path, file_type, file_size, created_at, updated_at)
      VALUES ('d1', 'a.pdf', '/a', 'pdf', 1, 't', 't');
    INSERT INTO insights (id, document_id, created_at) VALUES ('i1', 'd1', 't');
    INSERT INTO entities (id, name, type, created_at, updated_at) VALUES ('e1', 'Ann', 'person', 't', 't');
    INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, catalog_updated_at)
      VALUES ('m1', 'M', 'p', 'r', '1', 10, '[]', 't');
    INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes)
      VALUES ('m1', 'a.gguf', 'u', 'h', 1);
    INSERT INTO download_progress (model_id, file_id, total_bytes) VALUES ('m1', NULL, 1), ('m1', 1, 1), ('m1', 1, 1);
    INSERT INTO tos_acceptance VALUES (1, 'v1', 't', '0.1.0', 'dev', NULL, 'c');
    INSERT INTO audit_log (timestamp, action) VALUES ('t', 'view');
  )sql");
  struct Case {
    const char* sql;
    const char* error;
  };
  // The folder name is printf's 101 characters, one over the limit of 100. SQLite reports an
  // unnamed check by its expression, so rewording a check in a migration changes the message
  // expected here. Foreign key failures name no table or column.
  std::vector<Case> cases = {
      {"INSERT INTO folders VALUES ('f2', printf('%.101c', 'x'), NULL, 't', 't')",
       "CHECK constraint failed: length(name) <= 100"},
      {"UPDATE folders SET parent_id = 'f1' WHERE id = 'f1'", "CHECK constraint failed: id != parent_id"},
      {"INSERT INTO folders VALUES ('f3', 'x', 'missing', 't', 't')", "FOREIGN KEY constraint failed"},
      {"UPDATE documents SET status = 'done'", "CHECK constraint failed: status IN ('pending', 'processing', "
                                               "'ready', 'error')"},
      {"INSERT INTO insights (id, document_id, created_at) VALUES ('i2', 'd1', 't')",
       "UNIQUE constraint failed: insights.document_id"},
      {"UPDATE insights SET sentiment = 'mixed'", "CHECK constraint failed: sentiment IS NULL OR sentiment IN "
                                                 "('positive', 'negative', 'neutral')"},
      {"UPDATE insights SET confidence = 1.5", "CHECK constraint failed: confidence IS NULL OR (confidence >= 0.0 "
                                              "AND confidence <= 1.0)"},
      {"UPDATE insights SET status = 'done'", "CHECK constraint failed: status IN ('pending', 'generating', "
                                             "'ready', 'failed', 'skipped')"},
      {"INSERT INTO entities (id, name, type, created_at, updated_at) VALUES ('e2', 'Ann', 'person', 't', 't')",
       "UNIQUE constraint failed: entities.name, entities.type"},
      {"UPDATE entities SET type = 'thing'", "CHECK constraint failed: type IN ('person', 'organization', "
                                             "'location', 'date', 'amount', 'topic')"},
      {"INSERT INTO document_entities (document_id, entity_id, confidence, created_at) VALUES ('d1', 'e1', -0.1, "
       "'t')",
       "CHECK constraint failed: confidence >= 0.0 AND confidence <= 1.0"},
      {"INSERT INTO chat_sessions (id, created_at, updated_at) VALUES ('s1', 't', 't');"
       "INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('m', 's1', 'system', 'x', "
       "'t')",
       "CHECK constraint failed: role IN ('user', 'assistant')"},
      {"INSERT INTO network_log (timestamp, direction, destination, bytes, purpose) VALUES ('t', 'sideways', 'h', "
       "1, 'p')",
       "CHECK constraint failed: direction IN ('outbound', 'inbound')"},
      {"INSERT INTO audit_log (timestamp, action) VALUES ('t', 'edit')",
       "CHECK constraint failed: action IN ('view', 'import', 'export', 'delete', 'search', 'chat', 'auth')"},
      {"UPDATE audit_log SET action = 'chat'", "Audit log is immutable"},
      {"DELETE FROM audit_log", "Audit log is immutable"},
      {"INSERT INTO tos_acceptance VALUES (2, 'v2', 't', '0.1.0', 'dev', NULL, 'c')",
       "CHECK constraint failed: id = 1"},
      {"INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes) VALUES ('m1', 'a.gguf', "
       "'u', 'h', 1)",
       "UNIQUE constraint failed: model_files.model_id, model_files.filename"},
      {"INSERT INTO download_progress (model_id, file_id, total_bytes) VALUES ('m1', NULL, 1)",
       "UNIQUE constraint failed: download_progress.model_id"},
      {"UPDATE download_progress SET status = 'stalled'",
       "CHECK constraint failed: status IN ('pending', 'downloading', 'paused', 'completed', 'failed')"},
      {"INSERT INTO model_assignments VALUES ('vision', NULL, 't')",
       "CHECK constraint failed: task IN ('processing', 'chat', 'embeddings')"},
      {"INSERT INTO settings (key, value) VALUES ('k', 'v')", "NOT NULL constraint failed: settings.updated_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Called directly instead of through exec, which would throw on the very error that is wanted.
    auto r = conn().execute_batch(c.sql);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Still the one row from the setup: the bad insert added nothing and the delete was stopped by
  // its trigger.
  EXPECT_EQ(count("audit_log"), "1");
  // The three progress rows of the setup, so the refused fourth left no trace.
  EXPECT_EQ(count("download_progress"), "3");
}

// ---- The connection mutex ---------------------------------------------------

TEST_F(DatabaseTest, HolderFailingWhileHoldingTheMutexPoisonsIt) {
  ASSERT_TRUE(state->init_database(kDefault).has_value());
  {
    auto slot = state->db->read();
    try {
      // The guard is declared inside the try block, so the exception destroys it while unwinding.
      // That is what marks the mutex as poisoned.
      auto conn = (*slot)->lock();
      ASSERT_TRUE(conn.has_value());
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // Every later lock fails, and the mutex is released again each time.
    for (int i = 0; i < 2; ++i) {
      // A second round is needed to show the release: if the failed first attempt had kept the
      // mutex, this call could not return.
      auto again = (*slot)->lock();
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().kind(), ErrorKind::Database);
      EXPECT_EQ(again.error().display(), "Database error: Execute returned results - did you mean to call query?");
    }
  }
  // The slot guard above is gone by now, and with_connection takes its own. The caller's code is
  // InternalError, but the lock's failure answers with DATABASE_ERROR; the passed code is used
  // when no database is open.
  auto reply = with_connection(*state, ErrorCode::InternalError,
                               [](db::Connection&) -> commands::CommandResult { return json("unreached"); });
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(dump_json(reply.error().to_json()),
            R"({"code":"DATABASE_ERROR","message":"Database error: Execute returned results - did you mean to call query?"})");
}

TEST_F(DatabaseTest, NormalReleaseDoesNotPoison) {
  ASSERT_TRUE(state->init_database(kDefault).has_value());
  auto slot = state->db->read();
  {
    auto conn = (*slot)->lock();
    ASSERT_TRUE(conn.has_value());
    EXPECT_FALSE((*conn)->execute_batch("SELEC").has_value());  // a failed statement is no failed holder
  }
  // The guard of the block above was released normally, so the lock is free and usable although a
  // statement failed under it.
  EXPECT_TRUE((*slot)->lock().has_value());
}
