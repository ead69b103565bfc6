/*
 * Prepares what engine tests need: settings and states, models linked into a home, model rows,
 * process lookups through /proc, and guards that make paths resist deletion or opening. Models and
 * the state come first; make_engine_state opens no database, so the row writers throw until the
 * caller has opened one. The two guards undo their change when destroyed, and the process lookups
 * share one scan.
 */
#include "support/lifecycle_helpers.h"

#include "support/engine_helpers.h"

#include "support/time_limits.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qm::test {
namespace fs = std::filesystem;

EngineSettings test_engine_settings() {
  EngineSettings s;
  s.main_port = free_port();
  // Each engine needs a port of its own, so the second is drawn again while it equals the first.
  do {
    s.dedicated_embeddings_port = free_port();
  } while (s.dedicated_embeddings_port == s.main_port);
  // This replaces all timings at once, so the longer start deadline has to be set after it.
  s.timings = fast_timings();
  // The real server loads the tiny models in well under a second; a slow
  // shared machine gets room all the same.
  s.timings.start_deadline = scaled(std::chrono::seconds(30));
  // Four probes with 250 ms pauses spend about one second at most on waiting between them.
  s.embeddings_probe_attempts = 4;
  s.embeddings_probe_interval = std::chrono::milliseconds(250);
  s.shutdown_lock_wait = std::chrono::milliseconds(300);
  s.shutdown_grace = std::chrono::milliseconds(300);
  return s;
}

fs::path models_dir_of(const fs::path& home) {
  fs::path dir = home / "Quillmere" / "models";
  fs::create_directories(dir);
  return dir;
}

void place_default_model(const fs::path& home, const fs::path& source) {
  // Creating the link throws if the name is already there, so this works once per home. Pass an
  // absolute source: a relative one would be resolved from the models folder, not from the working
  // directory.
  fs::create_symlink(source, models_dir_of(home) / DEFAULT_MODEL_FILE);
}

void place_model(const fs::path& home, const std::string& id, const fs::path& source, const std::string& file_name) {
  fs::path dir = models_dir_of(home) / id;
  fs::create_directories(dir);
  // The same link rules apply as for the default model. Another file name under the same id joins
  // the existing folder.
  fs::create_symlink(source, dir / file_name);
}

testmodels::ModelSpec analysis_model_recipe(std::string name, std::string analysis, std::string entities) {
  testmodels::ModelSpec recipe;
  recipe.vocab = testmodels::default_vocab_path();
  recipe.name = std::move(name);
  recipe.scripted = true;
  // Each pair holds a phrase to look for in the prompt and the reply it brings.
  recipe.replies = {{"document analysis expert", std::move(analysis)},
                    {"Named Entity Recognition expert", std::move(entities)}};
  return recipe;
}

fs::path write_test_model(const testmodels::ModelSpec& recipe, const fs::path& out) {
  auto written = testmodels::write_model(recipe, out);
  // The path is returned even after a failed write, so the caller may go on with a missing file.
  // The error is read only on failure, when there is one.
  EXPECT_TRUE(written) << (written ? "" : written.error());
  return out;
}

std::string processing_model_sql(const std::string& id) {
  // The id is pasted into the SQL text, so it must not contain a single quote; "tiny" gives the
  // repo_id 'test/tiny'. The result is three statements, to be run as a batch, as
  // execute_in_database does. The UPDATE changes a settings row only if it already exists.
  return fmt::format(
      "INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
      "catalog_updated_at) VALUES ('{0}', '{0}', 'huggingface', 'test/{0}', 'v1.0', 1, '[\"chat\"]', 1, "
      "'2026-01-01T00:00:00Z');"
      "INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', '{0}', "
      "'2026-01-01T00:00:00Z');"
      "UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';",
      id);
}

std::unique_ptr<AppState> make_engine_state(const fs::path& home, const fs::path& server,
                                            const EngineSettings& settings) {
  auto paths = AppPaths::create(PathsEnvironment{home, std::nullopt});
  if (!paths) throw std::runtime_error("paths: " + paths.error().display());
  // The server path must be set before the paths are moved into the state on the next line.
  paths->llama_server_path = server;
  auto state = AppState::create(std::move(*paths), settings);
  if (!state) throw std::runtime_error("state: " + state.error());
  return std::move(*state);
}

namespace {
// The slot and the connection lock are held until the statement has finished. A missing database,
// a failed lock and a failed statement all throw.
void execute(const AppState& state, const std::string& sql, const std::vector<db::Value>& params) {
  auto slot = state.db->read();
  if (!*slot) throw std::runtime_error("no database");
  auto conn = (*slot)->lock();
  if (!conn) throw std::runtime_error(conn.error().display());
  if (auto r = (*conn)->execute(sql, params); !r) throw std::runtime_error(r.error().display());
}
}  // namespace

void insert_model_row(const AppState& state, const std::string& id, bool downloaded) {
  // ?1 is used three times, so one bound id fills several columns: "m1" gives the name "m1" and
  // the repo_id "test/m1".
  execute(state,
          "INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
          "catalog_updated_at) VALUES (?1, ?1, 'huggingface', 'test/' || ?1, 'v1.0', 1, '[\"chat\"]', ?2, "
          "'2026-01-01T00:00:00Z')",
          {id, int64_t{downloaded ? 1 : 0}});
}

void assign_model(const AppState& state, const std::string& task, const std::optional<std::string>& id) {
  // A second call for the same task replaces only the model in the existing row. Clearing an
  // assignment keeps the row and stores NULL.
  execute(state,
          "INSERT INTO model_assignments (task, model_id, updated_at) VALUES (?1, ?2, '2026-01-01T00:00:00Z') "
          "ON CONFLICT(task) DO UPDATE SET model_id = excluded.model_id",
          {task, id ? db::Value(*id) : db::Value(nullptr)});
}

bool process_ended(pid_t pid) {
  // The zeroed info matters: with WNOHANG, waitid also returns 0 for a child that is still running
  // and leaves si_pid at 0, which then differs from pid. WNOWAIT leaves an ended child for its
  // owner to reap.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
  // Reached when waitid fails, as for a pid that is not our child. Signal 0 delivers nothing and
  // only probes the pid.
  return ::kill(pid, 0) != 0;
}

namespace {
bool set_immutable(const fs::path& path, bool on) {
  // Reading is still allowed on an immutable file, so the same open serves to set the flag and to
  // clear it. O_NOFOLLOW refuses a symlink as the last path component.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes and the others are
  // written back as they were.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}
}  // namespace

// Deleting an entry needs write access to its folder, so changing the folder alone is enough. Only
// direct entries are covered; the contents of a subfolder can still go.
Undeletable::Undeletable(fs::path dir) : dir_(std::move(dir)) {
  if (::geteuid() == 0) {
    immutable_ = true;
    active_ = set_immutable(dir_, true);
  } else {
    active_ = ::chmod(dir_.c_str(), 0555) == 0;
  }
}

// Must run before the enclosing TempDir is destroyed, since that restores permissions but does not
// clear the immutable flag. The mode becomes 0755 whatever it was before.
Undeletable::~Undeletable() {
  if (!active_) return;
  if (immutable_) set_immutable(dir_, false);
  else ::chmod(dir_.c_str(), 0755);
}

// The two ways differ for readers: an immutable file can still be read by root, while mode 0 stops
// reading as well as writing.
Unopenable::Unopenable(fs::path file) : file_(std::move(file)) {
  if (::geteuid() == 0) {
    immutable_ = true;
    active_ = set_immutable(file_, true);
  } else {
    active_ = ::chmod(file_.c_str(), 0) == 0;
  }
}

// Does nothing if the constructor's change failed. Otherwise the file ends with mode 0600, not its
// earlier mode.
Unopenable::~Unopenable() {
  if (!active_) return;
  if (immutable_) set_immutable(file_, false);
  else ::chmod(file_.c_str(), 0600);
}

std::string log_line(std::string_view level, std::string_view target, std::string_view message) {
  return fmt::format("{:>5} {}: {}\n", level, target, message);
}

testing::AssertionResult appear_in_order(const std::string& text, const std::vector<std::string>& needles) {
  size_t from = 0;
  for (const std::string& n : needles) {
    size_t at = text.find(n, from);
    if (at == std::string::npos) {
      // A second search from the start tells the two failures apart: in "a b", the needles "b",
      // "a" report "out of order: a", while "c" is reported as missing.
      bool elsewhere = text.find(n) != std::string::npos;
      return testing::AssertionFailure() << (elsewhere ? "out of order: " : "missing: ") << n << "\nin:\n" << text;
    }
    // Continuing after the match means needles cannot overlap, and the same needle given twice
    // must occur twice.
    from = at + n.size();
  }
  return testing::AssertionSuccess();
}

std::vector<pid_t> processes_naming(const std::string& needle, std::string_view program) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only all-digit names in /proc are processes; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended since the listing reads as an empty string, which matches no non-empty
    // needle.
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(program) != std::string::npos && cmd.find(needle) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::vector<pid_t> engines_naming(const std::string& needle) { return processes_naming(needle, "llama-server"); }

std::vector<pid_t> engines_on(uint16_t port) {
  // Arguments in cmdline are separated by NUL bytes. The closing NUL keeps port 808 from matching
  // 8080.
  return processes_naming(std::string("--port") + '\0' + std::to_string(port) + '\0', "llama-server");
}

}  // namespace qm::test
