// The application's life from outside, through the real quillmere-bridge
// process and the real llama-server: the first start, a wrong passphrase,
// assigned models, every way out, the factory reset and model assignment
// changes.

#include "app/config.h"
#include "db/database.h"
#include "support/bridge_process.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

using namespace qm;
using namespace qm::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The targets that log lines carry; every expected line below is built from one of them, so a
// renamed target in the program fails the order checks rather than passing unnoticed.
constexpr std::string_view kLib = "quillmere_desktop_lib";
constexpr std::string_view kState = "quillmere_desktop_lib::state";
constexpr std::string_view kEngine = "quillmere_desktop_lib::services::ai_engine";

// Shortens the commonest expectation, an INFO line of the state module.
std::string state_info(std::string_view m) { return log_line("INFO", kState, m); }

// A home for one bridge run, with chosen engine ports.
struct Home {
  TempDir dir;
  // Set before the constructor body runs, so the loop there can compare the second port with it.
  uint16_t main_port = free_port();
  uint16_t embed_port = 0;

  // Two separate requests for a free port may name the same one, since the first is not yet in
  // use. If both gave 40001, the loop would ask again until the embeddings port differs;
  // engines_on could not tell the two engines apart otherwise.
  Home() {
    do {
      embed_port = free_port();
    } while (embed_port == main_port);
  }
  // The program's data lies in a subfolder of the home it is given, while BridgeProcess itself
  // gets the home, dir.path().
  fs::path base() const { return dir / "Quillmere"; }
  fs::path database() const { return base() / "data" / "database.db"; }
  std::vector<std::string> args() const {
    return {"--main-engine-port", std::to_string(main_port), "--embeddings-port", std::to_string(embed_port)};
  }
  // Opens (creating and migrating) the database the way the program does and runs `sql` on it.
  void prepare_database(const std::string& sql) const {
    // The ASSERT macros return from this function only, so after a failure here the calling test
    // goes on with the failure recorded. Tests call this before they start the bridge, because the
    // rows have to be there when the program reads its assignments at start-up.
    fs::create_directories(database().parent_path());
    auto db = db::open_database(database(), DEFAULT_DATABASE_PASSPHRASE);
    ASSERT_TRUE(db) << db.error().display();
    auto conn = (*db)->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch(sql));
  }
  // Reads one integer over a connection of its own, also while the bridge is running. A database
  // that does not open or a query that fails gives -1, which no count or schema version expected
  // below can equal.
  int64_t query(const std::string& sql) const {
    auto db = db::open_database(database(), DEFAULT_DATABASE_PASSPHRASE);
    if (!db) return -1;
    auto conn = (*db)->lock();
    auto v = (*conn)->query_row(sql, {}, [](db::Statement& st) { return st.i64(0); });
    return v ? *v : -1;
  }
};

// The id also serves as the name and as the end of the repository id. It is pasted into the SQL
// unescaped, so it must not contain a single quote.
std::string model_row(const std::string& id, bool downloaded = true) {
  return "INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
         "catalog_updated_at) VALUES ('" +
         id + "', '" + id + "', 'huggingface', 'test/" + id + "', 'v1.0', 1, '[\"chat\"]', " +
         (downloaded ? "1" : "0") + ", '2026-01-01T00:00:00Z');";
}

// Binds a task, such as "processing" or "embeddings", to a model id. The result is one complete
// statement, so tests join it to model_row by plain concatenation.
std::string assignment(const std::string& task, const std::string& id) {
  return "INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('" + task + "', '" + id +
         "', '2026-01-01T00:00:00Z');";
}

// A /proc file of a process that may be ending as it is read: a failed read
// (ESRCH) is an empty text, not an exception.
std::string read_proc(const std::string& path) {
  // Reads to end of file instead of asking for the size first, because files under /proc report a
  // size of zero.
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A read that fails midway drops what was already collected, so a caller never parses half a
  // file.
  return n < 0 ? std::string() : out;
}

// Gone, or a zombie that no longer runs.
bool ended(pid_t pid) {
  // The line has the form "4242 (llama-server) Z 1 ...". The name in parentheses may itself hold
  // spaces or parentheses, so the state is looked up from the last ')': here that is at index 18
  // and the state letter at index 20.
  std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  // An empty text alone does not prove the end, as the read can fail for other reasons; the
  // process's folder must be gone too.
  if (stat.empty()) return !std::filesystem::exists("/proc/" + std::to_string(pid));
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

// False for a missing status (the wait ran out) and for a process killed by a signal. The SIGTERM
// and SIGINT cases therefore pass only if the program handles the signal and leaves by a normal
// exit with code 0.
bool exited_zero(std::optional<int> status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

// The envelope of a command that succeeded. Tests compare it with the whole reply, so an
// additional or missing field fails as much as a wrong value.
json ok(const json& value) { return json{{"ok", true}, {"value", value}}; }
// The envelope of a refused command: an error code together with the exact message text.
json failed(const char* code, const std::string& message) {
  return json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

// With no database and no assignment, the start has to create the database, fall back to the
// default model and let that one engine serve the embeddings too.
TEST(Lifecycle, FirstStartOnAnEmptyHome) {
  Home h;
  place_default_model(h.dir.path(), test_model("tiny-random.gguf"));
  BridgeProcess p(h.dir.path(), h.args());
  ASSERT_TRUE(p.ready()) << p.output();
  const std::string port = std::to_string(h.main_port);
  // The "Starting llama-server: " entry is only the beginning of a line, as the rest depends on
  // the run. The embeddings service is expected on the main port because no dedicated embeddings
  // model is assigned.
  EXPECT_TRUE(appear_in_order(
      p.output(), {log_line("INFO", kLib, "Database initialized successfully"),
                   state_info("No processing model assigned - attempting to start with default model"),
                   " INFO " + std::string(kEngine) + ": Starting llama-server: ",
                   state_info("AI engine started successfully (vision: disabled)"),
                   state_info("Embeddings service initialized successfully on port " + port + " after 1 attempt(s)"),
                   log_line("INFO", kLib, "Application setup complete")}));
  // The number of the newest schema migration; it has to be raised here, and in the reset test,
  // when a migration is added.
  EXPECT_EQ(h.query("SELECT MAX(version) FROM schema_migrations"), 10);
  // The process ids are taken while the engine runs, since after the exit there is nothing left on
  // the port to find them by.
  auto engines = engines_on(h.main_port);
  ASSERT_EQ(engines.size(), 1u);
  json status = p.invoke("get_ai_status");
  EXPECT_EQ(status["value"]["data"]["status"]["running"], true) << status.dump();
  // The status reports the default model's name although the weights placed there are those of the
  // tiny random model.
  EXPECT_EQ(status["value"]["data"]["status"]["modelName"], "qwen2.5-vl-7b-instruct-q4_k_m") << status.dump();

  EXPECT_EQ(p.post("/close", "").status, 200);
  EXPECT_TRUE(exited_zero(p.wait_exit(30s)));
  // The bridge's exit alone would not show this: a child process can outlive its parent.
  EXPECT_TRUE(ended(engines[0]));
}

// The default model is in place, so an engine could start; that none does is due to the database
// alone.
TEST(Lifecycle, WrongPassphraseStartsNoEngine) {
  Home h;
  place_default_model(h.dir.path(), test_model("tiny-random.gguf"));
  // Creates the database under the default passphrase; the statement itself changes nothing.
  // Without this step there would be no existing database for the configured passphrase to fail
  // on.
  h.prepare_database("SELECT 1;");
  write_file(h.dir / "xdg" / "quillmere" / "config.json", R"({"database_passphrase": "not the passphrase"})");
  // The variable leads the program to the config.json just written, which lies in the quillmere
  // subfolder of that folder.
  BridgeProcess p(h.dir.path(), h.args(), {{"XDG_CONFIG_HOME", (h.dir / "xdg").string()}});
  // A database that cannot be opened does not stop the start: the bridge still becomes ready and
  // answers commands.
  ASSERT_TRUE(p.ready()) << p.output();
  std::string out = p.output();
  EXPECT_TRUE(appear_in_order(
      out, {log_line("ERROR", kLib, "Failed to initialize database: Encryption error: Invalid passphrase or corrupted database"),
            log_line("INFO", kLib, "Application setup complete")}));
  // Neither start-up message for choosing a model without an assignment may appear, which shows
  // that model selection was not reached, beyond no engine being found on the port.
  EXPECT_EQ(out.find("No processing model assigned"), std::string::npos) << out;
  EXPECT_EQ(out.find("Attempting fallback initialization"), std::string::npos) << out;
  EXPECT_TRUE(engines_on(h.main_port).empty());
  EXPECT_EQ(p.invoke("get_model_assignments"), failed("INTERNAL_ERROR", "Database not initialized"));
}

// An assigned processing model and a dedicated embeddings model each run an
// engine; every way out stops both, the embeddings engine first.
TEST(Lifecycle, AssignedEnginesStopOnEveryWayOut) {
  struct Way {
    const char* name;
    // Only asks the process to leave; waiting for the end and checking it is the same for every
    // way and follows in the loop.
    std::function<void(BridgeProcess&)> leave;
  };
  const std::vector<Way> ways = {
      {"POST /close", [](BridgeProcess& p) { EXPECT_EQ(p.post("/close", "").status, 200); }},
      {"SIGTERM", [](BridgeProcess& p) { p.signal(SIGTERM); }},
      {"SIGINT", [](BridgeProcess& p) { p.signal(SIGINT); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Each way gets a new home with its own ports and database, so nothing from the previous run
    // can affect it.
    Home h;
    place_model(h.dir.path(), "tiny-proc", test_model("tiny-scripted.gguf"));
    place_model(h.dir.path(), "nomic-embed-text-v1.5", test_model("tiny-random.gguf"));
    h.prepare_database(model_row("tiny-proc") + model_row("nomic-embed-text-v1.5") +
                       assignment("processing", "tiny-proc") + assignment("embeddings", "nomic-embed-text-v1.5"));
    BridgeProcess p(h.dir.path(), h.args());
    ASSERT_TRUE(p.ready()) << p.output();
    const std::string embed = std::to_string(h.embed_port);
    // The embeddings service must come up on the dedicated port, not the main one, and both
    // engines must be up before set-up is reported complete.
    EXPECT_TRUE(appear_in_order(
        p.output(), {state_info("AI engine started successfully with tiny-proc (vision: disabled)"),
                     state_info("Dedicated embeddings engine started on port " + embed),
                     state_info("Embeddings service initialized successfully on port " + embed + " after 1 attempt(s)"),
                     log_line("INFO", kLib, "Application setup complete")}));
    auto main_engines = engines_on(h.main_port);
    auto embed_engines = engines_on(h.embed_port);
    ASSERT_EQ(main_engines.size(), 1u);
    ASSERT_EQ(embed_engines.size(), 1u);

    way.leave(p);
    // Both engines are gone before the process ends.
    auto status = p.wait_exit(30s);
    EXPECT_TRUE(exited_zero(status));
    // Whether each engine ends within its grace or is killed after it depends on
    // how busy the machine is; what holds on every way out is the order.
    std::string out = p.output();
    // Rewrites each "force stopped" line as "stopped gracefully", so one expected sequence covers
    // both endings. The loop ends because the replacement does not contain the text searched for,
    // leaving one occurrence fewer each round.
    for (std::string forced = log_line("INFO", kEngine, "AI engine force stopped");
         out.find(forced) != std::string::npos;)
      out.replace(out.find(forced), forced.size(), log_line("INFO", kEngine, "AI engine stopped gracefully"));
    // The first "stopped gracefully" has to come before "Stopping AI engine", which proves that
    // the embeddings engine is down before the main one is asked to stop. The second belongs to
    // the main engine.
    EXPECT_TRUE(appear_in_order(out, {state_info("Shutting down dedicated embeddings engine to free RAM"),
                                      log_line("INFO", kEngine, "AI engine stopped gracefully"),
                                      log_line("INFO", kEngine, "Stopping AI engine"),
                                      log_line("INFO", kEngine, "AI engine stopped gracefully")}));
    EXPECT_TRUE(ended(main_engines[0]));
    EXPECT_TRUE(ended(embed_engines[0]));
  }
}

// The rows are the same as in the test before; only the embeddings model's file differs, so the
// fallback is caused by the engine failing to load it.
TEST(Lifecycle, FailingDedicatedEngineFallsBackToTheMainEngine) {
  Home h;
  place_model(h.dir.path(), "tiny-proc", test_model("tiny-scripted.gguf"));
  fs::create_directories(models_dir_of(h.dir.path()) / "nomic-embed-text-v1.5");
  // llama-server exits with status 1 on a file that is not a model, and that status is part of the
  // warning expected below.
  write_file(models_dir_of(h.dir.path()) / "nomic-embed-text-v1.5" / "broken.gguf", "not a model");
  h.prepare_database(model_row("tiny-proc") + model_row("nomic-embed-text-v1.5") +
                     assignment("processing", "tiny-proc") + assignment("embeddings", "nomic-embed-text-v1.5"));
  BridgeProcess p(h.dir.path(), h.args());
  ASSERT_TRUE(p.ready()) << p.output();
  const std::string main = std::to_string(h.main_port);
  EXPECT_TRUE(appear_in_order(
      p.output(),
      {log_line("WARN", kState,
                "Failed to start dedicated embeddings engine: AI engine error: llama-server exited during start-up (exit "
                "status 1); the model file may be unusable. Falling back to main engine."),
       state_info("Initializing embeddings service on port " + main + " (expected_dim: 768)"),
       state_info("Embeddings service initialized successfully on port " + main + " after 1 attempt(s)")}));
  // The failed engine leaves nothing on its port, and the main engine serves both purposes without
  // a second one being started beside it.
  EXPECT_TRUE(engines_on(h.embed_port).empty());
  EXPECT_EQ(engines_on(h.main_port).size(), 1u);
}

TEST(Lifecycle, ResetToFactory) {
  Home h;
  place_default_model(h.dir.path(), test_model("tiny-random.gguf"));
  place_model(h.dir.path(), "tiny-proc", test_model("tiny-scripted.gguf"));
  h.prepare_database(model_row("tiny-proc") + assignment("processing", "tiny-proc") +
                     "UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';");
  // One file in each folder that the reset empties; without them the emptiness checks below would
  // pass even if nothing were deleted.
  write_file(h.base() / "data" / "documents" / "doc.pdf", "%PDF");
  write_file(h.base() / "cache" / "thumbnails" / "doc.jpg", "jpg");
  write_file(h.base() / "data" / "search_index" / "index", "i");
  BridgeProcess p(h.dir.path(), h.args());
  ASSERT_TRUE(p.ready()) << p.output();

  EXPECT_EQ(p.invoke("reset_to_factory"),
            ok({{"success", true}, {"message", "Factory reset complete. Please restart the application."}}));
  // The data is deleted before the default model is tried, so that start already sees the new
  // database, which has no assignment.
  EXPECT_TRUE(appear_in_order(
      p.output(), {log_line("WARN", "quillmere_desktop_lib::commands::settings", "Factory reset requested"),
                   log_line("WARN", kState, "Resetting to factory settings - ALL DATA WILL BE DELETED"),
                   state_info("Deleted database file"), state_info("Deleted all stored documents"),
                   state_info("Deleted all thumbnails"), state_info("Deleted search index"),
                   state_info("No processing model assigned - attempting to start with default model"),
                   state_info("Factory reset complete")}));
  // The folders themselves must still exist, only without content.
  for (const char* dir : {"data/documents", "cache/thumbnails", "data/search_index"}) {
    EXPECT_TRUE(fs::is_directory(h.base() / dir) && fs::is_empty(h.base() / dir)) << dir;
  }
  // Model files survive the reset while their rows in the database do not, as the count of zero
  // below shows.
  EXPECT_TRUE(fs::exists(models_dir_of(h.dir.path()) / "tiny-proc" / "model.gguf"));
  EXPECT_EQ(h.query("SELECT MAX(version) FROM schema_migrations"), 10);
  EXPECT_EQ(h.query("SELECT COUNT(*) FROM models"), 0);
  EXPECT_EQ(p.invoke("get_model_assignments"), ok({{"processing", nullptr}, {"chat", nullptr}, {"embeddings", nullptr}}));
  EXPECT_EQ(p.invoke("get_privacy_stats"),
            ok({{"bytes_sent", 0}, {"bytes_received", 0}, {"connections_today", 0}, {"documents_processed", 0},
                {"ai_queries", 0}}));
  // The main engine runs again: the record in place, which is still the one
  // of the model assigned before the reset.
  json status = p.invoke("get_ai_status");
  EXPECT_EQ(status["value"]["data"]["status"]["running"], true) << status.dump();

  // A documents folder that cannot be emptied.
  const fs::path locked = h.base() / "data" / "documents" / "locked";
  // The second reset runs in the same process, after the first succeeded, and has to fail at the
  // documents folder.
  fs::create_directories(locked);
  write_file(locked / "doc.pdf", "%PDF");
  Undeletable lock(locked);
  if (!lock.active()) GTEST_SKIP() << "cannot make a folder undeletable here";
  // The command itself is answered with ok true; the failure stands inside the value as success
  // false and a message. A caller that looks only at "ok" would miss it.
  json reply = p.invoke("reset_to_factory");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["value"]["success"], false) << reply.dump();
  EXPECT_TRUE(reply["value"]["message"].get<std::string>().starts_with(
      "Reset failed: Internal error: Failed to delete documents: "))
      << reply.dump();
  // The database file is deleted before the documents, as the log order above shows, so a reset
  // that stops at the documents leaves the program without an open database.
  EXPECT_EQ(p.invoke("get_model_assignments"), failed("INTERNAL_ERROR", "Database not initialized"));
}

TEST(Lifecycle, SetModelForTaskValidatesAndRestartsTheEngine) {
  Home h;
  place_default_model(h.dir.path(), test_model("tiny-random.gguf"));
  place_model(h.dir.path(), "tiny-proc", test_model("tiny-scripted.gguf"));
  // Sets up the refusals: "remote" is known but not downloaded, and "ghost" has no row at all.
  h.prepare_database(model_row("tiny-proc") + model_row("remote", false));
  BridgeProcess p(h.dir.path(), h.args());
  ASSERT_TRUE(p.ready()) << p.output();

  // Task names are matched by case, so "Processing" is refused although "processing" is valid.
  EXPECT_EQ(p.invoke("set_model_for_task", {{"task", "Processing"}, {"modelId", "tiny-proc"}}),
            failed("VALIDATION_ERROR", "Invalid task: Processing"));
  EXPECT_EQ(p.invoke("set_model_for_task", {{"task", "processing"}, {"modelId", "ghost"}}),
            failed("DOC_NOT_FOUND", "Model not found: ghost"));
  EXPECT_EQ(p.invoke("set_model_for_task", {{"task", "processing"}, {"modelId", "remote"}}),
            failed("VALIDATION_ERROR", "Model remote is not downloaded"));
  // Taken after the three refusals, so it also shows that they left the default model's engine
  // running.
  auto before = engines_on(h.main_port);
  ASSERT_EQ(before.size(), 1u);

  EXPECT_EQ(p.invoke("set_model_for_task", {{"task", "processing"}, {"modelId", "tiny-proc"}}), ok(nullptr));
  // Checked without waiting: the old engine must already be gone when the command returns.
  EXPECT_TRUE(ended(before[0]));
  json status = p.invoke("get_ai_status");
  EXPECT_EQ(status["value"]["data"]["status"]["running"], true) << status.dump();
  // The name comes from the file, model.gguf, and not from the model id tiny-proc.
  EXPECT_EQ(status["value"]["data"]["status"]["modelName"], "model") << status.dump();
  EXPECT_EQ(p.invoke("get_model_assignments"),
            ok({{"processing", "tiny-proc"}, {"chat", nullptr}, {"embeddings", nullptr}}));
  EXPECT_TRUE(appear_in_order(
      p.output(), {log_line("INFO", "quillmere_desktop_lib::commands::models",
                            "Setting model for task processing: Some(\"tiny-proc\")"),
                   state_info("Applying processing model assignment: tiny-proc -> " +
                              (models_dir_of(h.dir.path()) / "tiny-proc" / "model.gguf").string()),
                   state_info("AI engine started successfully with tiny-proc (vision: disabled)")}));
}
