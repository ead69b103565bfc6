/*
 * Turns two rows of the settings table into an (enabled, minutes) pair by starting from the
 * defaults and overwriting each one when its row turns up.
 */
#include "db/idle_settings.h"

#include "db/settings_rows.h"

namespace qm::db {

bool parse_idle_enabled(std::string_view value) { return value != "false"; }

uint64_t parse_idle_minutes(std::string_view value) {
  auto n = parse_setting_int(value);
  // "0", "121" and "ten" all give 10, and "+5" gives 5. The range test sees the signed number, so
  // "-3" is refused before the cast could make it huge.
  return n && idle_minutes_in_range(*n) ? static_cast<uint64_t>(*n) : kDefaultIdleMinutes;
}

Result<std::pair<bool, uint64_t>> load_idle_settings(Database& db) {
  QM_TRY_ASSIGN(auto conn, db.lock());
  bool enabled = kDefaultIdleEnabled;
  uint64_t minutes = kDefaultIdleMinutes;
  QM_TRY(each_setting_row(*conn,
                          "SELECT key, value FROM settings WHERE key IN ('ai_idle_enabled', 'ai_idle_minutes')",
                          [&](std::string_view key, std::string_view value) {
                            if (key == "ai_idle_enabled") enabled = parse_idle_enabled(value);
                            else if (key == "ai_idle_minutes") minutes = parse_idle_minutes(value);
                          }));
  return std::pair{enabled, minutes};
}

}  // namespace qm::db
