// The command bridge from outside, through the real quillmere-bridge process.

#include "support/bridge_process.h"
#include "support/replies.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <regex>

using namespace qm;
using test::BridgeProcess;
using test::TempDir;
using namespace std::chrono_literals;

namespace {
// The value half of a get_app_info reply; the tests wrap it in {"ok":true,"value":...} and compare
// whole bodies.
const std::string& kAppInfo = test::kAppInfoReply;

// False when the wait gave no status, and also when a signal ended the process, since WIFEXITED is
// then false.
bool exited_with(std::optional<int> status, int code) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code; }
}  // namespace

TEST(Bridge, StartsTheCoreAndWritesItsReadyFile) {
  TempDir home, home2;
  BridgeProcess a(home.path()), b(home2.path());
  ASSERT_TRUE(a.ready()) << a.output();
  ASSERT_TRUE(b.ready()) << b.output();
  // regex_match has to cover the whole text, so a trailing newline or an extra key in the ready
  // file would fail here.
  EXPECT_TRUE(std::regex_match(a.ready_text(), std::regex(R"(\{"url":"http://127\.0\.0\.1:[0-9]+","token":"[0-9a-f]{64}"\})")))
      << a.ready_text();
  EXPECT_NE(a.token(), b.token());
  EXPECT_NE(a.port(), b.port());
  // The same start as the desktop program: logging, data directory, setup hook.
  std::string out = a.output();
  EXPECT_NE(out.find("INFO quillmere_desktop_lib: Starting Quillmere Desktop v0.1.0"), std::string::npos) << out;
  EXPECT_NE(out.find("Data directory: " + (home.path() / "Quillmere").string()), std::string::npos) << out;
  EXPECT_NE(out.find("Application setup complete"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Quillmere/data/documents"));
}

TEST(Bridge, RefusesCallsWithoutTheToken) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  const std::string body = R"({"cmd":"get_app_info","args":{}})";
  // The third argument stands in for the real token, which is sent when the argument is left out,
  // as further down. The real token plus one character catches a comparison that stops at the
  // expected length.
  EXPECT_EQ(p.post("/invoke", body, "").status, 401);
  EXPECT_EQ(p.post("/invoke", body, p.token() + "x").status, 401);
  EXPECT_EQ(p.get("/events", "wrong").status, 401);
  EXPECT_EQ(p.post("/close", "", "wrong").status, 401);
  // A zero wait just looks: the refused /close must have left the process running.
  EXPECT_FALSE(p.wait_exit(0ms).has_value());
  EXPECT_EQ(p.post("/invoke", body).status, 200);
  // A body that is not JSON is an HTTP error, while a command that fails answers 200 with ok
  // false.
  EXPECT_EQ(p.post("/invoke", "not json").status, 400);
}

// What the page would receive, byte for byte.
TEST(Bridge, AnswersAsThePageWouldReceive) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  struct Case {
    std::string request;
    std::string reply;
  };
  // The error is a plain string when the name or the arguments are refused, and an object with
  // code and message when the command itself fails, as search does here. 4294967296 is 2^32, one
  // above the largest u32, so it fails on range, while "5" fails on type.
  const std::vector<Case> cases = {
      {R"({"cmd":"get_app_info","args":{}})", R"({"ok":true,"value":)" + kAppInfo + "}"},
      {R"({"cmd":"get_app_info"})", R"({"ok":true,"value":)" + kAppInfo + "}"},
      {R"({"cmd":"get_document","args":{}})",
       R"({"ok":false,"error":"invalid args `id` for command `get_document`: command get_document missing required key id"})"},
      {R"({"cmd":"Get_App_Info","args":{}})", R"({"ok":false,"error":"Command Get_App_Info not found"})"},
      {R"({"cmd":"get_app_infos","args":{}})", R"({"ok":false,"error":"Command get_app_infos not found"})"},
      {R"({"cmd":"no_such_command","args":{}})", R"({"ok":false,"error":"Command no_such_command not found"})"},
      {R"({"cmd":"get_documents","args":{"limit":"5"}})",
       R"({"ok":false,"error":"invalid args `limit` for command `get_documents`: invalid type: string \"5\", expected u32"})"},
      {R"({"cmd":"search","args":{"query":"x","limit":4294967296}})",
       R"({"ok":false,"error":"invalid args `limit` for command `search`: invalid value: integer `4294967296`, expected u32"})"},
      {R"({"cmd":"search","args":{"query":"x"}})",
       R"({"ok":false,"error":{"code":"INTERNAL_ERROR","message":"Not implemented yet"}})"},
      {R"({"cmd":"create_folder","args":{"request":{"name":"a","name":"b"}}})",
       R"({"ok":false,"error":"invalid args `request` for command `create_folder`: duplicate field `name`"})"},
      {R"({"cmd":"get_privacy_stats","args":{}})",
       R"({"ok":true,"value":{"bytes_sent":0,"bytes_received":0,"connections_today":0,"documents_processed":0,"ai_queries":0}})"},
  };
  for (const auto& c : cases) {
    auto r = p.post("/invoke", c.request);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.body, c.reply) << c.request;
  }
  // The query is logged only at DEBUG, never in a default run's log.
  EXPECT_EQ(p.output().find("Searching for: x"), std::string::npos);
}

TEST(Bridge, GetAppInfoAnswersWhileAnotherCommandHoldsTheDatabase) {
  TempDir home;
  BridgeProcess p(home.path(), {"--test-commands"});
  ASSERT_TRUE(p.ready()) << p.output();
  auto events = p.events();
  // Subscribe before the hold starts, or its event could be sent before this stream listens.
  ASSERT_TRUE(events->wait_subscribed(10s));

  // This call stays open until the release, so it needs its own thread. The future is declared
  // after p, so its destructor, which waits for the thread, runs while p still exists.
  auto hold = std::async(std::launch::async, [&] { return p.post("/invoke", R"({"cmd":"test_hold_database"})"); });
  auto seen = events->wait_for(1, 30s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(dump_json(seen[0]), R"({"event":"test:database-held","payload":null})");

  // The connection is held: the dispatcher still answers at once.
  auto info = p.post("/invoke", R"({"cmd":"get_app_info","args":{}})");
  EXPECT_EQ(info.body, R"({"ok":true,"value":)" + kAppInfo + "}");
  // Still pending, which shows that the answer above came during the hold and not after it.
  EXPECT_EQ(hold.wait_for(0s), std::future_status::timeout);

  EXPECT_EQ(p.post("/invoke", R"({"cmd":"test_release_database"})").status, 200);
  EXPECT_EQ(hold.get().body, R"({"ok":true,"value":null})");
}

TEST(Bridge, EventsArriveInEmissionOrderOnEveryStream) {
  TempDir home;
  BridgeProcess p(home.path(), {"--test-commands"});
  ASSERT_TRUE(p.ready()) << p.output();
  auto first = p.events();
  auto second = p.events();
  ASSERT_TRUE(first->wait_subscribed(10s));
  ASSERT_TRUE(second->wait_subscribed(10s));
  constexpr int kCount = 500;
  // The payloads count from 0 to 499, so comparing them with their index finds a lost, repeated or
  // swapped event: without event 7, seen[7] would hold 8.
  EXPECT_EQ(dump_json(p.invoke("test_emit", json{{"count", kCount}})), R"({"ok":true,"value":null})");
  for (auto* stream : {first.get(), second.get()}) {
    auto seen = stream->wait_for(kCount, 30s);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(seen[i]["event"], "test:event");
      ASSERT_EQ(seen[i]["payload"], i);
    }
  }
}

TEST(Bridge, CloseRunsTheWindowClosePathAndExitsZero) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  // The stream stays open through the close: a connected listener must not keep the process from
  // exiting.
  auto events = p.events();
  ASSERT_TRUE(events->wait_subscribed(10s));
  auto r = p.post("/close", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(exited_with(p.wait_exit(30s), 0));
}

TEST(Bridge, SigtermRunsTheSameClosePath) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  // Left to its default action, SIGTERM would end the process by signal and exited_with would be
  // false, so passing takes a handled signal and a normal exit.
  p.signal(SIGTERM);
  EXPECT_TRUE(exited_with(p.wait_exit(30s), 0));
}
