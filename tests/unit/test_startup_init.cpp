// The setup hook in-process: a first start on an empty home with the real
// llama-server, a wrong passphrase, and the stored idle settings.

#include "lib.h"
#include "support/engine_helpers.h"
#include "support/headless_shell.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

// The log targets are compared as exact text, so renaming one in the program breaks the expected
// lines below.
constexpr std::string_view kLib = "quillmere_desktop_lib";
constexpr std::string_view kState = "quillmere_desktop_lib::state";

// Notes what was in place when the window was asked to show itself.
class WatchingShell : public RecordingShell {
 public:
  // Keeps only a reference, so the state must outlive the shell; the test declares the state first
  // for that reason.
  explicit WatchingShell(const AppState& s) : state_(s) {}
  bool show_main_window() override {
    // Each read guard is a temporary that ends with its statement, so no lock is held while the
    // base class shows the window.
    engine_running_at_show = state_.ai_engine->read()->running;
    database_at_show = static_cast<bool>(*state_.db->read());
    return RecordingShell::show_main_window();
  }
  // Both flags start out false, so a window that is never shown fails the checks as well.
  bool engine_running_at_show = false;
  bool database_at_show = false;

 private:
  const AppState& state_;
};

// The idle monitor ends at once instead of sleeping for a minute.
IdleClock no_idle_monitor() {
  IdleClock c;
  // Returning false tells the monitor to stop, so no background loop outlives the test.
  c.sleep = [](std::chrono::milliseconds) { return false; };
  return c;
}

}  // namespace

TEST(SetupHook, FirstStartOnAnEmptyHome) {
  TempDir home;
  // Puts a small model where the default search looks, so that the hook has something to start
  // without any stored assignment.
  place_default_model(home.path(), test_model("tiny-random.gguf"));
  EngineSettings settings = test_engine_settings();
  auto state = make_engine_state(home.path(), llama_server_binary(), settings);
  WatchingShell shell(*state);
  App app{&shell, state.get()};
  // Confirms that this really is a first start; otherwise the check for the file after the hook
  // would prove nothing.
  ASSERT_FALSE(fs::exists(state->paths.database_path));

  LogCapture log;
  setup_hook(app, no_idle_monitor());
  std::string text = log.finish();
  // The embeddings service is expected on the main engine's port, because no dedicated embeddings
  // engine is running in this setup.
  const std::string port = std::to_string(settings.main_port);
  EXPECT_TRUE(appear_in_order(
      text, {log_line("INFO", kLib, "Database initialized successfully"),
             log_line("INFO", kState, "No processing model assigned - attempting to start with default model"),
             log_line("INFO", kState, "AI engine started successfully (vision: disabled)"),
             log_line("INFO", kState, "Embeddings service initialized successfully on port " + port + " after 1 attempt(s)"),
             log_line("INFO", kLib, "Application setup complete")}));
  EXPECT_TRUE(fs::exists(state->paths.database_path));
  EXPECT_TRUE(shell.window_shown());
  // These flags were taken at the moment of showing. They prove the order, which checking the
  // state after the hook could not: database and engine first, then the window.
  EXPECT_TRUE(shell.engine_running_at_show);
  EXPECT_TRUE(shell.database_at_show);
  IdleSettings idle = *state->idle_settings->read();
  EXPECT_TRUE(idle.enabled);
  EXPECT_EQ(idle.minutes, 10u);
  // The engine is a real child process using files under the temporary home, so it is stopped
  // before that directory is removed.
  state->shutdown_engines();
}

TEST(SetupHook, WrongPassphraseStartsNoEngine) {
  TempDir home;
  place_default_model(home.path(), test_model("tiny-random.gguf"));
  auto state = make_engine_state(home.path(), llama_server_binary(), test_engine_settings());
  // Creates the database with the right passphrase first. Dropping it from its slot and changing
  // the configured passphrase then makes the hook open an existing file with the wrong one.
  ASSERT_TRUE(state->init_database(state->config.database_passphrase));
  state->db->write()->reset();
  state->config.database_passphrase = "not the passphrase";
  RecordingShell shell;
  App app{&shell, state.get()};

  LogCapture log;
  setup_hook(app, no_idle_monitor());
  std::string text = log.finish();
  EXPECT_TRUE(appear_in_order(
      text, {log_line("ERROR", kLib, "Failed to initialize database: Encryption error: Invalid passphrase or corrupted database"),
             log_line("INFO", kLib, "Application setup complete")}));
  // A wrong passphrase must neither lead to the fallback initialization nor reach the engine
  // start. The window still opens, so the user is not left with nothing on screen.
  EXPECT_EQ(text.find("Attempting fallback initialization"), std::string::npos) << text;
  EXPECT_EQ(text.find("No processing model assigned"), std::string::npos) << text;
  EXPECT_FALSE(state->ai_engine->read()->running);
  EXPECT_FALSE(*state->db->read());
  EXPECT_TRUE(shell.window_shown());
}

TEST(SetupHook, StoredIdleSettingsTakeEffect) {
  TempDir home;
  EngineSettings settings = test_engine_settings();
  // The server path below does not exist, so no engine can answer; a single probe keeps the test
  // from going through repeated attempts.
  settings.embeddings_probe_attempts = 1;
  auto state = make_engine_state(home.path(), home / "no-server", settings);
  ASSERT_TRUE(state->init_database(state->config.database_passphrase));
  {
    // The inner scope releases the connection and the read guard before the slot is locked for
    // writing below. Holding them there would make this thread wait for itself.
    auto slot = state->db->read();
    auto conn = (*slot)->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch("UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';"
                                       "UPDATE settings SET value = '30' WHERE key = 'ai_idle_minutes';"));
  }
  // Closes the database so that initialize has to open it again and read the stored values, as a
  // restart would.
  state->db->write()->reset();
  state->initialize(state->config.database_passphrase);
  IdleSettings idle = *state->idle_settings->read();
  // Both values differ from the defaults of true and 10, so they can only have come from the
  // database.
  EXPECT_FALSE(idle.enabled);
  EXPECT_EQ(idle.minutes, 30u);
}
