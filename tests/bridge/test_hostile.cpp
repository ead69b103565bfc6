// What a careful, hostile user can send or do to the program, through the real
// quillmere-bridge process: text that would become another path, calls nested
// to overflow the stack, text that would forge log lines, files whose modes or
// sizes lie, engines that die or hang behind the program's back, and the
// states a crash leaves behind.

#include "app/config.h"
#include "app/state.h"
#include "db/database.h"
#include "support/bridge_process.h"
#include "support/engine_helpers.h"
#include "support/https_server.h"
#include "support/lifecycle_helpers.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/time_limits.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;
using namespace qm;
using namespace std::chrono_literals;
using test::BridgeProcess;
using test::TempDir;

namespace {

const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf";

fs::path base_of(const TempDir& home) { return home.path() / "Quillmere"; }
fs::path docs_of(const TempDir& home) { return base_of(home) / "data" / "documents"; }

size_t entries(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void close_bridge(BridgeProcess& p) {
  EXPECT_EQ(p.post("/close", "").status, 200);
  auto status = p.wait_exit(30s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.output();
}

std::unique_ptr<db::Database> open_db(const TempDir& home) {
  auto db = db::open_database(base_of(home) / "data" / "database.db", DEFAULT_DATABASE_PASSPHRASE);
  EXPECT_TRUE(db) << db.error().display();
  return db ? std::move(*db) : nullptr;
}

std::string text_of(db::Database& db, const std::string& sql) {
  auto conn = db.lock();
  auto r = (*conn)->query_row(sql, {}, [](db::Statement& st) -> Result<std::string> {
    auto v = st.opt_text(0);
    if (!v) return std::unexpected(v.error());
    return v->value_or("NULL");
  });
  return r ? *r : "no row: " + r.error().display();
}

void run_sql(db::Database& db, const std::string& sql) {
  auto conn = db.lock();
  auto r = (*conn)->execute_batch(sql);
  ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
}

// A /proc file of a process that may be ending as it is read: a failed read
// (ESRCH) is an empty text, not an exception.
std::string read_proc(const fs::path& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : out;
}

// The pid of the llama-server listening on `port`.
std::optional<pid_t> engine_pid(uint16_t port) {
  const auto pids = test::engines_on(port);
  if (pids.empty()) return std::nullopt;
  return pids.front();
}

// Whether a llama-server runs a model under `home`.
bool engine_running_under(const TempDir& home) { return !test::engines_naming(home.path().string()).empty(); }

// One raw HTTP request on a fresh connection; the status line's code, 0 for no answer.
int raw_request(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  (void)!::write(fd, request.data(), request.size());
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (got.find("\r\n") == std::string::npos && ::poll(&p, 1, 30'000) > 0) {
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

}  // namespace

// A NUL ends the text for every system call, but not for the checks made on
// the whole text: each text that becomes a path or a stored name is refused.
TEST(Hostile, NulInPathsAndNamesIsRefusedBeforeAnythingIsTouched) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  json folder = p.invoke("create_folder", {{"request", {{"name", "Kept"}}}});
  ASSERT_EQ(folder["ok"], true) << dump_json(folder);
  const std::string nul_pdf = std::string("/etc/passwd") + '\0' + ".pdf";
  const std::string fixture_nul = (kFixtures / "multipage.pdf").string() + '\0' + "x.pdf";
  const std::string nul_name = std::string("a") + '\0' + "b";

  const struct {
    const char* cmd;
    json args;
    const char* key;
  } cases[] = {
      {"import_document", {{"request", {{"source_path", nul_pdf}}}}, "request"},
      {"import_document", {{"request", {{"source_path", fixture_nul}}}}, "request"},
      {"import_documents_batch", {{"request", {{"source_paths", {nul_pdf}}}}}, "request"},
      {"create_folder", {{"request", {{"name", nul_name}}}}, "request"},
      {"rename_folder", {{"id", folder["value"]["id"]}, {"name", nul_name}}, "name"},
      {"download_model", {{"modelId", nul_name}}, "modelId"},
      {"delete_model", {{"modelId", std::string("..") + '\0'}}, "modelId"},
      {"verify_model", {{"modelId", nul_name}}, "modelId"},
      {"set_model_for_task", {{"task", "processing"}, {"modelId", nul_name}}, "modelId"},
      {"export_privacy_report", {{"format", "json"}, {"destination", std::string("/tmp/r") + '\0' + ".json"}},
       "destination"},
  };
  for (const auto& c : cases) {
    json r = p.invoke(c.cmd, c.args);
    const std::string refused =
        fmt::format(R"({{"ok":false,"error":{{"code":"VALIDATION_ERROR","message":"Invalid {}: a NUL character is not allowed"}}}})",
                    c.key);
    EXPECT_EQ(dump_json(r), refused) << c.cmd;
  }
  EXPECT_EQ(entries(docs_of(home)), 0u);
  json folders = p.invoke("get_folders");
  ASSERT_EQ(folders["value"].size(), 1u) << dump_json(folders);
  EXPECT_EQ(folders["value"][0]["name"], "Kept");
}

// Copying or comparing a value recurses once per level of nesting.
TEST(Hostile, DeeplyNestedCallsAreRefusedAndTheToolKeepsRunning) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  auto nested = [](size_t depth) {
    return R"({"cmd":"get_document","args":{"id":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  // The call object and its arguments are two levels of the 128.
  const struct {
    size_t depth;
    std::string reply;
  } cases[] = {
      {126, R"({"ok":false,"error":"invalid args `id` for command `get_document`: invalid type: sequence, expected a string"})"},
      {127, R"({"ok":false,"error":"Invalid command call: nested deeper than 128 levels"})"},
      {50'000, R"({"ok":false,"error":"Invalid command call: nested deeper than 128 levels"})"},
  };
  for (const auto& c : cases) {
    auto r = p.post("/invoke", nested(c.depth));
    EXPECT_EQ(r.status, 200) << c.depth;
    EXPECT_EQ(r.body, c.reply) << c.depth;
  }
  EXPECT_EQ(p.invoke("get_folders")["ok"], true) << p.output();
}

// Argument text reaches log lines (paths, names): it must not forge a line,
// drive the terminal or make one line of megabytes.
TEST(Hostile, OutsideTextCannotForgeOrFloodLogLines) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  const std::string forged = "/tmp/x.pdf\n2026-01-01T00:00:00Z ERROR forged: line\x1b[2J\r.pdf";
  (void)p.invoke("import_document", {{"request", {{"source_path", forged}}}});
  (void)p.invoke("rename_folder", {{"id", std::string("f\xc2\x9b") + '\0' + "\x7f"}, {"name", "n"}});
  (void)p.invoke("create_folder", {{"request", {{"name", std::string(2'000'000, 'n')}}}});
  close_bridge(p);
  const std::string out = p.output();
  EXPECT_NE(out.find(R"(Importing document: /tmp/x.pdf\n2026-01-01T00:00:00Z ERROR forged: line\x1b[2J\r.pdf)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(Renaming folder f\u{9b}\x00\x7f to n)"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n2026-01-01T00:00:00Z ERROR forged"), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\0'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  size_t longest = 0;
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start))
    longest = std::max(longest, nl - start);
  EXPECT_LT(longest, 9000u);
  EXPECT_NE(out.find("more bytes]"), std::string::npos);
}

// Stored copies are the owner's alone, and the row's size is what was stored.
TEST(Hostile, StoredCopiesTakeTheirOwnModeAndTrueSize) {
  TempDir home;
  TempDir sources;
  // A base folder left open by an earlier run is tightened too.
  fs::create_directories(base_of(home));
  ::chmod(base_of(home).c_str(), 0755);
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  EXPECT_EQ(mode_of(base_of(home)), 0700u);

  const fs::path unreadable_to_owner = sources.path() / "owner-cannot-read.pdf";
  const fs::path open_to_all = sources.path() / "world-writable.pdf";
  for (const auto& [path, mode] : {std::pair{unreadable_to_owner, 0044u}, std::pair{open_to_all, 0777u}}) {
    fs::copy_file(kFixtures / "multipage.pdf", path);
    ::chmod(path.c_str(), mode);
    json r = p.invoke("import_document", {{"request", {{"source_path", path.string()}}}});
    ASSERT_EQ(r["ok"], true) << path << ": " << dump_json(r);
    EXPECT_EQ(r["value"]["page_count"], 3);
    EXPECT_EQ(mode_of(docs_of(home) / r["value"]["file_path"].get<std::string>()), 0600u) << path;
  }

  // A file whose size reads as 0 while it has content.
  const fs::path proc_link = sources.path() / "status.pdf";
  fs::create_symlink("/proc/self/status", proc_link);
  json r = p.invoke("import_document", {{"request", {{"source_path", proc_link.string()}}}});
  ASSERT_EQ(r["ok"], false) << dump_json(r);  // not a PDF; the row stays, marked failed
  close_bridge(p);
  auto db = open_db(home);
  ASSERT_TRUE(db);
  const std::string file = text_of(*db, "SELECT file_path FROM documents WHERE filename = 'status.pdf'");
  const auto stored = fs::file_size(docs_of(home) / file);
  EXPECT_GT(stored, 0u);
  EXPECT_EQ(text_of(*db, "SELECT CAST(file_size AS TEXT) FROM documents WHERE filename = 'status.pdf'"),
            std::to_string(stored));
}

// The window-close path without a body: no Content-Length and no chunks.
TEST(Hostile, CloseWithoutABodyCloses) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  EXPECT_EQ(raw_request(p.port(), "POST /close HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + p.token() +
                                      "\r\nConnection: keep-alive\r\n\r\n"),
            200);
  auto status = p.wait_exit(30s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.output();
}

// What a crash leaves: a row still "processing", one still "pending" (its
// import queued behind another document's analysis), a download still
// "downloading" with its partial file, an analysis "generating" and a cut-off
// copy. A fresh start settles them; nothing complete changes, and the
// document that never started can be reprocessed from its kept file.
TEST(Hostile, AFreshStartSettlesWhatACrashLeft) {
  TempDir home;
  {
    BridgeProcess first(home.path());
    ASSERT_TRUE(first.ready()) << first.output();
    close_bridge(first);
  }
  const fs::path models = base_of(home) / "models";
  fs::create_directories(models / "half-model");
  fs::create_directories(models / "whole-model");
  test::write_file(models / "half-model" / "done.gguf", "complete file");
  test::write_file(models / "half-model" / "part.gguf", "partial");
  test::write_file(models / "whole-model" / "w.gguf", "complete file");
  test::write_file(docs_of(home) / ".11111111-2222-3333-4444-555555555555.pdf.part", std::string(4096, 'p'));
  test::write_file(docs_of(home) / "kept.pdf", "kept");
  fs::copy_file(kFixtures / "multipage.pdf", docs_of(home) / "d-pending.pdf");
  {
    auto db = open_db(home);
    ASSERT_TRUE(db);
    run_sql(*db, R"sql(
      INSERT INTO documents (id, filename, file_path, file_type, file_size, status, created_at, updated_at) VALUES
        ('d-processing', 'a.pdf', 'd-processing.pdf', 'pdf', 1, 'processing', 't', 't'),
        ('d-ready', 'b.pdf', 'd-ready.pdf', 'pdf', 1, 'ready', 't', 't'),
        ('d-pending', 'c.pdf', 'd-pending.pdf', 'pdf', 1, 'pending', 't', 't');
      INSERT INTO insights (id, document_id, created_at, status) VALUES
        ('i-generating', 'd-processing', 't', 'generating'), ('i-ready', 'd-ready', 't', 'ready');
      INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, catalog_updated_at) VALUES
        ('half-model', 'h', 'p', 'r', '1', 20, '[]', 't'), ('whole-model', 'w', 'p', 'r', '1', 13, '[]', 't');
      INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes, is_downloaded) VALUES
        ('half-model', 'done.gguf', 'https://x/done', 'h', 13, 1), ('half-model', 'part.gguf', 'https://x/part', 'h', 7, 0),
        ('whole-model', 'w.gguf', 'https://x/w', 'h', 13, 1);
      INSERT INTO download_progress (model_id, bytes_downloaded, total_bytes, status) VALUES
        ('half-model', 15, 20, 'downloading'), ('whole-model', 13, 13, 'completed');
    )sql");
  }
  BridgeProcess second(home.path());
  ASSERT_TRUE(second.ready()) << second.output();
  json pending = second.invoke("get_document", {{"id", "d-pending"}});
  EXPECT_EQ(pending["value"]["status"], "error") << dump_json(pending);
  json again = second.invoke("reprocess_document", {{"id", "d-pending"}});
  EXPECT_EQ(again["value"]["status"], "ready") << dump_json(again) << second.output();
  close_bridge(second);
  const std::string out = second.output();
  for (const char* line : {"WARN quillmere_desktop_lib::state: Processing of document d-processing was interrupted; "
                           "marked as error",
                           "WARN quillmere_desktop_lib::state: Processing of document d-pending never started before "
                           "the application ended; marked as error"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

  auto db = open_db(home);
  ASSERT_TRUE(db);
  const struct {
    const char* sql;
    const char* want;
  } rows[] = {
      {"SELECT status FROM documents WHERE id = 'd-processing'", "error"},
      {"SELECT status FROM documents WHERE id = 'd-ready'", "ready"},
      {"SELECT status FROM documents WHERE id = 'd-pending'", "ready"},
      {"SELECT status FROM insights WHERE id = 'i-generating'", "failed"},
      {"SELECT status FROM insights WHERE id = 'i-ready'", "ready"},
      {"SELECT status FROM download_progress WHERE model_id = 'half-model'", "failed"},
      {"SELECT error_message FROM download_progress WHERE model_id = 'half-model'",
       "Download interrupted: the application ended during the download"},
      {"SELECT status FROM download_progress WHERE model_id = 'whole-model'", "completed"},
  };
  for (const auto& r : rows) EXPECT_EQ(text_of(*db, r.sql), r.want) << r.sql;
  EXPECT_FALSE(fs::exists(models / "half-model" / "part.gguf"));
  EXPECT_TRUE(fs::exists(models / "half-model" / "done.gguf"));
  EXPECT_TRUE(fs::exists(models / "whole-model" / "w.gguf"));
  EXPECT_FALSE(fs::exists(docs_of(home) / ".11111111-2222-3333-4444-555555555555.pdf.part"));
  EXPECT_TRUE(fs::exists(docs_of(home) / "kept.pdf"));
}

namespace {
// The generated scripted model (or what `place` puts there) where the
// program looks for its default model.
std::unique_ptr<BridgeProcess> with_default_model(const TempDir& home, uint16_t port,
                                                  const std::function<void(const fs::path&)>& place = {}) {
  fs::path model = base_of(home) / "models" / DEFAULT_MODEL_FILE;
  fs::create_directories(model.parent_path());
  if (place) place(model);
  else fs::copy_file(test::test_model("tiny-scripted.gguf"), model);
  return std::make_unique<BridgeProcess>(home.path(), std::vector<std::string>{"--main-engine-port", std::to_string(port)});
}
}  // namespace

// A second copy started on the library of a running program refuses with an
// error line and a non-zero exit before it reads anything: the first one's
// live rows keep their states, its engine keeps running, and it goes on
// answering. The lock ends with the first program, even killed: the next
// start then settles what it left.
TEST(HostileSecondCopy, RefusesAndLeavesTheFirstOnesWorkAlone) {
  TempDir home;
  uint16_t port = test::free_port();
  auto first = with_default_model(home, port);
  ASSERT_TRUE(first->ready()) << first->output();
  ASSERT_EQ(first->invoke("get_ai_status")["value"]["data"]["status"]["running"], true) << first->output();
  // As if the first were at work: a document being read, one waiting behind
  // it, an analysis under way.
  const std::string live_work = R"sql(
      INSERT INTO documents (id, filename, file_path, file_type, file_size, status, created_at, updated_at) VALUES
        ('d-processing', 'a.pdf', 'd-processing.pdf', 'pdf', 1, 'processing', 't', 't'),
        ('d-pending', 'b.pdf', 'd-pending.pdf', 'pdf', 1, 'pending', 't', 't');
      INSERT INTO insights (id, document_id, created_at, status) VALUES ('i-generating', 'd-processing', 't', 'generating');
    )sql";
  auto states = [&] {
    auto db = open_db(home);
    return db ? text_of(*db, "SELECT group_concat(status, ' ') FROM (SELECT status FROM documents ORDER BY id)") +
                    " / " + text_of(*db, "SELECT status FROM insights WHERE id = 'i-generating'")
              : std::string("no database");
  };
  {
    auto db = open_db(home);
    ASSERT_TRUE(db);
    run_sql(*db, live_work);
  }
  ASSERT_EQ(states(), "pending processing / generating");

  // The second copy's ready file and output go to a folder of its own; its HOME is the first one's.
  TempDir elsewhere;
  BridgeProcess second(elsewhere.path(), {}, {{"HOME", home.path().string()}});
  EXPECT_FALSE(second.ready());
  auto status = second.wait_exit(30s);
  ASSERT_TRUE(status) << second.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
  const std::string out = second.output();
  EXPECT_NE(out.find("ERROR quillmere_desktop_lib: Another copy of Quillmere Desktop is running with the library in " +
                     base_of(home).string() + "; this one does not start"),
            std::string::npos)
      << out;
  for (const char* untouched : {"Database initialized", "marked as", "Starting llama-server", "Application setup"})
    EXPECT_EQ(out.find(untouched), std::string::npos) << untouched << "\n" << out;
  EXPECT_FALSE(fs::exists(elsewhere / "bridge.ready"));

  EXPECT_EQ(states(), "pending processing / generating");
  EXPECT_EQ(first->invoke("get_ai_status")["value"]["data"]["status"]["running"], true) << first->output();
  EXPECT_EQ(first->invoke("get_documents")["value"]["total"], 2);

  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait_exit(30s));
  BridgeProcess third(elsewhere.path(), {}, {{"HOME", home.path().string()}});
  ASSERT_TRUE(third.ready()) << third.output();
  EXPECT_EQ(states(), "error error / failed");
  close_bridge(third);
}

// Whatever takes the lock file's place (a folder, a link, a file this user
// cannot open, as a start under sudo leaves), before the first start or while
// it runs: the second copy is refused as above, the first goes on answering
// with its library as it was, and once it has ended the next start opens.
TEST(HostileSecondCopy, NothingPutInTheLockFilesPlaceLetsASecondCopyIn) {
  const struct {
    const char* what;
    // Puts it at `lock`; false when the host cannot.
    std::function<bool(const fs::path& lock, std::optional<test::Unopenable>& locked_out)> place;
  } cases[] = {
      {"a folder", [](const fs::path& lock, auto&) { return fs::create_directories(lock / "inside"); }},
      {"a link", [](const fs::path& lock, auto&) {
         fs::create_symlink(lock.parent_path() / "elsewhere", lock);
         return true;
       }},
      {"a file this user cannot open", [](const fs::path& lock, auto& locked_out) {
         test::write_file(lock, "");
         locked_out.emplace(lock);
         return locked_out->active();
       }},
  };
  for (const auto& c : cases) {
    for (const bool while_running : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, while_running ? "put there while the first runs" : "there before"));
      TempDir home;
      const fs::path lock = base_of(home) / "data" / "quillmere.lock";
      std::optional<test::Unopenable> locked_out;
      auto spoil = [&] {
        std::error_code ec;
        fs::remove(lock, ec);
        return c.place(lock, locked_out);
      };
      if (!while_running) {
        fs::create_directories(lock.parent_path());
        if (!spoil()) GTEST_SKIP() << "the file system refuses: " << c.what;
      }
      BridgeProcess first(home.path());
      ASSERT_TRUE(first.ready()) << first.output();
      ASSERT_EQ(first.invoke("create_folder", {{"request", {{"name", "Kept"}}}})["ok"], true);
      if (while_running && !spoil()) GTEST_SKIP() << "the file system refuses: " << c.what;
      const auto placed = fs::symlink_status(lock).type();

      TempDir elsewhere;
      BridgeProcess second(elsewhere.path(), {}, {{"HOME", home.path().string()}});
      EXPECT_FALSE(second.ready());
      auto status = second.wait_exit(30s);
      ASSERT_TRUE(status) << second.output();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
      const std::string out = second.output();
      EXPECT_NE(out.find("ERROR quillmere_desktop_lib: Another copy of Quillmere Desktop is running with the library in " +
                         base_of(home).string() + "; this one does not start"),
                std::string::npos)
          << out;
      for (const char* untouched : {"Database initialized", "Application setup"})
        EXPECT_EQ(out.find(untouched), std::string::npos) << untouched << "\n" << out;

      json folders = first.invoke("get_folders");
      ASSERT_EQ(folders["value"].size(), 1u) << dump_json(folders) << first.output();
      EXPECT_EQ(folders["value"][0]["name"], "Kept");
      EXPECT_EQ(fs::symlink_status(lock).type(), placed);
      close_bridge(first);

      BridgeProcess next(elsewhere.path(), {}, {{"HOME", home.path().string()}});
      ASSERT_TRUE(next.ready()) << next.output();
      EXPECT_EQ(next.invoke("get_folders")["value"].size(), 1u);
      close_bridge(next);
    }
  }
}

// A server that dies behind the program's back is reported as such and
// started again; one that exits at once says so.
TEST(HostileEngine, ADeadEngineIsReapedReportedAndRestarted) {
  TempDir home;
  uint16_t port = test::free_port();
  auto p = with_default_model(home, port);
  ASSERT_TRUE(p->ready()) << p->output();
  ASSERT_EQ(p->invoke("get_ai_status")["value"]["data"]["status"]["running"], true) << p->output();
  auto pid = engine_pid(port);
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  // The status notices once the whole process has ended (its threads take a
  // moment after SIGKILL); it then reports the exit instead of a running engine.
  const fs::path proc_dir = "/proc/" + std::to_string(*pid);
  json status;
  const auto noticed = test::wait_until("the status to report the exit", 30s, [&] {
    status = p->invoke("get_ai_status")["value"];
    return status["data"]["status"]["running"] == false;
  }, 100ms);
  EXPECT_EQ(dump_json(status),
            test::ai_status_envelope(false, port, false, "null", R"x("llama-server exited (signal 9)")x"))
      << noticed.message() << "\n" << read_proc(proc_dir / "stat") << "\n" << p->output();
  // Reaped: no zombie is left.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
  json started = p->invoke("start_ai_engine");
  EXPECT_EQ(dump_json(started["value"]),
            test::ai_status_envelope(true, port, true, R"("qwen2.5-vl-7b-instruct-q4_k_m")", "null"))
      << p->output();
  EXPECT_TRUE(engine_pid(port));
  close_bridge(*p);
  EXPECT_FALSE(engine_pid(port));
}

TEST(HostileEngine, AModelFileTheServerCannotLoadIsNamed) {
  const std::string whole = test::read_file(test::test_model("tiny-scripted.gguf"));
  const struct {
    const char* what;
    std::function<void(const fs::path&)> place;
  } cases[] = {
      {"zero bytes", [](const fs::path& m) { test::write_file(m, ""); }},
      {"truncated", [&](const fs::path& m) { test::write_file(m, whole.substr(0, whole.size() / 2)); }},
      {"a directory", [](const fs::path& m) { fs::create_directories(m); }},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto p = with_default_model(home, test::free_port(), c.place);
    ASSERT_TRUE(p->ready()) << c.what << ": " << p->output();
    json r = p->invoke("start_ai_engine");
    const std::string error = r["value"]["data"]["status"]["error"].is_string()
                                  ? r["value"]["data"]["status"]["error"].get<std::string>()
                                  : dump_json(r);
    EXPECT_EQ(error.rfind("llama-server exited during start-up (exit status ", 0), 0u) << c.what << ": " << error;
    EXPECT_TRUE(error.ends_with("); the model file may be unusable")) << c.what << ": " << error;
    close_bridge(*p);
    EXPECT_FALSE(engine_running_under(home)) << c.what;
  }
}

// A stopped (hung) server: the status check gives up after its short time-out
// and a stop does not wait behind it.
TEST(HostileEngine, AHungEngineBlocksNeitherStatusNorStop) {
  TempDir home;
  uint16_t port = test::free_port();
  auto p = with_default_model(home, port);
  ASSERT_TRUE(p->ready()) << p->output();
  auto pid = engine_pid(port);
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGSTOP);
  json status;
  std::thread checker([&] { status = p->invoke("get_ai_status"); });
  json stopped = p->invoke("stop_ai_engine");
  checker.join();
  EXPECT_EQ(stopped["value"]["data"]["status"]["running"], false) << dump_json(stopped);
  EXPECT_EQ(status["value"]["data"]["status"]["modelLoaded"], false) << dump_json(status);
  EXPECT_NE(p->output().find("AI engine force stopped"), std::string::npos);
  EXPECT_FALSE(engine_pid(port));
}

// With no model no engine of ours runs, and the start does not wait for an
// embeddings server (nor adopt another program's) on the port.
TEST(HostileStartup, NoEngineMeansNoEmbeddingsProbe) {
  TempDir home;
  uint16_t port = test::free_port();
  BridgeProcess p(home.path(), {"--main-engine-port", std::to_string(port), "--probe-attempts", "20",
                                "--probe-interval-ms", "500"});
  ASSERT_TRUE(p.ready()) << p.output();
  close_bridge(p);
  const std::string out = p.output();
  EXPECT_NE(out.find("WARN quillmere_desktop_lib::state: Failed to initialize embeddings service: Internal error: "
                     "Embeddings service not ready on port " +
                     std::to_string(port) + ": no engine is running"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Embeddings health check attempt"), std::string::npos);
}

namespace {
// A home in the "full" network mode whose downloads may come from a loopback
// HTTPS server, with a model "m" of one file "f.gguf" served at "/m/f.gguf"
// and listed in the catalog at `catalog_size` bytes.
struct DownloadHome {
  TempDir home;
  test::TestPki pki = test::make_test_pki(home / "pki");
  test::TestHttpsServer server{pki};
  std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (home / "config").string()}};
  fs::path file() const { return base_of(home) / "models" / "m" / "f.gguf"; }

  void list_model(const std::string& body, uint64_t catalog_size) {
    test::write_file(home / "config/quillmere/config.json",
                     json{{"download_hosts", {server.host()}}, {"download_ca_file", pki.ca_cert.string()}}.dump());
    {
      BridgeProcess first(home.path(), {}, env);
      ASSERT_TRUE(first.ready()) << first.output();
      close_bridge(first);
    }
    auto db = open_db(home);
    ASSERT_TRUE(db);
    run_sql(*db, fmt::format(R"sql(
      INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, catalog_updated_at) VALUES
        ('m', 'm', 'p', 'r', '1', {0}, '[]', 't');
      INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes) VALUES
        ('m', 'f.gguf', '{1}', '{2}', {0});
      UPDATE settings SET value = '"full"' WHERE key = 'network_mode';)sql",
                             catalog_size, server.url("/m/f.gguf"), sha256_hex(body)));
  }
};
}  // namespace

// SIGKILL in the middle of a download, then a fresh start on the same home.
TEST(HostileKill, DuringADownload) {
  DownloadHome h;
  const std::string body = test::generated_bytes(4'000'000, 9);
  h.server.serve_stall("/m/f.gguf", body, 1'000'000);
  ASSERT_NO_FATAL_FAILURE(h.list_model(body, body.size()));
  const fs::path partial = h.file();
  {
    BridgeProcess p(h.home.path(), {}, h.env);
    ASSERT_TRUE(p.ready()) << p.output();
    std::thread downloading([&] { (void)p.invoke("download_model", {{"modelId", "m"}}); });
    std::error_code ec;
    EXPECT_TRUE(test::wait_until("the first megabyte on disk", 30s, [&] {
      return fs::exists(partial, ec) && fs::file_size(partial, ec) >= 1'000'000;
    }, 10ms));
    ASSERT_EQ(fs::file_size(partial, ec), 1'000'000u);
    p.signal(SIGKILL);
    EXPECT_TRUE(p.wait_exit(30s));
    downloading.join();
  }
  BridgeProcess again(h.home.path(), {}, h.env);
  ASSERT_TRUE(again.ready()) << again.output();
  close_bridge(again);
  EXPECT_FALSE(fs::exists(partial));
  auto db = open_db(h.home);
  ASSERT_TRUE(db);
  EXPECT_EQ(text_of(*db, "SELECT status FROM download_progress WHERE model_id = 'm'"), "failed");
  EXPECT_EQ(text_of(*db, "SELECT CAST(is_downloaded AS TEXT) FROM models WHERE id = 'm'"), "0");
}

// A body that goes on past the catalog's size for the file is not that file.
// The server sends well past that size and then holds the connection open:
// only a transfer ended at once gets an answer.
TEST(HostileDownload, ABodyPastTheCatalogSizeIsAbortedAtOnce) {
  DownloadHome h;
  const std::string body = test::generated_bytes(4'000'000, 3);
  h.server.serve_stall("/m/f.gguf", body, 1'000'000);
  ASSERT_NO_FATAL_FAILURE(h.list_model(body, 100'000));
  BridgeProcess p(h.home.path(), {}, h.env);
  ASSERT_TRUE(p.ready()) << p.output();
  EXPECT_EQ(dump_json(p.invoke("download_model", {{"modelId", "m"}})),
            R"({"ok":false,"error":{"code":"VALIDATION_ERROR","message":"The download is larger than the expected 100000 bytes"}})");
  EXPECT_FALSE(fs::exists(h.file()));
  close_bridge(p);
  auto db = open_db(h.home);
  ASSERT_TRUE(db);
  EXPECT_EQ(text_of(*db, "SELECT status FROM download_progress WHERE model_id = 'm'"), "failed");
}

namespace {
// A PDF text helper reading a file of `dir`, if one runs.
bool helper_reading_from(const fs::path& dir) {
  for (pid_t pid : test::processes_naming("quillmere-pdf-text")) {
    char target[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)).starts_with(dir.string())) return true;
  }
  return false;
}
}  // namespace

// SIGKILL while the helper extracts the text of an import, then a fresh start.
TEST(HostileKill, DuringATextExtraction) {
  TempDir home;
  TempDir sources;
  const fs::path pdf = sources / "long.pdf";
  ASSERT_EQ(std::system((std::string(QM_BINARY_DIR) + "/tests/fixtures/qm_make_pdf text " + pdf.string() + " 3000")
                            .c_str()),
            0);
  {
    BridgeProcess p(home.path());
    ASSERT_TRUE(p.ready()) << p.output();
    ASSERT_EQ(p.invoke("create_folder", {{"request", {{"name", "Kept"}}}})["ok"], true);
    ASSERT_EQ(p.invoke("import_document", {{"request", {{"source_path", (kFixtures / "multipage.pdf").string()}}}})["ok"],
              true);
    std::thread importing([&] { (void)p.invoke("import_document", {{"request", {{"source_path", pdf.string()}}}}); });
    ASSERT_TRUE(test::wait_until("the helper reading the import", 30s, [&] { return helper_reading_from(docs_of(home)); }, 10ms))
        << p.output();
    p.signal(SIGKILL);
    EXPECT_TRUE(p.wait_exit(30s));
    importing.join();
  }
  // The helper ends with the program.
  EXPECT_TRUE(test::wait_until("the helper to end", 30s, [&] { return !helper_reading_from(docs_of(home)); }, 10ms));
  BridgeProcess again(home.path());
  ASSERT_TRUE(again.ready()) << again.output();
  close_bridge(again);
  auto db = open_db(home);
  ASSERT_TRUE(db);
  EXPECT_EQ(text_of(*db, "SELECT status FROM documents WHERE filename = 'long.pdf'"), "error");
  EXPECT_EQ(text_of(*db, "SELECT status FROM documents WHERE filename = 'multipage.pdf'"), "ready");
  EXPECT_EQ(text_of(*db, "SELECT name FROM folders"), "Kept");
  for (const auto& e : fs::directory_iterator(docs_of(home)))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
}

namespace {
// Waits until a file whose name ends with `suffix` is created in `dir`; its
// name, or none once the scaled `timeout` has passed. The directory is watched before `start` runs, so
// the creation cannot be missed.
template <class Start>
std::optional<std::string> wait_created(const fs::path& dir, std::string_view suffix, std::chrono::milliseconds timeout,
                                        Start start) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE) >= 0) {
    start();
    test::Waiting waiting("a file ending in " + std::string(suffix) + " in " + dir.string());
    const auto until = std::chrono::steady_clock::now() + test::scaled(timeout);
    while (!found && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        std::string_view name(e->len > 0 ? e->name : "");
        name = name.substr(0, name.find('\0'));
        if (name.ends_with(suffix)) found = std::string(name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  ::close(fd);
  return found;
}

// Whether the file system of `probe` makes a copy of `source` in one step
// (a clone), which no kill can cut off.
bool clones_files(const fs::path& source, const fs::path& probe) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool cloned = in >= 0 && out >= 0 && ::ioctl(out, FICLONE, in) == 0;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  ::unlink(probe.c_str());
  return cloned;
}

}  // namespace

// SIGKILL while an import copies the file into the library, then a fresh
// start: the cut-off copy never becomes a document and is removed.
TEST(HostileKill, DuringAnImportsCopy) {
  TempDir home;
  TempDir sources;
  // Long enough to copy that the kill lands inside the copy; sparse, so it
  // costs no disk at the source.
  const fs::path big = sources / "big.pdf";
  constexpr uint64_t kBigSize = 480ull << 20;
  test::write_file(big, "%PDF-1.4\n");
  fs::resize_file(big, kBigSize);
  if (clones_files(big, home / "clone-probe")) GTEST_SKIP() << "this file system clones a copy in one step";
  std::string kept_id;
  {
    BridgeProcess p(home.path());
    ASSERT_TRUE(p.ready()) << p.output();
    ASSERT_EQ(p.invoke("create_folder", {{"request", {{"name", "Kept"}}}})["ok"], true);
    json kept = p.invoke("import_document", {{"request", {{"source_path", (kFixtures / "multipage.pdf").string()}}}});
    ASSERT_EQ(kept["ok"], true) << dump_json(kept);
    kept_id = kept["value"]["id"];
    std::thread importing;
    auto part = wait_created(docs_of(home), ".pdf.part", 60s, [&] {
      importing = std::thread([&] { (void)p.invoke("import_document", {{"request", {{"source_path", big.string()}}}}); });
    });
    p.signal(SIGKILL);
    EXPECT_TRUE(p.wait_exit(30s));
    importing.join();
    ASSERT_TRUE(part) << p.output();
    // Cut off inside the copy: the partial file is there, short of the source.
    std::error_code ec;
    const auto copied = fs::file_size(docs_of(home) / *part, ec);
    ASSERT_FALSE(ec) << *part;
    ASSERT_LT(copied, kBigSize);
    EXPECT_EQ(p.output().find("big.pdf ("), std::string::npos) << "the copy completed before the kill";
  }
  BridgeProcess again(home.path());
  ASSERT_TRUE(again.ready()) << again.output();
  json docs = again.invoke("get_documents");
  ASSERT_EQ(docs["ok"], true) << dump_json(docs);
  ASSERT_EQ(docs["value"]["total"], 1) << dump_json(docs);
  EXPECT_EQ(docs["value"]["items"][0]["id"], kept_id);
  EXPECT_EQ(docs["value"]["items"][0]["status"], "ready");
  json folders = again.invoke("get_folders");
  ASSERT_EQ(folders["value"].size(), 1u) << dump_json(folders);
  EXPECT_EQ(folders["value"][0]["name"], "Kept");
  close_bridge(again);
  EXPECT_NE(again.output().find("Removed 1 interrupted document copies"), std::string::npos) << again.output();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(docs_of(home))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{kept_id + ".pdf"});
}

// SIGKILL while the background analysis waits on the real llama-server, then a
// fresh start: the analysis is marked failed, the imported document and its
// text stay, and no server outlives either run.
TEST(HostileKill, DuringAnAnalysis) {
  TempDir home;
  TempDir sources;
  // The random model answers with up to the full token budget of gibberish:
  // the summary request runs long after it has been seen to start.
  test::place_model(home.path(), "tiny-proc", test::test_model("tiny-random.gguf"));
  {
    fs::create_directories(base_of(home) / "data");
    auto db = open_db(home);
    ASSERT_TRUE(db);
    run_sql(*db, R"sql(
      INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded,
                          catalog_updated_at)
        VALUES ('tiny-proc', 'tiny-proc', 'huggingface', 'test/tiny-proc', 'v1.0', 1, '["chat"]', 1, 't');
      INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', 'tiny-proc', 't');
      UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';)sql");
  }
  const fs::path pdf = sources / "report.pdf";
  fs::copy_file(kFixtures / "report_7_pages.pdf", pdf);
  std::string id;
  {
    BridgeProcess p(home.path());
    ASSERT_TRUE(p.ready()) << p.output();
    ASSERT_TRUE(engine_running_under(home)) << p.output();
    ASSERT_EQ(p.invoke("create_folder", {{"request", {{"name", "Kept"}}}})["ok"], true);
    auto events = p.events();
    ASSERT_TRUE(events->wait_subscribed(10s));
    json queued = p.invoke("import_documents_batch", {{"request", {{"source_paths", {pdf.string()}}}}});
    ASSERT_EQ(queued["value"]["queued"], 1) << dump_json(queued);
    // The import's five events, the analysis announced, then its first request.
    auto got = events->wait_for(8, 60s);
    ASSERT_GE(got.size(), 8u) << p.output();
    ASSERT_EQ(got[7]["payload"]["stage"], "Generating document summary") << dump_json(got[7]);
    p.signal(SIGKILL);
    EXPECT_TRUE(p.wait_exit(30s));
    id = got[0]["payload"]["document_id"];
  }
  // The server ends with the program.
  EXPECT_TRUE(test::wait_until("the server to end", 30s, [&] { return !engine_running_under(home); }, 10ms));
  {
    auto db = open_db(home);
    ASSERT_TRUE(db);
    ASSERT_EQ(text_of(*db, "SELECT status FROM insights WHERE document_id = '" + id + "'"), "generating")
        << "the analysis ended before the kill";
  }
  BridgeProcess again(home.path());
  ASSERT_TRUE(again.ready()) << again.output();
  json doc = again.invoke("get_document", {{"id", id}});
  ASSERT_EQ(doc["ok"], true) << dump_json(doc);
  EXPECT_EQ(doc["value"]["status"], "ready");
  EXPECT_EQ(doc["value"]["filename"], "report.pdf");
  EXPECT_EQ(again.invoke("get_folders")["value"][0]["name"], "Kept");
  close_bridge(again);
  EXPECT_NE(again.output().find("1 document analyses were interrupted; marked as failed"), std::string::npos)
      << again.output();
  EXPECT_FALSE(engine_running_under(home));
  auto db = open_db(home);
  ASSERT_TRUE(db);
  EXPECT_EQ(text_of(*db, "SELECT status FROM insights WHERE document_id = '" + id + "'"), "failed");
  EXPECT_EQ(text_of(*db, "SELECT CAST(length(extracted_text) > 0 AS TEXT) FROM documents WHERE id = '" + id + "'"),
            "1");
}
