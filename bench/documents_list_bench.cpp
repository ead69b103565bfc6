// The first page of get_documents (no filter, 50 newest) on libraries of
// 10,000 and 100,000 documents in the real encrypted database, against the
// command's two statements stepped directly on the same connection, and the
// same statements on a second connection with SQLite's default 2 MiB page
// cache (what the connection had before its cache was set to 64 MiB). Beside
// them the first page of the file-name filter: one match (the oldest
// document) and many (every name with a 7).
//
//   bench_documents_list [runs] [sizes...]   (15 runs; 10000 100000 by default)

#include "app/state.h"
#include "commands/documents.h"
#include "db/database.h"
#include "support/log.h"
#include "support/test_database.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qm;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// N documents of about 1 KB of text each, in one transaction.
void seed(sqlite3* db, int count) {
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO documents (id, filename, file_path, file_type, file_size, extracted_text, "
                           "page_count, status, created_at, processed_at, updated_at) "
                           "VALUES (?1, ?2, ?3, 'pdf', ?4, ?5, 7, 'ready', ?6, ?6, ?6)",
                           -1, &st, nullptr),
        db, "prepare");
  std::string text;
  while (text.size() < 1000) text += "The harbour authority reviewed berth occupancy and pilotage fees. ";
  char id[64], stamp[64];
  for (int i = 0; i < count; ++i) {
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    // One second apart, newest last: the list's index order.
    const int s = i;
    std::snprintf(stamp, sizeof stamp, "2026-%02d-%02dT%02d:%02d:%02d.000Z", 1 + s / 2419200 % 12, 1 + s / 86400 % 28,
                  s / 3600 % 24, s / 60 % 60, s % 60);
    const std::string name = "report-" + std::to_string(i) + ".pdf";
    const std::string path = "/home/user/Quillmere/data/documents/" + std::string(id) + ".pdf";
    sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, 250'000 + i);
    sqlite3_bind_text(st, 5, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 6, stamp, -1, SQLITE_TRANSIENT);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// The command's two statements, every column of the page read.
size_t bare_first_page(sqlite3* db) {
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM documents WHERE 1=1", -1, &count, nullptr);
  size_t total = 0;
  if (sqlite3_step(count) == SQLITE_ROW) total = static_cast<size_t>(sqlite3_column_int64(count, 0));
  sqlite3_finalize(count);
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, filename, file_path, file_type, file_size, page_count, status, folder_id, "
                     "created_at, processed_at FROM documents WHERE 1=1 ORDER BY created_at DESC LIMIT ? OFFSET ?",
                     -1, &list, nullptr);
  sqlite3_bind_int64(list, 1, 50);
  sqlite3_bind_int64(list, 2, 0);
  size_t bytes = 0;
  while (sqlite3_step(list) == SQLITE_ROW) {
    for (int c = 0; c < 10; ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(list, c));
  }
  sqlite3_finalize(list);
  return total + bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  log::install(log::Filter{}, false);  // the seeding's migration and command lines would drown the table
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10'000, 100'000};
  const fs::path root = fs::temp_directory_path() / ("qm-bench-documents-" + std::to_string(::getpid()));
  int failures = 0;

  std::printf("%-10s %14s %14s %18s %8s %14s %14s\n", "documents", "get_documents", "bare SQL", "bare, 2 MiB cache",
              "ratio", "name, 1 match", "name, many");
  for (int size : sizes) {
    const fs::path home = root / std::to_string(size);
    fs::create_directories(home);
    auto state = test::make_state_with_database(home);
    {
      auto slot = state->db->read();
      auto conn = (*slot)->lock();
      seed((*conn)->raw(), size);
    }
    // A second connection to the same file with the library's default cache.
    auto small = db::open_database(home / "Quillmere" / "data" / "database.db", DEFAULT_DATABASE_PASSPHRASE);
    if (!small) return 1;
    {
      auto conn = (*small)->lock();
      if (!conn || !(*conn)->execute_batch("PRAGMA cache_size = -2000;")) return 1;
    }

    std::vector<double> command, bare, bare_small, by_name, by_name_many;
    // One warm-up of each, then alternating runs.
    for (int i = -1; i < runs; ++i) {
      const double c = time_ms([&] {
        auto r = commands::get_documents(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, *state);
        if (!r || (*r)["items"].size() != 50 || (*r)["total"] != size) ++failures;
      });
      const double b = time_ms([&] {
        auto slot = state->db->read();
        auto conn = (*slot)->lock();
        if (bare_first_page((*conn)->raw()) == 0) ++failures;
      });
      const double s = time_ms([&] {
        auto conn = (*small)->lock();
        if (bare_first_page((*conn)->raw()) == 0) ++failures;
      });
      const double n1 = time_ms([&] {
        auto r = commands::get_documents(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::string("REPORT-0.pdf"), *state);
        if (!r || (*r)["total"] != 1) ++failures;
      });
      const double nm = time_ms([&] {
        auto r = commands::get_documents(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::string("7"), *state);
        if (!r || (*r)["items"].size() != 50) ++failures;
      });
      if (i < 0) continue;
      by_name.push_back(n1);
      by_name_many.push_back(nm);
      command.push_back(c);
      bare.push_back(b);
      bare_small.push_back(s);
    }
    const double c = median(command), b = median(bare), s = median(bare_small);
    std::printf("%-10d %11.3f ms %11.3f ms %15.3f ms %7.2fx %11.3f ms %11.3f ms\n", size, c, b, s, c / b,
                median(by_name), median(by_name_many));
    small->reset();
    state.reset();
  }
  fs::remove_all(root);
  return failures == 0 ? 0 : 1;
}
