// get_ai_status, start_ai_engine and stop_ai_engine: their envelopes with the
// real llama-server, a failed start, and the dedicated embeddings engine.

#include "app/state.h"
#include "commands/ai_engine_commands.h"
#include "support/engine_helpers.h"
#include "support/temp_dir.h"
#include "support/time_limits.h"

#include <gtest/gtest.h>
#include <signal.h>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<AppState> make_state(const TempDir& home) {
  PathsEnvironment env;
  env.home = home.path();
  auto paths = AppPaths::create(env);
  if (!paths) std::abort();
  auto state = AppState::create(std::move(*paths));
  if (!state) std::abort();
  return std::move(*state);
}

}  // namespace

TEST(AiEngineCommands, StatusStartStopWithTheRealServer) {
  TempDir home;
  auto state = make_state(home);
  uint16_t port = free_port();
  *state->ai_engine->write() = test_engine(llama_server_binary(), test_model("tiny-scripted.gguf"), port);
  // The stop's log is checked below: a loaded machine can take longer than
  // the tests' short grace to let the server exit, which would end it by force.
  state->ai_engine->write()->timings.stop_grace = scaled(std::chrono::seconds(5));

  EXPECT_EQ(commands::get_ai_status(*state).dump(), ai_status_envelope(false, port, false, "null", "null"));

  const std::string running = ai_status_envelope(true, port, true, R"("tiny-scripted")", "null");
  EXPECT_EQ(commands::start_ai_engine(*state).dump(), running);
  pid_t pid = state->ai_engine->read()->process->pid();
  EXPECT_EQ(commands::get_ai_status(*state).dump(), running);
  // A second start leaves the running server alone.
  EXPECT_EQ(commands::start_ai_engine(*state).dump(), running);
  EXPECT_EQ(state->ai_engine->read()->process->pid(), pid);

  // A dedicated embeddings engine is stopped and removed with the main one.
  TempDir dir;
  write_file(dir / "embed.gguf", "{}");
  uint16_t embed_port = free_port();
  {
    auto engine = state->embeddings_engine->write();
    *engine = test_engine(engine_stand_in(), dir / "embed.gguf", embed_port);
    ASSERT_TRUE((*engine)->start());
    *state->embeddings_port->write() = embed_port;
  }
  pid_t embed_pid = (*state->embeddings_engine->read())->process->pid();

  LogCapture log;
  EXPECT_EQ(commands::stop_ai_engine(*state).dump(), ai_status_envelope(false, port, false, "null", "null"));
  std::string text = log.finish();
  EXPECT_FALSE(state->ai_engine->read()->process);
  EXPECT_FALSE(*state->embeddings_engine->read());
  EXPECT_EQ(*state->embeddings_port->read(), MAIN_ENGINE_PORT);
  EXPECT_TRUE(::kill(embed_pid, 0) != 0 && errno == ESRCH);
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  auto main_stop = text.find("AI engine stopped gracefully");
  auto embed_stop = text.find("Shutting down dedicated embeddings engine to free RAM");
  ASSERT_NE(main_stop, std::string::npos) << text;
  ASSERT_NE(embed_stop, std::string::npos) << text;
  EXPECT_LT(main_stop, embed_stop);

  // Stopping a stopped engine still empties the embeddings engine member.
  {
    auto engine = state->embeddings_engine->write();
    *engine = test_engine(engine_stand_in(), dir / "embed.gguf", embed_port);
    *state->embeddings_port->write() = embed_port;
  }
  EXPECT_EQ(commands::stop_ai_engine(*state).dump(), ai_status_envelope(false, port, false, "null", "null"));
  EXPECT_FALSE(*state->embeddings_engine->read());
  EXPECT_EQ(*state->embeddings_port->read(), MAIN_ENGINE_PORT);
}

TEST(AiEngineCommands, FailedStartStillSucceeds) {
  TempDir home;
  auto state = make_state(home);
  uint16_t port = free_port();
  fs::path missing = home / "missing.gguf";
  *state->ai_engine->write() = test_engine(llama_server_binary(), missing, port);

  const std::string message = "Model file not found at " + missing.string();
  LogCapture log;
  json reply = commands::start_ai_engine(*state);
  std::string text = log.finish();
  EXPECT_EQ(reply.dump(), ai_status_envelope(false, port, false, "null", json(message).dump()));
  EXPECT_NE(text.find("ERROR quillmere_desktop_lib::commands::insights: Failed to start AI engine: AI engine error: " +
                      message + "\n"),
            std::string::npos)
      << text;
  // The error stays in the status until a start succeeds.
  EXPECT_EQ(commands::get_ai_status(*state).dump(),
            ai_status_envelope(false, port, false, "null", json(message).dump()));
}
