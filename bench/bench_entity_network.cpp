// The entity network and the related documents of one document, on libraries
// of 1,000, 10,000 and 100,000 entities, against the bare statements on plain
// SQLite (the same amalgamation without the codec) in the same run.
//
//   cmake --build build --target bench_entity_network && ./build/bench/bench_entity_network
//
// Each library: documents = entities / 10; every document linked to 10
// entities; the selected document to 50, of which 10 are each shared with
// one document in five (2,000 documents at the largest size).

#include "app/config.h"
#include "db/database.h"
#include "db/migrations.h"
#include "services/entity_queries.h"
#include "sql_api.h"
#include "support/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qm;

namespace {

// An odd count gives median_ms a true middle value: index 7 of 15, with seven times on either
// side.
constexpr int kRuns = 15;
const std::string kStamp = "2025-01-01T00:00:00+00:00";
const std::string kPassphrase(DEFAULT_DATABASE_PASSPHRASE);

// The initialiser is positional, so its order has to follow the fields of sql_api. step, reset and
// finalize share one signature: entries swapped among them would still compile and then call the
// wrong function.
const sql_api kCipherApi = {
    "sqlcipher",        sqlite3_open_v2,    sqlite3_close,        sqlite3_exec,
    sqlite3_prepare_v2, sqlite3_bind_int64, sqlite3_bind_text,    sqlite3_step,
    sqlite3_reset,      sqlite3_finalize,   sqlite3_column_int64, sqlite3_column_text,
    sqlite3_column_bytes, sqlite3_errmsg,   sqlite3_free,
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_entity_network: %s\n", what.c_str());
  std::exit(1);
}

// The error text is allocated by the library that ran the statement, so it is copied first and
// then released through that same library's free. Long scripts, such as the migrations, are cut to
// 60 characters in the message.
void exec(const sql_api& api, sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (api.exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    api.free(err);
    die(std::string(api.name) + ": " + sql.substr(0, 60) + ": " + msg);
  }
}

// Sets no key, so it serves the plain peer; the encrypted file goes through db::open_database.
// SQLite opens lazily, and the count over sqlite_master makes it read the file here, so an
// unusable one fails at once. foreign_keys belongs to the connection, not to the file, and has to
// be set at each open.
sqlite3* open_raw(const sql_api& api, const fs::path& path) {
  sqlite3* db = nullptr;
  if (api.open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK)
    die("open failed");
  exec(api, db, "SELECT count(*) FROM sqlite_master; PRAGMA foreign_keys = ON;");
  return db;
}

// Builds the plain peer's tables from db::MIGRATIONS. The schema_migrations table comes first
// because each step records its version there, in the same transaction as its own SQL, so the two
// are committed together.
void migrate_raw(const sql_api& api, sqlite3* db) {
  exec(api, db, std::string(db::kSchemaMigrationsTable));
  for (const auto& m : db::MIGRATIONS) {
    exec(api, db, "BEGIN");
    exec(api, db, std::string(m.sql));
    exec(api, db,
         fmt::format("INSERT INTO schema_migrations (version, applied_at) VALUES ({}, datetime('now'))", m.version));
    exec(api, db, "COMMIT");
  }
}

// Owns one prepared statement and finalises it at the end of its scope. It must not be copied,
// since both copies would finalise the same handle, and the connection has to outlive it.
struct Stmt {
  const sql_api& api;
  sqlite3_stmt* st = nullptr;
  Stmt(const sql_api& a, sqlite3* db, const std::string& sql) : api(a) {
    if (api.prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die("prepare: " + std::string(api.errmsg(db)));
  }
  ~Stmt() { api.finalize(st); }
  // SQLITE_TRANSIENT makes SQLite take its own copy. Callers pass temporaries from fmt::format,
  // which are gone before run() steps the statement.
  void text(int i, const std::string& v) { api.bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void run() {
    if (api.step(st) != SQLITE_DONE) die("step");
    // A stepped statement refuses new bindings until it is reset. The reset keeps the old values,
    // so a parameter that is not bound again repeats the previous row's.
    api.reset(st);
  }
};

// Derives the other sizes by integer division: 1,000 entities give 100 documents, 20 of them hub
// documents that share entities with d0.
struct Shape {
  int entities;
  int documents() const { return entities / 10; }
  int hub_documents() const { return documents() / 5; }
};

// The same rows through either library.
void populate(const sql_api& api, sqlite3* db, const Shape& s) {
  // One transaction for all rows; otherwise each insert would commit on its own and filling the
  // largest library would take far longer.
  exec(api, db, "BEGIN");
  {
    Stmt doc(api, db,
             "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, created_at, "
             "updated_at) VALUES (?1, ?2, ?3, 'pdf', 1, 1, 'ready', ?4, ?4)");
    for (int d = 0; d < s.documents(); ++d) {
      doc.text(1, fmt::format("d{}", d));
      doc.text(2, fmt::format("document-{}.pdf", d));
      doc.text(3, fmt::format("d{}.pdf", d));
      doc.text(4, kStamp);
      doc.run();
    }
    static const char* types[] = {"person", "organization", "location", "date", "amount", "topic"};
    Stmt ent(api, db,
             "INSERT INTO entities (id, name, type, aliases, document_count, created_at, updated_at) "
             "VALUES (?1, ?2, ?3, '[]', ?4, ?5, ?5)");
    for (int e = 0; e < s.entities; ++e) {
      ent.text(1, fmt::format("e{}", e));
      ent.text(2, fmt::format("Entity {}", e));
      ent.text(3, types[e % 6]);
      // The first ten entities carry their real number of links, d0 plus the hub documents: 21 at
      // 1,000 entities. The rest get a flat 2, which is not counted from their links but keeps the
      // ten at the top when sorting by document_count.
      api.bind_int64(ent.st, 4, e < 10 ? s.hub_documents() + 1 : 2);
      ent.text(5, kStamp);
      ent.run();
    }
    Stmt link(api, db,
              "INSERT OR IGNORE INTO document_entities (document_id, entity_id, confidence, created_at) "
              "VALUES (?1, ?2, 1.0, ?3)");
    auto add = [&](int d, int e) {
      link.text(1, fmt::format("d{}", d));
      link.text(2, fmt::format("e{}", e));
      link.text(3, kStamp);
      link.run();
    };
    // d0 takes e0 to e49, and the hub documents below take e0 to e9 of those, so each hub document
    // shares exactly ten entities with it.
    for (int e = 0; e < 50; ++e) add(0, e);
    for (int d = 1; d <= s.hub_documents(); ++d)
      for (int e = 0; e < 10; ++e) add(d, e);
    // Filler links start at e50, so they never add a shared entity with d0. With 1,000 entities,
    // d1 gets e60 to e69, d94 ends at e999 and d95 wraps round to e50.
    for (int d = 1; d < s.documents(); ++d)
      for (int k = 0; k < 10; ++k) add(d, 50 + static_cast<int>((static_cast<long>(d) * 10 + k) % (s.entities - 50)));
  }
  exec(api, db, "COMMIT");
}

const char* kEntitiesSql =
    "SELECT e.id, e.name, e.type, e.document_count, e.created_at, e.updated_at FROM entities e "
    "JOIN document_entities de ON e.id = de.entity_id WHERE de.document_id = ?1 "
    "ORDER BY e.document_count DESC, e.name ASC";
// The join visits each shared link before LIMIT applies: 2,000 hub documents with ten links each
// make 20,000 rows at the largest size. All of them tie at a shared_count of 10, so which ten come
// back is not defined, only how many.
const char* kRelatedSql =
    "SELECT d.id, d.filename, COUNT(DISTINCT de2.entity_id) as shared_count, "
    "json_group_array(DISTINCT de2.entity_id) as shared_entity_ids FROM documents d "
    "JOIN document_entities de2 ON d.id = de2.document_id JOIN entities e ON de2.entity_id = e.id "
    "WHERE de2.entity_id IN (SELECT entity_id FROM document_entities WHERE document_id = ?1) AND d.id != ?1 "
    "GROUP BY d.id ORDER BY shared_count DESC LIMIT ?2";

// The bare statements: every row stepped, every column read.
size_t bare(const sql_api& api, sqlite3* db, const char* sql, bool with_limit) {
  Stmt st(api, db, sql);
  st.text(1, "d0");
  if (with_limit) api.bind_int64(st.st, 2, 10);
  size_t bytes = 0;
  int rc;
  while ((rc = api.step(st.st)) == SQLITE_ROW)
    for (int c = 0; c < 4; ++c) bytes += static_cast<size_t>(api.column_bytes(st.st, c));
  // The loop stops at anything that is not a row; without this check a scan that failed halfway
  // would be timed as a fast one.
  if (rc != SQLITE_DONE) die("bare step");
  return bytes;
}

size_t bare_network(const sql_api& api, sqlite3* db) {
  // The literal zeros pad the result to four columns, because bare reads columns 0 to 3 of each
  // row.
  size_t n = bare(api, db, "SELECT filename, 0, 0, 0 FROM documents WHERE id = ?1", false);
  n += bare(api, db, kEntitiesSql, false);
  return n + bare(api, db, kRelatedSql, true);
}

size_t bare_related(const sql_api& api, sqlite3* db) {
  return bare(api, db, kEntitiesSql, false) + bare(api, db, kRelatedSql, true);
}

// Calls f 16 times, the first untimed. Results that f stores outside itself are those of the last
// call.
template <class F>
double median_ms(F&& f) {
  std::vector<double> ms;
  f();  // warm the page cache
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  log::install(log::Filter{}, false);  // the migration runner's lines would drown the table
  std::string tmpl = (fs::temp_directory_path() / "qmbench-net-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path dir = tmpl;

  std::printf("%-9s %-7s %-22s %12s %12s %8s\n", "entities", "docs", "case", "sqlcipher ms", "plain ms", "ratio");
  for (Shape s : {Shape{1'000}, Shape{10'000}, Shape{100'000}}) {
    const fs::path cipher_path = dir / fmt::format("cipher-{}.db", s.entities);
    const fs::path plain_path = dir / fmt::format("plain-{}.db", s.entities);
    {
      // This scope closes the encrypted database after filling it, so the connection measured
      // below starts without pages left over from the inserts.
      auto opened = db::open_database(cipher_path, kPassphrase);
      if (!opened) die(opened.error().display());
      auto conn = (*opened)->lock();
      populate(kCipherApi, (*conn)->raw(), s);
    }
    sqlite3* plain = open_raw(plain_sqlite_api, plain_path);
    migrate_raw(plain_sqlite_api, plain);
    populate(plain_sqlite_api, plain, s);

    auto opened = db::open_database(cipher_path, kPassphrase);
    if (!opened) die(opened.error().display());
    auto conn = (*opened)->lock();
    db::Connection& c = **conn;

    size_t nodes = 0, related = 0;
    double net = median_ms([&] {
      auto r = build_entity_network(c, "d0", 10);
      if (!r) die(r.error().display());
      nodes = r->nodes.size();
    });
    double net_plain = median_ms([&] { bare_network(plain_sqlite_api, plain); });
    double rel = median_ms([&] {
      auto r = query_related_documents(c, "d0", 10);
      if (!r) die(r.error().display());
      related = r->size();
    });
    double rel_plain = median_ms([&] { bare_related(plain_sqlite_api, plain); });
    // 61 nodes are the document itself, its 50 entities and 10 related documents. The limit of 10
    // is reached at each size, as even the smallest library has 20 hub documents. Changing
    // populate or the limits changes these numbers.
    if (nodes != 61 || related != 10) die(fmt::format("unexpected shape: {} nodes, {} related", nodes, related));

    std::printf("%-9d %-7d %-22s %12.2f %12.2f %7.2fx\n", s.entities, s.documents(), "get_entity_network", net,
                net_plain, net / net_plain);
    std::printf("%-9d %-7d %-22s %12.2f %12.2f %7.2fx\n", s.entities, s.documents(), "get_related_documents", rel,
                rel_plain, rel / rel_plain);
    // sqlite3_close refuses while statements are open; each Stmt has been finalised by the end of
    // its call.
    plain_sqlite_api.close(plain);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
