// set_model_for_task, get_model_assignments and reset_to_factory through the
// dispatcher: validations, stored rows, the engines following a change and
// the reset's two replies.

#include "commands/registry.h"
#include "support/engine_helpers.h"
#include "support/headless_shell.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

// Runs commands through the dispatcher against a real state in its own folder. app holds plain
// pointers to shell and state, so an instance has to stay where it was built. home is declared
// first and therefore removed last, after the state that uses it.
struct CommandApp {
  TempDir home;
  std::unique_ptr<AppState> state;
  RecordingShell shell;
  App app;

  CommandApp(const fs::path& server, bool with_database, EngineSettings settings = fast_settings()) {
    state = make_engine_state(home.path(), server, settings);
    if (with_database) {
      EXPECT_TRUE(state->init_database(state->config.database_passphrase));
    }
    app = App{&shell, state.get()};
  }

  // One probe and no pause, for tests whose server path does not exist and whose embeddings engine
  // can never answer. The test with a real server passes the ordinary settings instead.
  static EngineSettings fast_settings() {
    EngineSettings s = test_engine_settings();
    s.embeddings_probe_attempts = 1;
    s.embeddings_probe_interval = std::chrono::milliseconds(0);
    return s;
  }

  // The answer may arrive after the handler returns, so pending has to live until the wait is
  // over. A command that is unknown or does not answer in time fails the test, and the caller then
  // gets an empty Answer.
  Answer call(const std::string& cmd, const json& args = json::object()) {
    PendingAnswer pending;
    Invocation inv = pending.make(cmd, args);
    EXPECT_TRUE(invoke_handler(app, inv)) << cmd;
    auto answer = pending.wait(120);
    EXPECT_TRUE(answer) << cmd;
    return answer.value_or(Answer{});
  }

  // The stored rows as "task=model" (model "NULL" when none), in task order.
  std::vector<std::string> rows() {
    // Reads the table directly, so the checks do not lean on get_model_assignments. A failing step
    // ends the loop like the last row does and shows up as a shorter list.
    std::vector<std::string> out;
    auto slot = state->db->read();
    auto conn = (*slot)->lock();
    auto st = (*conn)->prepare("SELECT task, model_id FROM model_assignments ORDER BY task");
    while (st && st->step().value_or(false)) {
      auto model = st->opt_text(1).value_or(std::nullopt);
      out.push_back(st->text(0).value_or("?") + "=" + model.value_or("NULL"));
    }
    return out;
  }
};

// Key order matters, code before message, because replies are compared as dumped text.
json error(const char* code, const std::string& message) {
  json e = json::object();
  e["code"] = code;
  e["message"] = message;
  return e;
}

}  // namespace

TEST(SetModelForTask, ValidatesAndStores) {
  CommandApp t(fs::path("/nonexistent/llama-server"), true);
  insert_model_row(*t.state, "ready");
  // The false marks this model as not downloaded, which gives a model that is known and still
  // refused.
  insert_model_row(*t.state, "remote", false);

  struct Case {
    json args;
    bool ok;
    json answer;
    std::vector<std::string> rows;
    const char* log;
  };
  // The cases share one database and run in order, so each rows list includes what earlier ones
  // stored: chat=NULL from the fourth is still there in the fifth. A refused call leaves the table
  // as it was. Leaving modelId out and sending null both store NULL. A null log means that line is
  // not checked.
  const std::vector<Case> cases = {
      {{{"task", "Processing"}, {"modelId", "ready"}}, false, error("VALIDATION_ERROR", "Invalid task: Processing"),
       {}, "Setting model for task Processing: Some(\"ready\")"},
      {{{"task", "processing"}, {"modelId", "ghost"}}, false, error("DOC_NOT_FOUND", "Model not found: ghost"), {},
       "Setting model for task processing: Some(\"ghost\")"},
      {{{"task", "processing"}, {"modelId", "remote"}}, false,
       error("VALIDATION_ERROR", "Model remote is not downloaded"), {}, nullptr},
      {{{"task", "chat"}}, true, nullptr, {"chat=NULL"}, "Setting model for task chat: None"},
      {{{"task", "embeddings"}, {"modelId", "ready"}}, true, nullptr, {"chat=NULL", "embeddings=ready"}, nullptr},
      {{{"task", "chat"}, {"modelId", "ready"}}, true, nullptr, {"chat=ready", "embeddings=ready"}, nullptr},
      {{{"task", "embeddings"}, {"modelId", nullptr}}, true, nullptr, {"chat=ready", "embeddings=NULL"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Opened for one call only, so the searches below cannot match lines from an earlier case.
    LogCapture log;
    Answer a = t.call("set_model_for_task", c.args);
    std::string text = log.finish();
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.value.dump(), c.answer.dump());
    EXPECT_EQ(t.rows(), c.rows);
    if (c.log) {
      EXPECT_TRUE(appear_in_order(text, {log_line("INFO", "quillmere_desktop_lib::commands::models", c.log)}));
    }
    // Only a stored change applies the assignments.
    EXPECT_EQ(text.find("No processing model assigned") != std::string::npos, c.ok) << text;
  }

  Answer got = t.call("get_model_assignments");
  EXPECT_TRUE(got.ok);
  // processing has no row and embeddings has a row holding NULL, yet both read as null.
  EXPECT_EQ(got.value.dump(), R"({"processing":null,"chat":"ready","embeddings":null})");
}

TEST(SetModelForTask, WithoutDatabase) {
  CommandApp t(fs::path("/nonexistent/llama-server"), false);
  const json missing = error("INTERNAL_ERROR", "Database not initialized");
  Answer set = t.call("set_model_for_task", {{"task", "chat"}});
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.value.dump(), missing.dump());
  Answer get = t.call("get_model_assignments");
  EXPECT_FALSE(get.ok);
  EXPECT_EQ(get.value.dump(), missing.dump());
}

TEST(GetModelAssignments, EmptyTable) {
  CommandApp t(fs::path("/nonexistent/llama-server"), true);
  Answer a = t.call("get_model_assignments");
  EXPECT_TRUE(a.ok);
  // The three tasks are named even when nothing is stored.
  EXPECT_EQ(a.value.dump(), R"({"processing":null,"chat":null,"embeddings":null})");
}

// The engines follow a change at once, and every change, even of the chat
// model, starts the assigned processing engine again.
TEST(SetModelForTask, EngineFollowsTheChange) {
  CommandApp t(llama_server_binary(), true, test_engine_settings());
  // The file must lie where the engine will look for it, tiny-proc/model.gguf under the models
  // folder, which is the path checked below.
  place_model(t.home.path(), "tiny-proc", test_model("tiny-scripted.gguf"));
  insert_model_row(*t.state, "tiny-proc");

  Answer a = t.call("set_model_for_task", {{"task", "processing"}, {"modelId", "tiny-proc"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value.dump(), "null");
  pid_t first;
  {
    // The read guard ends with this block, before the next command replaces the engine behind it.
    // The pid is kept to recognise the old process later.
    auto engine = t.state->ai_engine->read();
    ASSERT_TRUE(engine->running);
    EXPECT_EQ(engine->model_path, models_dir_of(t.home.path()) / "tiny-proc" / "model.gguf");
    first = engine->process->pid();
  }
  // Assigning the processing model alone also brings up the embeddings service.
  ASSERT_TRUE(*t.state->embeddings_service->read());

  EXPECT_TRUE(t.call("set_model_for_task", {{"task", "chat"}, {"modelId", "tiny-proc"}}).ok);
  // The old server must really be gone, not left running beside its successor; the different pid
  // below shows that a new one took its place.
  EXPECT_TRUE(process_ended(first));
  {
    auto engine = t.state->ai_engine->read();
    EXPECT_TRUE(engine->running);
    EXPECT_NE(engine->process->pid(), first);
  }
  t.state->shutdown_engines();
}

TEST(ResetToFactory, Replies) {
  CommandApp t(fs::path("/nonexistent/llama-server"), true);
  write_file(t.state->paths.documents_dir / "doc.pdf", "%PDF");
  {
    LogCapture log;
    Answer a = t.call("reset_to_factory");
    std::string text = log.finish();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value.dump(), R"({"success":true,"message":"Factory reset complete. Please restart the application."})");
    EXPECT_TRUE(appear_in_order(text, {log_line("WARN", "quillmere_desktop_lib::commands::settings",
                                                "Factory reset requested")}));
    // The folder itself survives the reset: is_empty would throw on a missing path.
    EXPECT_TRUE(fs::is_empty(t.state->paths.documents_dir));
  }

  const fs::path locked = t.state->paths.documents_dir / "locked";
  fs::create_directories(locked);
  write_file(locked / "doc.pdf", "%PDF");
  // Makes the second reset fail on a real file. Where the host cannot do that, the rest is
  // skipped, since the reset would succeed.
  Undeletable lock(locked);
  if (!lock.active()) GTEST_SKIP() << "cannot make a folder undeletable here";
  LogCapture log;
  Answer a = t.call("reset_to_factory");
  std::string text = log.finish();
  EXPECT_TRUE(a.ok);  // a failed reset is still a reply, never an error object
  ASSERT_TRUE(a.value.is_object());
  EXPECT_TRUE(a.value.dump().starts_with(R"({"success":false,"message":"Reset failed: )")) << a.value.dump();
  const std::string message = a.value["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("Reset failed: Internal error: Failed to delete documents: ")) << message;
  // The log carries the reply's reason without its prefix: a reply "Reset failed: Internal error:
  // X" is logged as "Factory reset failed: Internal error: X".
  EXPECT_TRUE(appear_in_order(
      text, {log_line("ERROR", "quillmere_desktop_lib::commands::settings",
                      "Factory reset failed: " + message.substr(std::string("Reset failed: ").size()))}));
  // The failed reset does not bring the database back, so commands now answer as they do in an app
  // that never opened one.
  Answer after = t.call("get_model_assignments");
  EXPECT_EQ(after.value.dump(), error("INTERNAL_ERROR", "Database not initialized").dump());
}
