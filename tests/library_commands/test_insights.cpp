// generate_document_insights against a scripted stand-in for the server, for
// what the real one cannot be made to do: a model call that fails, and a run
// held open while other commands wait for the connection (and commands that
// need none still answer).

#include "services/embeddings_service.h"
#include "support/engine_helpers.h"
#include "support/library.h"
#include "support/time_limits.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>

using namespace qm;
using namespace qm::test;

namespace {

std::string completion(const std::string& content) {
  json j = json::object();
  j["choices"] = json::array({json{{"message", json{{"role", "assistant"}, {"content", content}}}}});
  return dump_json(j);
}

const std::string kText = "The supplier agreement between the two companies was signed in the spring of the year.";
const std::string kRecord =
    R"({"summary":"An agreement.","keyPoints":[],"actionItems":[],"documentType":"Contract","businessContext":"Daily Operations",)"
    R"("priority":"medium","topics":[],"entities":{"people":[],"organizations":["Acme"],"dates":[],"amounts":[]},)"
    R"("sentiment":"neutral","riskFactors":[],"opportunities":[],"confidence":0.85})";
const ScriptedServer::Reply kAnalysis{
    200, completion(R"({"summary":"An agreement.","documentType":"Contract","sentiment":"neutral"})")};
const ScriptedServer::Reply kNer{200, completion(R"({"organizations":["Acme"]})")};

// The engine flag up, both clients pointed at the stand-in, one document with text.
struct StandIn {
  ScriptedServer server;
  Library lib;
  StandIn() {
    AppState& st = lib.state();
    {
      auto e = st.ai_engine->write();
      *e = test_engine(engine_stand_in(), "unused.gguf", server.port());
      e->running = true;
    }
    auto service = EmbeddingsService::create(server.base_url());
    EXPECT_TRUE(service);
    *st.embeddings_service->write() = std::move(*service);
    lib.add_document("d1", "2024-01-01T00:00:00+00:00");
    lib.exec("UPDATE documents SET extracted_text = ? WHERE id = 'd1'", {kText});
  }
  std::string call(const std::string& cmd) { return dump_json(ok(lib.call(cmd, {{"id", "d1"}}))); }
};

std::string generated() { return R"({"success":true,"data":{"success":true,"insights":)" + kRecord + R"(,"error":null}})"; }

// Holds one request open until the test opens it (at the latest when it ends).
struct Gate {
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool open = false;
  std::function<void()> hold() {
    return [this] {
      reached.set_value();
      released.wait();
    };
  }
  void let_go() {
    if (!open) release.set_value();
    open = true;
  }
  ~Gate() { let_go(); }
};

// Starts the analysis of d1 with its first model call held at `gate`; the
// extraction that follows is answered at once.
PendingAnswer start_held_run(StandIn& s, Gate& gate) {
  ScriptedServer::Reply held = kAnalysis;
  held.before = gate.hold();
  s.server.reply("/v1/chat/completions", held);
  s.server.reply("/v1/chat/completions", kNer);
  return s.lib.start("generate_document_insights", {{"id", "d1"}});
}

// How many threads of this process carry one of `names` now.
size_t threads_named(const std::set<std::string>& names) {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // The kernel keeps 15 bytes of a thread's name.
    if (std::getline(in, name) &&
        std::any_of(names.begin(), names.end(), [&](const std::string& full) { return full.substr(0, 15) == name; }))
      ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

// A failed first call leaves the earlier analysis in place under "failed".
TEST(GenerateInsights, ModelCallFails) {
  StandIn s;
  s.server.reply("/v1/chat/completions", kAnalysis);
  s.server.reply("/v1/chat/completions", kNer);
  s.server.reply("/v1/chat/completions", {500, "boom", "text/plain"});
  ASSERT_EQ(s.call("generate_document_insights"), generated());
  const std::string ms = std::to_string(s.lib.count("SELECT generation_time_ms FROM insights WHERE document_id = 'd1'"));

  EXPECT_EQ(s.call("generate_document_insights"),
            R"({"success":true,"data":{"success":false,"insights":null,"error":"Inference failed: API returned 500 Internal Server Error: boom"}})");
  EXPECT_EQ(s.call("get_document_insights"),
            R"({"success":true,"data":{"insights":)" + kRecord +
                R"(,"status":"failed","model_version":"qwen2.5-vl-7b-instruct-q4_k_m","generation_time_ms":)" + ms + "}}");
}

// The run holds the connection: the entity list and a skip wait for its end,
// and the skip, coming after, is what stays recorded (over the run's analysis).
TEST(GenerateInsights, OthersWaitForTheRun) {
  StandIn s;
  Gate gate;
  PendingAnswer run = start_held_run(s, gate);
  ASSERT_EQ(gate.reached.get_future().wait_for(test::scaled(std::chrono::seconds(30))), std::future_status::ready);
  PendingAnswer entities = s.lib.start("get_document_entities", {{"documentId", "d1"}});
  PendingAnswer skip = s.lib.start("skip_document_insights", {{"id", "d1"}});
  EXPECT_FALSE(entities.wait(0.3));
  EXPECT_FALSE(skip.wait(0.3));
  gate.let_go();

  auto generated_answer = run.wait();
  ASSERT_TRUE(generated_answer);
  EXPECT_EQ(dump_json(ok(*generated_answer)), generated());
  auto skipped = skip.wait();
  ASSERT_TRUE(skipped);
  EXPECT_EQ(dump_json(ok(*skipped)), R"({"success":true,"data":true})");
  auto listed = entities.wait();
  ASSERT_TRUE(listed);
  // Read after the run: the entity it resolved is there.
  const json list = ok(*listed)["data"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "Acme");
  EXPECT_EQ(list[0]["type"], "organization");
  const json got = json::parse(s.call("get_document_insights"));
  EXPECT_EQ(got["data"]["status"], "skipped");
  EXPECT_EQ(dump_json(got["data"]["insights"]), kRecord);
}

// While a run holds the connection, fifty commands that need it are under way
// at once, each on a thread named after it; a command that needs no
// connection still answers, and the fifty all answer once the run is done.
TEST(GenerateInsights, FiftyCommandsWaitForTheRunAndOthersStillAnswer) {
  StandIn s;
  Gate gate;
  PendingAnswer run = start_held_run(s, gate);
  ASSERT_EQ(gate.reached.get_future().wait_for(test::scaled(std::chrono::seconds(30))), std::future_status::ready);

  struct Waiter {
    const char* cmd;
    json args;
  };
  const std::vector<Waiter> kinds = {
      {"get_tos_status", json::object()},
      {"get_documents", json::object()},
      {"get_document_entities", {{"documentId", "d1"}}},
      {"get_folders", json::object()},
      {"get_settings", json::object()},
  };
  std::set<std::string> names;
  std::vector<PendingAnswer> waiting;
  for (int i = 0; i < 50; ++i) {
    const Waiter& w = kinds[i % kinds.size()];
    names.insert(w.cmd);
    waiting.push_back(s.lib.start(w.cmd, w.args));
  }
  EXPECT_TRUE(test::wait_until("fifty commands running at once", std::chrono::seconds(30),
                               [&] { return threads_named(names) == 50; }));

  auto content = s.lib.start("get_tos_content").wait(test::scaled(std::chrono::seconds(30)).count() / 1000.0);
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->ok);
  EXPECT_EQ(content->value["version"], "1.0.0-beta") << content->value.dump();
  for (auto& w : waiting) EXPECT_FALSE(w.wait(0)) << "answered while the run held the connection";

  gate.let_go();
  auto generated_answer = run.wait();
  ASSERT_TRUE(generated_answer);
  EXPECT_EQ(dump_json(ok(*generated_answer)), generated());
  for (size_t i = 0; i < waiting.size(); ++i) {
    auto answer = waiting[i].wait();
    ASSERT_TRUE(answer) << kinds[i % kinds.size()].cmd;
    EXPECT_TRUE(answer->ok) << kinds[i % kinds.size()].cmd << ": " << answer->value.dump();
  }
}
