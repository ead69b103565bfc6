// Reading the stored idle-stop settings.

#include "db/idle_settings.h"
#include "db/settings_rows.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace qm;
using test::TempDir;

// Checks how stored idle-stop settings become an enabled flag and a number of minutes. The table
// test feeds raw strings to the two parsers and to the settings page's row reader, which must
// agree on each string. The fixture tests then go through a real database: set() changes rows by
// SQL, and load() reads both values back as one pair or an error.
TEST(IdleSettings, ParsingTable) {
  struct EnabledCase {
    std::string value;
    bool enabled;
  };
  // Only the exact lowercase word turns the feature off; "FALSE", "0", an empty value and "false "
  // with its trailing space all leave it on.
  std::vector<EnabledCase> enabled = {
      {"false", false}, {"true", true},    {"FALSE", true}, {"False", true},
      {"0", true},      {"", true},        {"\"false\"", true}, {"false ", true},
  };
  for (const auto& c : enabled) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(db::parse_idle_enabled(c.value), c.enabled);
    db::AppSettings page;
    db::apply_setting_row(page, "ai_idle_enabled", c.value);
    EXPECT_EQ(page.ai_idle_enabled, c.enabled) << "the settings page reads the row as the idle monitor does";
  }

  struct MinutesCase {
    std::string value;
    uint64_t minutes;
  };
  // One leading plus and leading zeros are accepted, so "+15" gives 15 and "007" gives 7, while a
  // space on either side rejects the value. 18446744073709551615 still fits uint64_t but is out of
  // range, and one more overflows; both end at 10.
  std::vector<MinutesCase> minutes = {
      {"30", 30},
      {"1", 1},
      {"120", 120},
      // Outside 1..120: the default, never a stop at every check or never.
      {"0", 10},
      {"121", 10},
      {"18446744073709551615", 10},
      {"+15", 15},
      {"007", 7},
      {"18446744073709551616", 10},  // one above the largest
      {"99999999999999999999", 10},
      {"", 10},
      {"+", 10},
      {"-", 10},
      {"-1", 10},
      {"-0", 10},
      {" 5", 10},
      {"5 ", 10},
      {"1.5", 10},
      {"abc", 10},
      {"++5", 10},
      {"\"10\"", 10},
      {"\xd9\xa5", 10},  // a non-ASCII digit
  };
  for (const auto& c : minutes) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(db::parse_idle_minutes(c.value), c.minutes);
    db::AppSettings page;
    db::apply_setting_row(page, "ai_idle_minutes", c.value);
    EXPECT_EQ(static_cast<uint64_t>(page.ai_idle_minutes), c.minutes)
        << "the settings page reads the row as the idle monitor does";
  }
}

class IdleSettingsLoad : public testing::Test {
 protected:
  // Both guards live until the return, the connection's released first, so load() can take its own
  // afterwards.
  void set(const std::string& sql) {
    auto slot = state->db->read();
    auto conn = (*slot)->lock();
    if (auto r = (*conn)->execute_batch(sql); !r) throw std::runtime_error(r.error().display());
  }
  Result<std::pair<bool, uint64_t>> load() {
    auto slot = state->db->read();
    return db::load_idle_settings(**slot);
  }
  // Declared before state so that it is destroyed after it: the database closes before its
  // directory goes.
  TempDir home;
  std::unique_ptr<AppState> state = test::make_state_with_database(home.path());
};

TEST_F(IdleSettingsLoad, FreshDatabaseGivesTheDefaults) {
  auto r = load();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::pair(true, uint64_t{10}));
}

// UPDATE changes nothing where a row is absent, so the first step relies on a fresh database
// already holding both rows.
TEST_F(IdleSettingsLoad, StoredValuesAndMissingRows) {
  set("UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';"
      "UPDATE settings SET value = '30' WHERE key = 'ai_idle_minutes';");
  EXPECT_EQ(*load(), std::pair(false, uint64_t{30}));

  set("DELETE FROM settings WHERE key = 'ai_idle_minutes';");
  EXPECT_EQ(*load(), std::pair(false, uint64_t{10}));

  set("UPDATE settings SET value = '\"false\"' WHERE key = 'ai_idle_enabled';"
      "INSERT INTO settings VALUES ('ai_idle_minutes', ' 5', 't');");
  EXPECT_EQ(*load(), std::pair(true, uint64_t{10}));
}

// The blob's bytes spell "10", which is also the default, so only the error shows that it was not
// read as text or replaced. The valid "false" beside it is not returned either.
TEST_F(IdleSettingsLoad, ValueThatIsNotTextFailsTheWholeLoad) {
  set("UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';"
      "UPDATE settings SET value = x'3130' WHERE key = 'ai_idle_minutes';");
  auto r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
}

// A lock failure must surface as an error, not as the defaults.
TEST_F(IdleSettingsLoad, PoisonedMutexFailsWithTheWrapperText) {
  state->db->read()->get()->poison();
  auto r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Database error: Execute returned results - did you mean to call query?");
}
