// The idle monitor on an injected clock: when it stops the engines, that it
// stops the dedicated embeddings engine with the main one, and that it leaves
// them alone while a request of ours runs (stand-in servers hold requests open).

#include "app/idle_monitor.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"
#include "support/time_limits.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <future>

using namespace qm;
using namespace qm::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {


// Holds one request open until the test lets it go (at the latest when it ends).
struct Gate {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool open = false;
  std::function<void()> hold() {
    return [f = released] { f.wait(); };
  }
  void let_go() {
    if (!open) release.set_value();
    open = true;
  }
  ~Gate() { let_go(); }
};

std::string completion_body() {
  return R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";
}
std::string embedding_body() { return R"({"data":[{"embedding":[0.5,0.5],"index":0}],"model":"local"})"; }

// An engine record marked running whose server is `port`, as just started.
AiEngine running_record(uint16_t port) {
  AiEngine e = test_engine(engine_stand_in(), "unused.gguf", port);
  e.running = true;
  e.record_activity();
  return e;
}

// The monitor on its own thread, waking every few milliseconds with a clock
// `ahead` of the real one; counts its wake-ups.
class RunningMonitor {
 public:
  RunningMonitor(AppState& state, std::chrono::steady_clock::duration ahead) {
    IdleClock clock;
    clock.interval = std::chrono::milliseconds(5);
    clock.now = [ahead] { return std::chrono::steady_clock::now() + ahead; };
    clock.sleep = [this](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
      ++wakes_;
      return !done_;
    };
    thread_ = std::thread([&state, clock] { idle_monitor(App{nullptr, &state}, clock); });
  }
  ~RunningMonitor() {
    done_ = true;
    thread_.join();
  }
  int wakes() const { return wakes_; }

 private:
  std::atomic<int> wakes_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Case {
  const char* name;
  bool enabled;
  uint64_t minutes;
  std::vector<std::chrono::seconds> wakeups;
  int stop_at;  // index of the wake-up that stops the engines; -1: none
  const char* line;
};

}  // namespace

TEST(IdleMonitor, StopsAfterTheConfiguredWholeMinutes) {
  const std::vector<Case> cases = {
      {"9 min 59 s is 9 minutes; 10 min stops", true, 10, {599s, 600s}, 1,
       "AI engine idle for 10 minutes, stopping to free resources"},
      {"between 10 and 11 minutes", true, 10, {540s, 659s}, 1,
       "AI engine idle for 10 minutes, stopping to free resources"},
      {"disabled", false, 10, {599s, 3600s, 86400s}, -1, nullptr},
      {"zero minutes stops at the first wake-up", true, 0, {0s}, 0,
       "AI engine idle for 0 minutes, stopping to free resources"},
      {"a clock behind the last activity counts as no idle time", true, 1, {-3600s}, -1, nullptr},
  };
  TempDir dir;
  write_file(dir / "engine.gguf", "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    EngineSettings settings = test_engine_settings();
    auto state = make_engine_state(home.path(), engine_stand_in(), settings);
    *state->idle_settings->write() = IdleSettings{c.enabled, c.minutes};
    {
      auto engine = state->ai_engine->write();
      *engine = test_engine(engine_stand_in(), dir / "engine.gguf", settings.main_port);
      ASSERT_TRUE(engine->start());
    }
    {
      auto engine = state->embeddings_engine->write();
      *engine = test_engine(engine_stand_in(), dir / "engine.gguf", settings.dedicated_embeddings_port);
      ASSERT_TRUE((*engine)->start());
      *state->embeddings_port->write() = settings.dedicated_embeddings_port;
    }
    const auto last = *state->ai_engine->read()->last_activity();
    const pid_t main_pid = state->ai_engine->read()->process->pid();
    const pid_t embed_pid = (*state->embeddings_engine->read())->process->pid();

    // Before each wake-up after the first: was the main engine still running?
    std::vector<bool> running_after;
    size_t wake = 0;
    IdleClock clock;
    clock.now = [&] { return last + c.wakeups[wake - 1]; };
    clock.sleep = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, 60s);
      if (wake > 0) running_after.push_back(state->ai_engine->read()->running);
      return wake++ < c.wakeups.size();
    };
    App app{nullptr, state.get()};
    LogCapture log;
    idle_monitor(app, clock);
    std::string text = log.finish();

    ASSERT_EQ(running_after.size(), c.wakeups.size());
    for (size_t i = 0; i < running_after.size(); ++i) {
      bool stopped = c.stop_at >= 0 && static_cast<int>(i) >= c.stop_at;
      EXPECT_EQ(running_after[i], !stopped) << "wake-up " << i;
    }
    if (c.stop_at >= 0) {
      EXPECT_TRUE(appear_in_order(text, {log_line("INFO", "quillmere_desktop_lib::state", c.line),
                                         log_line("INFO", "quillmere_desktop_lib::state",
                                                  "Shutting down dedicated embeddings engine to free RAM")}));
      EXPECT_TRUE(process_ended(main_pid));
      EXPECT_TRUE(process_ended(embed_pid));
      EXPECT_FALSE(*state->embeddings_engine->read());
      EXPECT_EQ(*state->embeddings_port->read(), settings.main_port);
      // The record stays in place, stopped.
      EXPECT_EQ(state->ai_engine->read()->port, settings.main_port);
    } else {
      EXPECT_EQ(text.find("stopping to free resources"), std::string::npos) << text;
      EXPECT_TRUE(state->ai_engine->read()->running);
      EXPECT_TRUE(*state->embeddings_engine->read());
      EXPECT_EQ(*state->embeddings_port->read(), settings.dedicated_embeddings_port);
    }
    state->stop_embeddings_engine();
    state->stop_ai_engine();
  }
}

// A stopped engine is left alone, whatever the time.
TEST(IdleMonitor, StoppedEngineIsLeftAlone) {
  TempDir home;
  auto state = make_engine_state(home.path(), engine_stand_in(), test_engine_settings());
  *state->idle_settings->write() = IdleSettings{true, 0};
  LogCapture log;
  EXPECT_FALSE(idle_check(*state, std::chrono::steady_clock::now() + 24h));
  EXPECT_EQ(log.finish().find("stopping to free resources"), std::string::npos);
}

// A request of ours that runs far past the idle minutes keeps both engines
// running; once it has ended and the minutes have passed, they stop. The
// monitor does not rely on the caller's engine lock: embedding requests run
// without it.
TEST(IdleMonitor, AnEngineWithARequestRunningIsInUse) {
  enum class Request { MainEmbedding, DedicatedEmbedding, ChatCompletion };
  const struct {
    const char* name;
    Request request;
  } cases[] = {
      {"an embedding request on the main engine", Request::MainEmbedding},
      {"an embedding request on the dedicated engine", Request::DedicatedEmbedding},
      {"a chat completion", Request::ChatCompletion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto state = make_engine_state(home.path(), engine_stand_in(), test_engine_settings());
    ScriptedServer main_server, dedicated_server;
    ScriptedServer& serving = c.request == Request::DedicatedEmbedding ? dedicated_server : main_server;
    Gate gate;
    // The probe's request is answered at once; the next one is held.
    serving.reply("/v1/embeddings", {200, embedding_body()});
    serving.reply("/v1/embeddings", {200, embedding_body(), "application/json", gate.hold()});
    serving.reply("/v1/chat/completions", {200, completion_body(), "application/json", gate.hold()});
    *state->ai_engine->write() = running_record(main_server.port());
    if (c.request == Request::DedicatedEmbedding) {
      *state->embeddings_engine->write() = running_record(dedicated_server.port());
      *state->embeddings_port->write() = dedicated_server.port();
    } else {
      *state->embeddings_port->write() = main_server.port();
    }
    ASSERT_TRUE(state->init_embeddings_service());

    const AiEngine* main_engine = &*state->ai_engine->read();
    auto request = std::async(std::launch::async, [&] {
      if (c.request == Request::ChatCompletion) return main_engine->chat_completion("s", "u").has_value();
      return (*state->embeddings_service->read())->embed("held").has_value();
    });
    // The held request itself has reached the server: the probe's embedding
    // came before it, on the same server.
    const std::string held_path = c.request == Request::ChatCompletion ? "/v1/chat/completions" : "/v1/embeddings";
    const size_t held = c.request == Request::ChatCompletion ? 1 : 2;
    ASSERT_TRUE(wait_until("the held request", std::chrono::seconds(10), [&] {
      auto seen = serving.requests();
      return static_cast<size_t>(std::count_if(seen.begin(), seen.end(),
                                               [&](const auto& r) { return r.path == held_path; })) >= held;
    }));

    {
      RunningMonitor monitor(*state, std::chrono::hours(24));
      ASSERT_TRUE(wait_until("five wake-ups", std::chrono::seconds(10), [&] { return monitor.wakes() >= 5; }));
      EXPECT_TRUE(state->ai_engine->read()->running);
      if (c.request == Request::DedicatedEmbedding) {
        EXPECT_TRUE(*state->embeddings_engine->read());
      }

      gate.let_go();
      EXPECT_TRUE(request.get());
      EXPECT_TRUE(wait_until("the idle stop", std::chrono::seconds(10),
                             [&] { return !state->ai_engine->read()->running; }));
    }
    EXPECT_FALSE(*state->embeddings_engine->read());
  }
}

// The idle minutes count from the end of the last request, not its start.
TEST(IdleMonitor, IdleTimeCountsFromTheEndOfTheLastRequest) {
  TempDir home;
  auto state = make_engine_state(home.path(), engine_stand_in(), test_engine_settings());
  ScriptedServer server;
  Gate gate;
  server.reply("/v1/chat/completions", {200, completion_body(), "application/json", gate.hold()});
  *state->ai_engine->write() = running_record(server.port());

  auto request = std::async(std::launch::async, [&] {
    auto engine = state->ai_engine->read();  // as every caller holds it
    return engine->chat_completion("s", "u").has_value();
  });
  ASSERT_TRUE(wait_until("the held request", std::chrono::seconds(10), [&] { return server.requests().size() == 1; }));
  const auto started = *state->ai_engine->read()->last_activity();
  // The request lasts at least 200 ms: it is held until then.
  ASSERT_TRUE(wait_until("200 ms into the request", std::chrono::seconds(10),
                         [&] { return std::chrono::steady_clock::now() >= started + std::chrono::milliseconds(200); }));
  gate.let_go();
  ASSERT_TRUE(request.get());
  const auto ended = *state->ai_engine->read()->last_activity();
  ASSERT_GE(ended - started, std::chrono::milliseconds(200));

  // Ten minutes after its start, less than ten after its end.
  EXPECT_FALSE(idle_check(*state, started + std::chrono::minutes(10) + std::chrono::milliseconds(100)));
  EXPECT_TRUE(state->ai_engine->read()->running);
  EXPECT_TRUE(idle_check(*state, ended + std::chrono::minutes(10)));
  EXPECT_FALSE(state->ai_engine->read()->running);
}

// A check that throws is logged; the monitor goes on and stops the engine at
// its next wake-up.
TEST(IdleMonitor, ACheckThatThrowsIsLoggedAndTheMonitorGoesOn) {
  TempDir home;
  auto state = make_engine_state(home.path(), engine_stand_in(), test_engine_settings());
  *state->ai_engine->write() = running_record(free_port());
  const auto last = *state->ai_engine->read()->last_activity();
  int wake = 0;
  IdleClock clock;
  clock.now = [&]() -> std::chrono::steady_clock::time_point {
    if (wake == 1) throw std::runtime_error("clock unreadable");
    return last + std::chrono::minutes(10);
  };
  clock.sleep = [&](std::chrono::milliseconds) { return ++wake <= 2; };
  LogCapture log;
  idle_monitor(App{nullptr, state.get()}, clock);
  std::string text = log.finish();
  EXPECT_TRUE(appear_in_order(text, {log_line("ERROR", "quillmere_desktop_lib::state", "Idle check failed: clock unreadable"),
                                     log_line("INFO", "quillmere_desktop_lib::state",
                                              "AI engine idle for 10 minutes, stopping to free resources")}))
      << text;
  EXPECT_FALSE(state->ai_engine->read()->running);
}
