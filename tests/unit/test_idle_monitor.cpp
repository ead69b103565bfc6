// The idle monitor on an injected clock: when it stops the engines, and that
// it stops the dedicated embeddings engine with the main one.

#include "idle_monitor.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {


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
