// update_settings hands the idle preferences to the idle monitor, and a failed
// write hands over nothing.

#include "app/config.h"
#include "app/idle_monitor.h"
#include "commands/settings.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::test;
using namespace std::chrono_literals;

namespace {

// The order of the members matters: state is built from home and settings, which must come first.
// Destruction runs in reverse, so the state is gone before its directories are removed.
struct Fixture {
  TempDir home;
  TempDir dir;
  EngineSettings settings = test_engine_settings();
  std::unique_ptr<AppState> state = make_engine_state(home.path(), engine_stand_in(), settings);

  Fixture() {
    write_file(dir / "engine.gguf", "{}");
    auto r = state->init_database(std::string(DEFAULT_DATABASE_PASSPHRASE));
    EXPECT_TRUE(r) << r.error().display();
  }
  // Starts the main engine; its last activity is now.
  std::chrono::steady_clock::time_point start_engine() {
    // The write guard is held until the function returns, so a caller can lock the engine again
    // right afterwards. The returned time is copied out before the guard is released.
    auto engine = state->ai_engine->write();
    *engine = test_engine(engine_stand_in(), dir / "engine.gguf", settings.main_port);
    EXPECT_TRUE(engine->start());
    return *engine->last_activity();
  }
  // Returns void because the ASSERT macros need that. A failure leaves this helper but does not
  // stop the calling test.
  void exec(const std::string& sql) {
    auto db = state->db->read();
    auto conn = (*db)->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch(sql));
  }
};

commands::PartialSettings idle_minutes(int32_t m) {
  commands::PartialSettings s;
  s.ai_idle_minutes = m;
  return s;
}

}  // namespace

TEST(SettingsIdle, FiveMinutesStopAnEngineIdleForFiveNotForFour) {
  Fixture f;
  ASSERT_TRUE(commands::update_settings(idle_minutes(5), *f.state));
  EXPECT_EQ(f.state->idle_settings->read()->minutes, 5u);
  EXPECT_TRUE(f.state->idle_settings->read()->enabled);

  // Times are computed from the engine's own last activity and passed to idle_check, so no real
  // waiting is needed. The limit is inclusive: 4 min 59 s keeps the engine, exactly 5 min stops
  // it.
  auto last = f.start_engine();
  EXPECT_FALSE(idle_check(*f.state, last + 4min + 59s));
  EXPECT_TRUE(f.state->ai_engine->read()->running);
  EXPECT_TRUE(idle_check(*f.state, last + 5min));
  EXPECT_FALSE(f.state->ai_engine->read()->running);
}

TEST(SettingsIdle, EveryUpdateReappliesAndAFailedOneHandsOverNothing) {
  Fixture f;
  *f.state->idle_settings->write() = IdleSettings{false, 77};
  // Neither idle field given: the stored ones are handed over again.
  ASSERT_TRUE(commands::update_settings({}, *f.state));
  // The pair false and 77 was written only to memory. Getting true and 10 back shows that the
  // update hands over what the database holds.
  EXPECT_TRUE(f.state->idle_settings->read()->enabled);
  EXPECT_EQ(f.state->idle_settings->read()->minutes, 10u);

  // The trigger rejects just the update of the minutes row, which makes the write fail inside the
  // database.
  f.exec("CREATE TRIGGER locked BEFORE UPDATE ON settings WHEN NEW.key = 'ai_idle_minutes' "
         "BEGIN SELECT RAISE(ABORT, 'locked'); END");
  auto failed = commands::update_settings(idle_minutes(3), *f.state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Database error: locked");
  // The monitor still has 10 and not 3: the new value must be handed over only after the write has
  // succeeded.
  EXPECT_EQ(f.state->idle_settings->read()->minutes, 10u);

  auto refused = commands::update_settings(idle_minutes(0), *f.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(f.state->idle_settings->read()->minutes, 10u);
}
