#pragma once
// Reads the stored idle-stop settings (keys ai_idle_enabled, ai_idle_minutes).

#include "db/database.h"
#include "support/error.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace qm::db {

inline constexpr bool kDefaultIdleEnabled = true;
inline constexpr uint64_t kDefaultIdleMinutes = 10;
// Where an idle time takes effect it lies in this range: 0 would stop the
// engines at every check, and a huge value would never stop them.
inline constexpr int64_t kMinIdleMinutes = 1;
inline constexpr int64_t kMaxIdleMinutes = 120;
inline constexpr bool idle_minutes_in_range(int64_t m) { return m >= kMinIdleMinutes && m <= kMaxIdleMinutes; }

// Only the exact text "false" disables the idle stop.
bool parse_idle_enabled(std::string_view value);
// A decimal with an optional sign (parse_setting_int) within 1..120; anything
// else gives the default. The settings page reads the row with it too
// (apply_setting_row).
uint64_t parse_idle_minutes(std::string_view value);

// (enabled, minutes) from the settings table; a key without a row keeps its
// default. Takes the connection mutex itself; the caller holds the read lock of
// AppState.db until it has stored the result. Any failure (including a value
// that is not text, or a poisoned mutex) discards the partial values.
Result<std::pair<bool, uint64_t>> load_idle_settings(Database& db);

}  // namespace qm::db
