// The exit path's engine shutdown: the embeddings engine first, a child that
// ignores SIGTERM killed after the grace period, an engine whose lock is busy
// stopped through its process, and the main engine's SIGTERM sent right after
// the dedicated engine's.

#include "app/state.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"
#include "support/time_limits.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEngine = "quillmere_desktop_lib::services::ai_engine";
constexpr std::string_view kState = "quillmere_desktop_lib::state";

// The signal that ended a child that has not been reaped yet; 0 if it exited.
int ending_signal(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return -1;
  return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
}

struct Engines {
  TempDir home;
  TempDir dir;
  EngineSettings settings = test_engine_settings();
  std::unique_ptr<AppState> state;
  pid_t main_pid = -1;
  pid_t embed_pid = -1;

  // Both engines run the stand-in; `main_ignores_sigterm` makes the main one deaf to SIGTERM.
  explicit Engines(bool main_ignores_sigterm) {
    state = make_engine_state(home.path(), engine_stand_in(), settings);
    write_file(dir / "main.gguf", main_ignores_sigterm ? R"({"ignore_sigterm": true})" : "{}");
    write_file(dir / "embed.gguf", "{}");
    {
      auto engine = state->ai_engine->write();
      *engine = test_engine(engine_stand_in(), dir / "main.gguf", settings.main_port);
      EXPECT_TRUE(engine->start());
      main_pid = engine->process->pid();
    }
    {
      auto engine = state->embeddings_engine->write();
      *engine = test_engine(engine_stand_in(), dir / "embed.gguf", settings.dedicated_embeddings_port);
      EXPECT_TRUE((*engine)->start());
      embed_pid = (*engine)->process->pid();
      *state->embeddings_port->write() = settings.dedicated_embeddings_port;
    }
  }
};

// The exact lines of the close with both engines running, in their order.
std::string close_lines(std::string_view dedicated_end) {
  return log_line("INFO", kState, "Shutting down dedicated embeddings engine to free RAM") +
         log_line("INFO", kEngine, "Stopping AI engine") + log_line("INFO", kEngine, dedicated_end) +
         log_line("INFO", kEngine, "Stopping AI engine") + log_line("INFO", kEngine, "AI engine stopped gracefully");
}

// The captured lines without their time stamps, as log_line writes them.
std::string without_times(const std::string& text) {
  std::string out;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size() - 1;
    // "TIME LEVEL target: message": everything after the time's own space.
    size_t space = text.find(' ', from);
    size_t start = space < end ? space + 1 : from;
    out += text.substr(start, end + 1 - start);
    from = end + 1;
  }
  return out;
}

}  // namespace

// The main engine (the real server) gets its SIGTERM right after the dedicated
// engine's: it has ended while the dedicated engine, deaf to SIGTERM, is still
// in its grace period. Nothing is logged for that signal; the lines, their
// order and the state changes are those of the two stops one after the other.
TEST(ShutdownEngines, TheMainEngineIsSignalledRightAfterTheDedicatedOne) {
  TempDir home;
  TempDir dir;
  EngineSettings settings = test_engine_settings();
  auto state = make_engine_state(home.path(), llama_server_binary(), settings);
  pid_t main_pid = -1;
  pid_t embed_pid = -1;
  {
    auto engine = state->ai_engine->write();
    *engine = test_engine(llama_server_binary(), test_model("tiny-scripted.gguf"), settings.main_port);
    ASSERT_TRUE(engine->start());
    main_pid = engine->process->pid();
  }
  {
    write_file(dir / "embed.gguf", R"({"ignore_sigterm": true})");
    auto engine = state->embeddings_engine->write();
    *engine = test_engine(engine_stand_in(), dir / "embed.gguf", settings.dedicated_embeddings_port);
    ASSERT_TRUE((*engine)->start());
    // Longer than any test: the test ends the grace itself, by killing the child.
    (*engine)->timings.stop_grace = std::chrono::hours(1);
    embed_pid = (*engine)->process->pid();
    *state->embeddings_port->write() = settings.dedicated_embeddings_port;
  }

  LogCapture log;
  std::thread closing([&] { state->shutdown_engines(); });
  const bool main_ended = wait_until("the main engine's end during the dedicated engine's grace",
                                     std::chrono::seconds(30), [&] { return process_ended(main_pid); });
  // The dedicated engine's stop still waits; it sees its child end now.
  ::kill(embed_pid, SIGKILL);
  closing.join();
  const std::string text = log.finish();
  EXPECT_TRUE(main_ended);
  EXPECT_EQ(without_times(text), close_lines("AI engine stopped gracefully"));
  EXPECT_FALSE(*state->embeddings_engine->read());
  EXPECT_EQ(*state->embeddings_port->read(), settings.main_port);
  auto main = state->ai_engine->read();
  EXPECT_FALSE(main->running);
  EXPECT_FALSE(main->process);
}

TEST(ShutdownEngines, EmbeddingsFirstThenTheMainEngine) {
  Engines e(true);
  LogCapture log;
  e.state->shutdown_engines();
  std::string text = log.finish();
  EXPECT_TRUE(appear_in_order(text, {log_line("INFO", kState, "Shutting down dedicated embeddings engine to free RAM"),
                                     log_line("INFO", kEngine, "Stopping AI engine"),
                                     log_line("INFO", kEngine, "AI engine stopped gracefully"),
                                     log_line("INFO", kEngine, "Stopping AI engine"),
                                     // The main engine ignores SIGTERM: killed after the grace period.
                                     log_line("INFO", kEngine, "AI engine force stopped")}));
  EXPECT_TRUE(process_ended(e.main_pid));
  EXPECT_TRUE(process_ended(e.embed_pid));
  EXPECT_FALSE(*e.state->embeddings_engine->read());
  EXPECT_EQ(*e.state->embeddings_port->read(), e.settings.main_port);
  EXPECT_FALSE(e.state->ai_engine->read()->running);

  // With nothing left to stop it returns at once.
  LogCapture again;
  e.state->shutdown_engines();
  EXPECT_EQ(again.finish().find("Stopping AI engine"), std::string::npos);
}

// A chat turn holds the main engine's lock: the close does not wait for it.
// The deaf child gets SIGTERM, then SIGKILL after the grace period.
TEST(ShutdownEngines, BusyMainEngineIsSignalledDirectly) {
  Engines e(true);
  std::string text;
  {
    auto turn = e.state->ai_engine->read();
    LogCapture log;
    std::thread([&] { e.state->shutdown_engines(); }).join();
    text = log.finish();
    EXPECT_EQ(ending_signal(e.main_pid), SIGKILL);
    // The holder still owns the record; it sees the child gone.
    EXPECT_TRUE(turn->running);
  }
  EXPECT_TRUE(appear_in_order(text, {log_line("INFO", kState, "Shutting down dedicated embeddings engine to free RAM"),
                                     log_line("WARN", kState,
                                              "The main engine is busy; stopping its process on port " +
                                                  std::to_string(e.settings.main_port) + " directly")}));
  EXPECT_TRUE(process_ended(e.embed_pid));
  e.state->stop_ai_engine();
  EXPECT_FALSE(e.state->ai_engine->read()->process);
}

// An embeddings engine busy (for example still starting) is signalled directly
// too, before the main engine is stopped.
TEST(ShutdownEngines, BusyEmbeddingsEngineIsSignalledDirectly) {
  Engines e(false);
  std::string text;
  {
    auto busy = e.state->embeddings_engine->read();
    LogCapture log;
    std::thread([&] { e.state->shutdown_engines(); }).join();
    text = log.finish();
    EXPECT_EQ(ending_signal(e.embed_pid), SIGTERM);
  }
  EXPECT_TRUE(appear_in_order(
      text, {log_line("WARN", kState,
                      "The embeddings engine is busy; stopping its process on port " +
                          std::to_string(e.settings.dedicated_embeddings_port) + " directly"),
             log_line("INFO", kEngine, "Stopping AI engine"), log_line("INFO", kEngine, "AI engine stopped gracefully")}));
  EXPECT_TRUE(process_ended(e.main_pid));
  e.state->stop_embeddings_engine();
}
