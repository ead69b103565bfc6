// The dispatcher and the command wrappers: name matching, argument reading in
// parameter order, the shell's rejection texts, and the few bodies that are
// final already.

#include "commands/registry.h"
#include "dispatch/args.h"
#include "dispatch/wrapper.h"
#include "platform/runtime.h"
#include "support/engine_helpers.h"
#include "support/headless_shell.h"
#include "support/replies.h"
#include "support/temp_dir.h"
#include "support/time_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>

using namespace qm;
using test::PendingAnswer;
using test::TempDir;

namespace {

// Each test builds its own instance, so nothing a test leaves in the state reaches the next one.
// Members are destroyed in reverse order, which means `app` goes first and `home` last: the state
// is gone before its directory is. `app` points at the `shell` and `state` beside it, so an
// instance must stay where it was built; a copied or moved one would carry pointers into the old
// object.
struct TestApp {
  TempDir home;
  std::unique_ptr<AppState> state;
  test::RecordingShell shell;
  App app;

  // The checks are EXPECT because a fatal ASSERT expands to a plain `return`, which GoogleTest
  // does not support in constructors.
  TestApp() {
    PathsEnvironment env;
    env.home = home.path();
    auto paths = AppPaths::create(env);
    EXPECT_TRUE(paths.has_value());
    auto s = AppState::create(std::move(*paths));
    EXPECT_TRUE(s.has_value());
    state = std::move(*s);
    // `app` takes raw pointers only; ownership stays with the fixture's own members.
    app.shell = &shell;
    app.state = state.get();
  }

  // Sends `args_text` as the page would (none: a raw byte payload) and waits for the answer.
  std::optional<test::Answer> call(const std::string& cmd, std::optional<std::string> args_text) {
    std::optional<json> args;
    if (args_text) {
      // Read with the dispatcher's own parser because it keeps repeated members. The
      // duplicate-field rows of the argument table depend on that: a parser that folds repeats
      // into one would hide them from the wrapper.
      args = parse_call_json(*args_text);
      EXPECT_TRUE(args.has_value()) << *args_text;
    }
    // Declared ahead of the Invocation so that it is destroyed after it, also on the early return
    // below, where the Invocation ends without having been answered.
    PendingAnswer pending;
    Invocation inv = pending.make(cmd, std::move(args));
    // A false return means no command has that name and no reply will come through `pending`. The
    // helper then builds the rejection itself, as a failed answer holding a plain string.
    if (!invoke_handler(app, inv)) return test::Answer{false, json(command_not_found_text(cmd))};
    return pending.wait();
  }
};

// Commands fail in two shapes: a refused argument gives a plain string, a body that ran gives an
// object with `code` and `message`. Getting one of these objects back therefore proves that the
// arguments were read and the body was reached, even though the call counts as failed.
const json kNotImplemented = json::parse(R"({"code":"INTERNAL_ERROR","message":"Not implemented yet"})");
// What the library commands answer once their body runs in a state without a database.
const json kNoDatabase = json::parse(R"({"code":"INTERNAL_ERROR","message":"Database not initialized"})");
// The same for the settings and terms commands.
const json kNoDatabaseError = json::parse(R"({"code":"DATABASE_ERROR","message":"Database not initialized"})");

}  // namespace

TEST(Dispatcher, RegistersEveryCommandByItsExactName) {
  std::vector<std::string> expected = {
      "import_document", "import_documents_batch", "get_documents", "get_document", "delete_document",
      "move_document", "reprocess_document", "get_folders", "create_folder", "rename_folder", "delete_folder",
      "move_folder", "get_folder_path", "search", "search_suggestions", "chat_document", "get_chat_sessions",
      "get_chat_messages", "delete_chat_session", "get_privacy_stats", "get_network_log", "export_privacy_report",
      "get_settings", "update_settings", "check_for_updates", "download_update", "install_update", "get_app_info",
      "get_ai_status", "get_document_insights", "generate_document_insights", "skip_document_insights",
      "start_ai_engine", "stop_ai_engine", "get_document_entities", "get_related_documents", "get_entity_network",
      "get_entity_stats", "reset_to_factory", "get_tos_status", "get_tos_content", "accept_tos",
      "get_model_catalog", "refresh_model_catalog", "download_model", "pause_download", "cancel_download",
      "delete_model", "get_downloaded_models", "get_model_status", "verify_model", "get_model_assignments",
      "set_model_for_task", "check_model_readiness"};
  // names() has to come back in the same order, plain byte order. There `_` sorts before the
  // lower-case letters, so "get_document_insights" stands ahead of "get_documents". The comparison
  // is of whole lists: a command added, dropped or registered twice fails here until the list
  // above agrees.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(command_table().names(), expected);
}

TEST(Dispatcher, NamesMatchExactly) {
  TestApp t;
  // Near misses of real names: other case, a letter too many, a name cut short, a trailing space,
  // nothing at all, and a prefix. The arguments are a valid empty object each time, so only the
  // name can be the reason for refusal.
  for (std::string name : {"Get_document", "get_documentx", "get_docum", "search ", "SEARCH", "", "plugin:search"}) {
    PendingAnswer pending;
    Invocation inv = pending.make(name, json::object());
    EXPECT_FALSE(invoke_handler(t.app, inv)) << name;
  }
  // The name is echoed just as it was sent, without changing its case.
  EXPECT_EQ(command_not_found_text("Get_document"), "Command Get_document not found");
}

TEST(Dispatcher, GetAppInfoAnswersAtOnceWhileTheDatabaseIsHeld) {
  TestApp t;
  TempDir dir;
  // A real connection is opened and put into the state, since a fresh TestApp has no database
  // whose lock could be held. The write access used to store it is a temporary that ends with that
  // statement, before read access is taken on the next one.
  auto conn = db::Connection::open((dir.path() / "held.db").string());
  ASSERT_TRUE(conn.has_value());
  *t.state->db->write() = std::make_unique<db::Database>(dir.path() / "held.db", std::move(*conn));
  auto db = t.state->db->read();
  // Held until the test ends. A get_app_info that needed the database lock would have to wait for
  // this thread, which is itself waiting for the answer.
  auto guard = (*db)->lock();
  ASSERT_TRUE(guard.has_value());

  PendingAnswer pending;
  Invocation inv = pending.make("get_app_info", json::object());
  ASSERT_TRUE(invoke_handler(t.app, inv));
  // Answered before the dispatcher returned: no wait at all.
  auto answer = pending.wait(0);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  // The serialized text is compared, so the order of the members counts as well as their values.
  EXPECT_EQ(dump_json(answer->value), test::kAppInfoReply);
}

// Every case goes through the real wrapper: a rejection from the argument
// reader is a plain string; a call whose arguments read reaches its body.
TEST(Dispatcher, ArgumentReadingTable) {
  // One call and the reply it must give. Since a body may fail too, `ok` alone does not tell
  // whether the arguments were accepted; `answer` does.
  struct Case {
    const char* cmd;
    // No value and "{}" are different calls. With a byte payload a command that needs a key
    // reports the payload kind, not a missing key, while get_settings, which asks for no key,
    // still reaches its body.
    std::optional<std::string> args;  // none: a raw byte payload
    bool ok;
    json answer;
  };
  // Builds the plain string of a refusal. For key "id" of get_document and the reason "missing
  // field `x`" it gives "invalid args `id` for command `get_document`: missing field `x`". The key
  // is always the top-level argument: a fault inside a record is reported under `request` or
  // `settings`, with the member named in the reason at most.
  auto invalid = [](const char* key, const char* cmd, const std::string& reason) {
    return json(std::string("invalid args `") + key + "` for command `" + cmd + "`: " + reason);
  };
  // The numeric rows sit on the edges. 4294967295 is the largest u32 and passes, 4294967296 is
  // refused; 18446744073709551615 is the largest u64 and passes; -2147483648 fits an i32 and
  // 2147483648 does not. A number written with a point or exponent is a float even when whole, so
  // 5.0 and 1e2 are refused. Record members are read in the order sent: in `"name":5,"name":"b"`
  // the wrong type is met before the repeat. A null member counts as given, so a second
  // `parent_id` after a null one is a duplicate.
  const std::vector<Case> cases = {
      // Required and optional keys, null, wrong type.
      {"get_document", "{}", false, invalid("id", "get_document", "command get_document missing required key id")},
      {"get_document", R"({"id":5})", false, invalid("id", "get_document", "invalid type: integer `5`, expected a string")},
      {"get_document", R"({"id":null})", false, invalid("id", "get_document", "invalid type: null, expected a string")},
      {"get_document", R"({"Id":"x"})", false, invalid("id", "get_document", "command get_document missing required key id")},
      {"get_document", R"({"id":"x","extra":[1]})", false, kNoDatabase},
      {"get_document", "[]", false, invalid("id", "get_document", "command get_document missing required key id")},
      {"get_document", std::nullopt, false,
       invalid("id", "get_document",
               "command get_document expected a value for key id but the IPC call used a bytes payload")},
      {"get_settings", std::nullopt, false, kNoDatabaseError},
      {"get_documents", "{}", false, kNoDatabase},
      {"get_documents", R"({"folderId":null,"status":null,"offset":null,"limit":null})", false, kNoDatabase},
      {"get_documents", R"({"limit":"5"})", false,
       invalid("limit", "get_documents", "invalid type: string \"5\", expected u32")},
      {"get_documents", R"({"sortBy":5})", false, invalid("sortBy", "get_documents", "invalid type: integer `5`, expected a string")},
      {"move_document", R"({"id":"d"})", false, invalid("folderId", "move_document", "command move_document missing required key folderId")},
      {"move_document", R"({"id":"d","folderId":null})", false, invalid("folderId", "move_document", "invalid type: null, expected a string")},
      {"get_folders", R"({"includeCounts":"yes"})", false,
       invalid("includeCounts", "get_folders", "invalid type: string \"yes\", expected a boolean")},
      {"chat_document", R"({"documentId":"d","message":"m","sessionId":"","documentIds":"d"})", false,
       invalid("documentIds", "chat_document", "invalid type: string \"d\", expected a sequence")},
      // Unsigned bounds: 32-bit and 64-bit.
      {"search", R"({"query":"x","limit":4294967296})", false,
       invalid("limit", "search", "invalid value: integer `4294967296`, expected u32")},
      {"search", R"({"query":"x","limit":4294967295})", false, kNotImplemented},
      {"search", R"({"query":"x","offset":-1})", false, invalid("offset", "search", "invalid value: integer `-1`, expected u32")},
      {"search", R"({"query":"x","limit":1.5})", false,
       invalid("limit", "search", "invalid type: floating point `1.5`, expected u32")},
      {"search", R"({"query":"x","limit":5.0})", false,
       invalid("limit", "search", "invalid type: floating point `5.0`, expected u32")},
      {"search", R"({"query":"x","limit":1e2})", false,
       invalid("limit", "search", "invalid type: floating point `100.0`, expected u32")},
      {"get_related_documents", R"({"documentId":"d","limit":18446744073709551615})", false, kNoDatabaseError},
      {"get_related_documents", R"({"documentId":"d","limit":-1})", false,
       invalid("limit", "get_related_documents", "invalid value: integer `-1`, expected u64")},
      // The first bad argument, in parameter order, is the one reported.
      {"search", R"({"limit":"a","folderId":1})", false, invalid("query", "search", "command search missing required key query")},
      {"search", R"({"query":"x","limit":"a","fileTypes":"pdf"})", false,
       invalid("fileTypes", "search", "invalid type: string \"pdf\", expected a sequence")},
      {"search", R"({"query":"x","fileTypes":["pdf",3]})", false,
       invalid("fileTypes", "search", "invalid type: integer `3`, expected a string")},
      {"export_privacy_report", R"({"destination":"/tmp/x"})", false,
       invalid("format", "export_privacy_report", "command export_privacy_report missing required key format")},
      // Records: unknown members ignored, duplicate and missing members, the array form.
      {"create_folder", R"({"request":{"name":"a","extra":1}})", false, kNoDatabase},
      {"create_folder", R"({"request":{"name":"a","name":"b"}})", false,
       invalid("request", "create_folder", "duplicate field `name`")},
      {"create_folder", R"({"request":{"name":"a","parent_id":null,"parent_id":"p"}})", false,
       invalid("request", "create_folder", "duplicate field `parent_id`")},
      {"create_folder", R"({"request":{"name":5,"name":"b"}})", false,
       invalid("request", "create_folder", "invalid type: integer `5`, expected a string")},
      {"create_folder", R"({"request":{"parent_id":"p"}})", false, invalid("request", "create_folder", "missing field `name`")},
      {"create_folder", R"({"request":{"name":null}})", false,
       invalid("request", "create_folder", "invalid type: null, expected a string")},
      {"create_folder", R"({"request":["a",null]})", false, kNoDatabase},
      {"create_folder", R"({"request":["a"]})", false,
       invalid("request", "create_folder", "invalid length 1, expected struct CreateFolderRequest with 2 elements")},
      {"create_folder", R"({"request":["a",null,3]})", false,
       invalid("request", "create_folder", "invalid length 3, expected fewer elements in array")},
      {"create_folder", R"({"request":"a"})", false,
       invalid("request", "create_folder", "invalid type: string \"a\", expected struct CreateFolderRequest")},
      {"create_folder", R"({"request":null})", false,
       invalid("request", "create_folder", "invalid type: null, expected struct CreateFolderRequest")},
      {"create_folder", "{}", false, invalid("request", "create_folder", "command create_folder missing required key request")},
      {"import_documents_batch", R"({"request":{"folder_id":null}})", false,
       invalid("request", "import_documents_batch", "missing field `source_paths`")},
      {"import_documents_batch", R"({"request":{"source_paths":[1]}})", false,
       invalid("request", "import_documents_batch", "invalid type: integer `1`, expected a string")},
      {"import_document", R"({"request":{"source_path":"/a.pdf"}})", false,
       json::parse(R"({"code":"INTERNAL_ERROR","message":"Database not initialized"})")},
      {"accept_tos", R"({"request":{"version":"1"}})", false, invalid("request", "accept_tos", "missing field `checksum`")},
      {"update_settings", R"({"settings":{}})", false, kNoDatabaseError},
      {"update_settings", R"({"settings":{"theme":null,"sidebar_width":-2147483648}})", false, kNoDatabaseError},
      {"update_settings", R"({"settings":{"sidebar_width":2147483648}})", false,
       invalid("settings", "update_settings", "invalid value: integer `2147483648`, expected i32")},
      {"update_settings", R"({"settings":{"ai_idle_minutes":1.0}})", false,
       invalid("settings", "update_settings", "invalid type: floating point `1.0`, expected i32")},
      {"update_settings", R"({"settings":{"telemetry_enabled":"true"}})", false,
       invalid("settings", "update_settings", "invalid type: string \"true\", expected a boolean")},
      {"update_settings", R"({"settings":[null,null,null,null,null,null,null,10]})", false, kNoDatabaseError},
      {"update_settings", R"({"settings":[null,null,null,null,null,null,null]})", false,
       invalid("settings", "update_settings", "invalid length 7, expected struct PartialSettings with 8 elements")},
      // Final bodies.
      {"search", R"({"query":"x"})", false, kNotImplemented},
      {"search", R"({"query":""})", false, kNotImplemented},
      {"search_suggestions", R"({"query":"x","limit":null})", false, kNotImplemented},
      {"get_network_log", "{}", false, kNotImplemented},
      {"get_network_log", R"({"limit":"10"})", false,
       invalid("limit", "get_network_log", "invalid type: string \"10\", expected u32")},
      {"export_privacy_report", R"({"format":"json","destination":"/tmp/r"})", false, kNotImplemented},
      {"get_privacy_stats", "{}", true,
       json::parse(R"({"bytes_sent":0,"bytes_received":0,"connections_today":0,"documents_processed":0,"ai_queries":0})")},
  };
  // One state serves all the rows, so a row must not depend on what an earlier one did. The
  // database replies need it to stay without a database, and the privacy row at the end needs its
  // counters still at zero.
  TestApp t;
  for (const auto& c : cases) {
    // Names the row in any failure below, as the assertion lines are the same for all of them.
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.value_or("<bytes>"));
    auto answer = t.call(c.cmd, c.args);
    // Fatal, because the optional is dereferenced next; a row without an answer ends the whole
    // table.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(dump_json(answer->value), dump_json(c.answer));
  }
}

// A body that throws is answered with an INTERNAL_ERROR, and a wrapper that
// never answers still settles the call; the pool goes on serving.
TEST(Dispatcher, EveryCallIsAnswered) {
  TestApp t;
  // A table of the test's own keeps these commands out of command_table(), whose exact contents
  // another test checks. It also means calling the wrapper through find(), as invoke_handler is
  // given no table.
  CommandTable table;
  commands::add_command(table, "throws", commands::keys(),
                        [](const App&) -> commands::CommandResult { throw std::runtime_error("broken body"); });
  // An int is not a std::exception and carries no text, so the expected message stops after
  // "failed", with no colon or reason.
  commands::add_command(table, "throws_nothing_known", commands::keys(),
                        [](const App&) -> commands::CommandResult { throw 42; });
  // Added as a bare wrapper, without the argument reading and body handling of add_command, so
  // that nothing answers on its behalf. The reply expected for it is a plain string, not an error
  // object.
  table.add("forgets", [](const App&, Invocation&) {});
  const struct {
    const char* name;
    json answer;
  } cases[] = {
      {"throws", json::parse(R"({"code":"INTERNAL_ERROR","message":"Command throws failed: broken body"})")},
      {"throws_nothing_known", json::parse(R"({"code":"INTERNAL_ERROR","message":"Command throws_nothing_known failed"})")},
      {"forgets", json("Command ended without a reply")},
  };
  // Started before the first call so that the error lines of both throwing bodies are caught;
  // finish() below hands over the text.
  test::LogCapture log;
  for (const auto& c : cases) {
    PendingAnswer pending;
    {
      // The inner block ends this Invocation before the wait. "forgets" returns with it untouched,
      // so its end of life is the last moment at which the call can still be settled.
      Invocation inv = pending.make(c.name, json::object());
      (*table.find(c.name))(t.app, inv);
    }
    auto answer = pending.wait();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(dump_json(answer->value), dump_json(c.answer)) << c.name;
  }
  const std::string text = log.finish();
  EXPECT_NE(text.find("ERROR quillmere_desktop_lib: Command throws failed: broken body"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR quillmere_desktop_lib: Command throws_nothing_known failed"), std::string::npos) << text;
  // An ordinary command through the real table shows that the exceptions above did not cost the
  // pool its service.
  auto served = t.call("get_privacy_stats", "{}");
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->ok);
}

// A task that throws ends neither its worker's service nor the process: the
// tasks after it run.
TEST(Runtime, ATaskThatThrowsLeavesThePoolServing) {
  // Atomic because the workers change them while this thread polls. The tasks hold references to
  // these locals, so the waits below also keep them from outliving the test's stack frame when all
  // goes well.
  std::atomic<int> thrown{0}, ran{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(runtime::spawn("thrower", [&] {
      // Counted before the throw, so 8 means that every thrower was started, not that every
      // exception has been dealt with yet.
      ++thrown;
      throw std::runtime_error("task broke");
    }));
    // Spawned in between the throwers, so a pool that lost a worker or a queued task to each
    // exception would leave `ran` short of 8.
    ASSERT_TRUE(runtime::spawn("after", [&] { ++ran; }));
  }
  EXPECT_TRUE(test::wait_until("the tasks beside the throwing ones", std::chrono::seconds(10),
                               [&] { return thrown == 8 && ran == 8; }));
  // `thrown` can reach 8 while the last exception is still unwinding. One more task, spawned after
  // both counts are complete, checks the pool again past that point.
  std::atomic<bool> later{false};
  ASSERT_TRUE(runtime::spawn("later", [&] { later = true; }));
  EXPECT_TRUE(test::wait_until("a task after them all", std::chrono::seconds(10), [&] { return later.load(); }));
}

// With no thread to be had, a call that finds no waiting worker is answered at
// once, not when some worker frees up, and its body never runs; the pool
// serves again once threads can be had.
TEST(Runtime, ACallNoWorkerCanBeHadForIsAnsweredAtOnce) {
  TestApp t;
  // Stands in for thread creation and reports EAGAIN without running the function it is given, so
  // the pool cannot grow and only workers already waiting can take a task.
  runtime::set_thread_start([](std::function<void()>) { return EAGAIN; });
  // Every waiting worker is given a task that holds it until released.
  auto gate = std::make_shared<std::promise<void>>();
  // Every holder captures its own copy of the shared future, so a single set_value() releases them
  // all and none refers to this test's locals.
  std::shared_future<void> released = gate->get_future().share();
  // The loop below runs until spawn() refuses a task, which is the sign that no waiting worker is
  // left. How many there are depends on the tests run before; the count only keeps the loop from
  // going on forever if spawn() never refuses.
  size_t held = 0;
  while (runtime::spawn("holder", [released] { released.wait(); })) ASSERT_LT(++held, 1000u);

  CommandTable table;
  // Set by the body alone, so it tells a refusal apart from a call that ran and then failed.
  std::atomic<bool> body_ran{false};
  commands::add_command(table, "would_run", commands::keys(), [&](const App&) -> commands::CommandResult {
    body_ran = true;
    return json(nullptr);
  });
  PendingAnswer pending;
  {
    Invocation inv = pending.make("would_run", json::object());
    (*table.find("would_run"))(t.app, inv);
  }
  // Taken with no waiting time while every holder is still blocked, so an answer that needed a
  // worker to come free cannot be here yet.
  auto answer = pending.wait(0);
  // Thread creation is restored and the holders are released before anything is asserted. A
  // failing ASSERT returns at once, and would otherwise leave the process-wide pool stuck for the
  // tests that follow.
  runtime::set_thread_start(nullptr);
  gate->set_value();
  ASSERT_TRUE(answer.has_value()) << "the call waits for a worker to free up";
  EXPECT_FALSE(answer->ok);
  // The text ends in the system's wording and number for EAGAIN, which is 11 on Linux. The raw
  // string needs the `x` delimiter because the message contains `)"`, which would close an
  // undelimited one early.
  EXPECT_EQ(dump_json(answer->value),
            R"x({"code":"INTERNAL_ERROR","message":"Command would_run could not be started: Resource temporarily unavailable (os error 11)"})x");
  EXPECT_FALSE(body_ran);

  auto served = t.call("get_privacy_stats", "{}");
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->ok);
  // Checked again after the pool has served another call: the refused body must not have been kept
  // in a queue and run once workers were free.
  EXPECT_FALSE(body_ran);
}

TEST(Dispatcher, EngineCommandsAnswerWithTheirEnvelope) {
  TestApp t;
  auto answer = t.call("get_ai_status", "{}");
  ASSERT_TRUE(answer.has_value());
  // Two levels of success: `ok` says the call was resolved, `success` inside the value is the
  // envelope's own flag. No engine was started in this fresh state, hence `running` is false.
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value["success"], json(true)) << dump_json(answer->value);
  EXPECT_EQ(answer->value["data"]["status"]["running"], json(false)) << dump_json(answer->value);
}

TEST(Dispatcher, PrivacyStatsReadTheState) {
  TestApp t;
  {
    // The block releases the write access before the call is made, as the command has to read the
    // same stats from its own side.
    auto s = t.state->stats->write();
    s->documents_processed = 3;
    // Seconds since the Unix epoch: 1767225600 is 20454 days of 86400 seconds, which is midnight
    // UTC on 1 January 2026. The reply writes it with the offset `+00:00`, not `Z`.
    s->last_network_check = std::chrono::system_clock::time_point{} + std::chrono::seconds(1767225600);
  }
  auto answer = t.call("get_privacy_stats", "{}");
  ASSERT_TRUE(answer.has_value());
  // `last_network_check` is present only because it was set above; the argument table expects the
  // reply of an untouched state to leave the key out rather than send null.
  EXPECT_EQ(dump_json(answer->value),
            R"({"bytes_sent":0,"bytes_received":0,"connections_today":0,"documents_processed":3,"ai_queries":0,)"
            R"("last_network_check":"2026-01-01T00:00:00+00:00"})");
}

TEST(CallJson, KeepsRepeatedMembersAndFindsTheLast) {
  auto v = parse_call_json(R"({"a":1,"b":{"c":2,"c":3},"a":4})");
  ASSERT_TRUE(v.has_value());
  // Three members, as both `a` entries are kept. Lookup takes the last one, 4, while the reader of
  // records can still see that there were two.
  EXPECT_EQ(v->size(), 3u);
  EXPECT_EQ(*find_member(*v, "a"), json(4));
  // Repeats are kept in nested objects too, which is where the record arguments have theirs.
  EXPECT_EQ((*v)["b"].size(), 2u);
  EXPECT_EQ(find_member(*v, "z"), nullptr);
  // Nothing at all, an unclosed object, text after the end, a trailing comma and single quotes:
  // each gives an empty result, not an exception.
  for (const char* bad : {"", "{", R"({"a":1}x)", "[1,]", "{'a':1}"}) EXPECT_FALSE(parse_call_json(bad).has_value()) << bad;
  EXPECT_EQ(dump_json(*parse_call_json("[1,\"x\",null,{\"k\":[]}]")), R"([1,"x",null,{"k":[]}])");
}
