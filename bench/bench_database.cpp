// Database open and queries: the core's SQLCipher against plain SQLite (the
// same amalgamation without the codec) in the same run. After the table of
// runs, each figure is printed as a ratio to its plain-SQLite peer.
//
//   cmake --build build --target bench_database && ./build/bench/bench_database

#include "app/config.h"
#include "db/database.h"
#include "db/migrations.h"
#include "sql_api.h"
#include "support/log.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <regex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <string>

namespace fs = std::filesystem;
using namespace qm;

namespace {

constexpr int kRows = 10000;
// Other work on the machine and the layout of each process show as noise:
// every benchmark runs in kProcesses processes of kRepetitions repetitions;
// the median within each process, then the median over the processes count.
constexpr int kRepetitions = 3;
constexpr int kProcesses = 3;
const std::string kPassphrase(DEFAULT_DATABASE_PASSPHRASE);

const sql_api kCipherApi = {
    "sqlcipher",        sqlite3_open_v2,    sqlite3_close,        sqlite3_exec,
    sqlite3_prepare_v2, sqlite3_bind_int64, sqlite3_bind_text,    sqlite3_step,
    sqlite3_reset,      sqlite3_finalize,   sqlite3_column_int64, sqlite3_column_text,
    sqlite3_column_bytes, sqlite3_errmsg,   sqlite3_free,
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_database: %s\n", what.c_str());
  std::exit(1);
}

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "qmbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path next() { return path_ / ("db-" + std::to_string(counter_++) + ".db"); }

 private:
  fs::path path_;
  int counter_ = 0;
};

BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

void exec(const sql_api& api, sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (api.exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    api.free(err);
    die(std::string(api.name) + ": " + sql.substr(0, 60) + ": " + msg);
  }
}

// Opens the way the application does: serialised, keyed with the cipher
// settings when the library has a codec, key checked, foreign keys on.
sqlite3* open_raw(const sql_api& api, const fs::path& path) {
  sqlite3* db = nullptr;
  if (api.open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    die("open failed");
  }
  if (&api == &kCipherApi) {
    exec(api, db,
         "PRAGMA key = '" + kPassphrase +
             "'; PRAGMA cipher_page_size = 4096; PRAGMA kdf_iter = 256000;"
             " PRAGMA cipher_hmac_algorithm = HMAC_SHA512; PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512;");
  }
  exec(api, db, "SELECT count(*) FROM sqlite_master; PRAGMA foreign_keys = ON;");
  return db;
}

// The migration runner's statements through the raw API (for the plain peer).
void migrate_raw(const sql_api& api, sqlite3* db) {
  exec(api, db, std::string(db::kSchemaMigrationsTable));
  for (const auto& m : db::MIGRATIONS) {
    exec(api, db, "BEGIN DEFERRED");
    exec(api, db, std::string(m.sql));
    exec(api, db,
         "INSERT INTO schema_migrations (version, applied_at) VALUES (" + std::to_string(m.version) +
             ", datetime('now'))");
    exec(api, db, "COMMIT");
  }
}

const std::string kBody(100, 'b');

void create_table(const sql_api& api, sqlite3* db) {
  exec(api, db, "DROP TABLE IF EXISTS t; CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, body TEXT);");
}

void insert_rows(const sql_api& api, sqlite3* db) {
  exec(api, db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  if (api.prepare_v2(db, "INSERT INTO t (id, name, body) VALUES (?1, ?2, ?3)", -1, &st, nullptr) != SQLITE_OK) {
    die("prepare insert");
  }
  for (int i = 0; i < kRows; ++i) {
    std::string name = "row-" + std::to_string(i);
    api.bind_int64(st, 1, i);
    api.bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    api.bind_text(st, 3, kBody.data(), static_cast<int>(kBody.size()), SQLITE_STATIC);
    if (api.step(st) != SQLITE_DONE) die("insert step");
    api.reset(st);
  }
  api.finalize(st);
  exec(api, db, "COMMIT");
}

int64_t select_rows(const sql_api& api, sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (api.prepare_v2(db, "SELECT id, name, body FROM t ORDER BY id", -1, &st, nullptr) != SQLITE_OK) {
    die("prepare select");
  }
  int64_t sum = 0;
  int n = 0;
  while (api.step(st) == SQLITE_ROW) {
    sum += api.column_int64(st, 0);
    benchmark::DoNotOptimize(api.column_text(st, 1));
    sum += api.column_bytes(st, 1) + api.column_bytes(st, 2);
    ++n;
  }
  api.finalize(st);
  if (n != kRows) die("select returned " + std::to_string(n) + " rows");
  return sum;
}

// ---- Open ----

void open_and_migrate_app(benchmark::State& state) {
  for (auto _ : state) {
    fs::path file = bench_dir().next();
    auto db = db::open_database(file, kPassphrase);
    if (!db) die(db.error().display());
    db->reset();  // closing is part of it
  }
}

void open_and_migrate_raw(benchmark::State& state, const sql_api* api) {
  for (auto _ : state) {
    fs::path file = bench_dir().next();
    sqlite3* db = open_raw(*api, file);
    migrate_raw(*api, db);
    api->close(db);
  }
}

void reopen_app(benchmark::State& state) {
  fs::path file = bench_dir().next();
  if (!db::open_database(file, kPassphrase)) die("create");
  for (auto _ : state) {
    auto db = db::open_database(file, kPassphrase);
    if (!db) die(db.error().display());
  }
}

void reopen_raw(benchmark::State& state, const sql_api* api) {
  fs::path file = bench_dir().next();
  sqlite3* first = open_raw(*api, file);
  migrate_raw(*api, first);
  api->close(first);
  for (auto _ : state) {
    sqlite3* db = open_raw(*api, file);
    exec(*api, db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    api->close(db);
  }
}

// ---- 10,000 rows ----

void insert_raw(benchmark::State& state, const sql_api* api) {
  sqlite3* db = open_raw(*api, bench_dir().next());
  for (auto _ : state) {
    state.PauseTiming();
    create_table(*api, db);
    state.ResumeTiming();
    insert_rows(*api, db);
  }
  api->close(db);
}

// The same through the core's own wrapper, as commands use it.
void insert_wrapper(benchmark::State& state) {
  auto db = db::open_database(bench_dir().next(), kPassphrase);
  if (!db) die(db.error().display());
  auto conn = (*db)->lock();
  if (!conn) die("lock");
  db::Connection& c = **conn;
  for (auto _ : state) {
    state.PauseTiming();
    if (!c.execute_batch("DROP TABLE IF EXISTS t; CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                         "body TEXT);")) {
      die("create");
    }
    state.ResumeTiming();
    if (!c.execute_batch("BEGIN")) die("begin");
    auto st = c.prepare("INSERT INTO t (id, name, body) VALUES (?1, ?2, ?3)");
    if (!st) die(st.error().display());
    for (int i = 0; i < kRows; ++i) {
      if (!st->bind_all({int64_t{i}, "row-" + std::to_string(i), kBody})) die("bind");
      if (!st->step()) die("step");
      st->reset();
    }
    if (!c.execute_batch("COMMIT")) die("commit");
  }
}

// A file holding the 10,000 rows, written by a connection that is closed
// again: the page cache of the reading connection is filled from the file,
// as after a start, not left over (and scattered by) the inserts.
fs::path filled_file(const sql_api& api) {
  fs::path file = bench_dir().next();
  sqlite3* db = open_raw(api, file);
  create_table(api, db);
  insert_rows(api, db);
  api.close(db);
  return file;
}

void select_raw(benchmark::State& state, const sql_api* api, bool cached) {
  sqlite3* db = open_raw(*api, filled_file(*api));
  // A cache of a few pages makes every scan read (and decrypt) the pages again.
  if (!cached) exec(*api, db, "PRAGMA cache_size = 8");
  select_rows(*api, db);
  for (auto _ : state) benchmark::DoNotOptimize(select_rows(*api, db));
  api->close(db);
}

void select_wrapper(benchmark::State& state) {
  auto db = db::open_database(filled_file(kCipherApi), kPassphrase);
  if (!db) die(db.error().display());
  auto conn = (*db)->lock();
  if (!conn) die("lock");
  select_rows(kCipherApi, (*conn)->raw());
  for (auto _ : state) {
    auto st = (*conn)->prepare("SELECT id, name, body FROM t ORDER BY id");
    if (!st) die("prepare");
    int64_t sum = 0;
    while (true) {
      auto row = st->step();
      if (!row) die("step");
      if (!*row) break;
      sum += *st->i64(0);
      sum += static_cast<int64_t>(st->text(1)->size() + st->opt_text(2)->value_or("").size());
    }
    benchmark::DoNotOptimize(sum);
  }
}

// Prints the usual table (the machine description only once) and sends each
// benchmark's figure (the median of the repetitions) to the parent process.
class ChildReporter : public benchmark::ConsoleReporter {
 public:
  ChildReporter(OutputOptions options, bool first, int out_fd)
      : ConsoleReporter(options), first_(first), out_fd_(out_fd) {}
  bool ReportContext(const Context& context) override {
    if (first_) ConsoleReporter::ReportContext(context);
    name_field_width_ = 52;  // one width for the tables of all children
    return true;
  }
  void PrintHeader(const Run& run) override {
    if (first_) ConsoleReporter::PrintHeader(run);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& r : runs) {
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (!median && !single) continue;
      shown.push_back(r);
      std::string line = fmt::format("{} {}\n", r.GetAdjustedRealTime(), r.GetAdjustedCPUTime());
      if (::write(out_fd_, line.data(), line.size()) < 0) die("pipe write");
    }
    ConsoleReporter::ReportRuns(shown);
  }

 private:
  bool first_;
  int out_fd_;
};

struct Case {
  const char* name;  // "what/library"; the peer of "what/x" is "what/plain_sqlite"
  std::function<void(benchmark::State&)> run;
};

struct Figure {
  double real;
  double cpu;
  double spread = 0;  // (max - min) / median of the processes' real times
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double spread_of(const std::vector<double>& v) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return (*hi - *lo) / median_of(v);
}

// Runs one benchmark in a child process and returns its figure. Each run gets
// a fresh process: the layout of a process (its randomised addresses, a heap
// scattered by an earlier benchmark's inserts) changes how fast the page cache
// reads by up to 2x, for either library, and stays so for the whole process.
std::optional<Figure> run_isolated(const Case& c, bool first) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    benchmark::RegisterBenchmark(c.name, c.run)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
    ChildReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular,
                           first, fds[1]);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    std::exit(0);  // runs the destructors: the temporary folder goes
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(std::string(c.name) + " failed");
  Figure f{};
  if (std::sscanf(text.c_str(), "%lf %lf", &f.real, &f.cpu) != 2) return std::nullopt;  // filtered out
  return f;
}

// The --benchmark_filter pattern, if given (checked here so that the children
// of benchmarks it leaves out are never started).
std::optional<std::string> filter_of(int argc, char** argv) {
  constexpr std::string_view kFlag = "--benchmark_filter=";
  std::optional<std::string> filter;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(kFlag)) filter = std::string(a.substr(kFlag.size()));
  }
  return filter;
}

bool selected(const std::optional<std::string>& filter, const std::string& name) {
  if (!filter || filter->empty() || *filter == "all" || *filter == ".") return true;
  regex_t re;
  if (::regcomp(&re, filter->c_str(), REG_EXTENDED | REG_NOSUB) != 0) die("bad filter: " + *filter);
  // The library matches the name with its repetition suffix.
  bool match = ::regexec(&re, fmt::format("{}/repeats:{}", name, kRepetitions).c_str(), 0, nullptr, 0) == 0;
  ::regfree(&re);
  return match;
}

}  // namespace

int main(int argc, char** argv) {
  log::install(log::Filter{}, false);  // the migration runner's lines would drown the table
  auto filter = filter_of(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::vector<Case> cases = {
      {"open_and_migrate/sqlcipher", open_and_migrate_app},
      {"open_and_migrate/plain_sqlite", [](auto& s) { open_and_migrate_raw(s, &plain_sqlite_api); }},
      {"reopen/sqlcipher", reopen_app},
      {"reopen/plain_sqlite", [](auto& s) { reopen_raw(s, &plain_sqlite_api); }},
      {"insert_10k/sqlcipher", [](auto& s) { insert_raw(s, &kCipherApi); }},
      {"insert_10k/sqlcipher_wrapper", insert_wrapper},
      {"insert_10k/plain_sqlite", [](auto& s) { insert_raw(s, &plain_sqlite_api); }},
      {"select_10k/sqlcipher", [](auto& s) { select_raw(s, &kCipherApi, true); }},
      {"select_10k/sqlcipher_wrapper", select_wrapper},
      {"select_10k/plain_sqlite", [](auto& s) { select_raw(s, &plain_sqlite_api, true); }},
      {"select_10k_uncached/sqlcipher", [](auto& s) { select_raw(s, &kCipherApi, false); }},
      {"select_10k_uncached/plain_sqlite", [](auto& s) { select_raw(s, &plain_sqlite_api, false); }},
  };
  std::map<std::string, Figure> figures;
  bool first = true;
  for (const auto& c : cases) {
    if (!selected(filter, c.name)) continue;
    std::vector<double> real, cpu;
    for (int i = 0; i < kProcesses; ++i) {
      auto f = run_isolated(c, first);
      first = false;
      if (!f) break;
      real.push_back(f->real);
      cpu.push_back(f->cpu);
    }
    if (!real.empty()) figures[c.name] = {median_of(real), median_of(cpu), spread_of(real)};
  }

  std::printf("\nMedians over %d processes (ms per iteration; spread = (max - min) / median of real time):\n",
              kProcesses);
  for (const auto& c : cases) {
    if (!figures.contains(c.name)) continue;
    const Figure& f = figures[c.name];
    std::printf("  %-34s real %9.3f   cpu %9.3f   spread %4.0f%%\n", c.name, f.real, f.cpu, f.spread * 100);
  }
  std::printf("\nAgainst plain SQLite (real time, then CPU time):\n");
  for (const auto& c : cases) {
    std::string name = c.name;
    auto slash = name.find('/');
    if (name.substr(slash + 1) == "plain_sqlite" || !figures.contains(name)) continue;
    auto peer = figures.find(name.substr(0, slash) + "/plain_sqlite");
    if (peer == figures.end()) continue;
    const Figure& f = figures[name];
    const Figure& p = peer->second;
    std::printf("  %-34s real %7.2fx   cpu %7.2fx\n", name.c_str(), f.real / p.real, f.cpu / p.cpu);
  }
  return 0;
}
