#pragma once
// Reads the stored idle-stop settings (keys ai_idle_enabled, ai_idle_minutes).

#include "db/database.h"
#include "error.h"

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

// Only the exact text "false" disables the idle stop.
bool parse_idle_enabled(std::string_view value);
// An unsigned decimal: an optional '+' and one or more ASCII digits, nothing
// else, within 1..120; anything else gives the default. The settings page
// reads the row as a signed 32-bit field (commands::apply_setting_row); both
// give the same minutes for every text.
uint64_t parse_idle_minutes(std::string_view value);

// (enabled, minutes) from the settings table; a key without a row keeps its
// default. Takes the connection mutex itself; the caller holds the read lock of
// AppState.db until it has stored the result. Any failure (including a value
// that is not text, or a poisoned mutex) discards the partial values.
Result<std::pair<bool, uint64_t>> load_idle_settings(Database& db);

}  // namespace qm::db
