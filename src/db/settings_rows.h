#pragma once
// The settings table's rows (one key and one stored text a row): the walk over
// them, the integer reader every numeric value goes through, the user's
// preferences read from them and written back.

#include "db/sqlite.h"
#include "support/error.h"
#include "support/json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::db {

// Runs `sql` (a SELECT of key, value) and hands every row to `apply`. A value
// that is not text, or a failed step, fails the whole walk.
VoidResult each_setting_row(Connection& conn, std::string_view sql,
                            const std::function<void(std::string_view key, std::string_view value)>& apply);

// A decimal 32-bit signed integer with an optional sign and nothing else.
std::optional<int32_t> parse_setting_int(std::string_view value);

// The user's preferences, as stored in the settings table (defaults for
// missing rows).
struct AppSettings {
  std::string network_mode = "offline";
  std::string update_channel = "stable";
  bool telemetry_enabled = false;
  std::string theme = "system";
  int32_t sidebar_width = 250;
  std::optional<std::string> default_folder;
  bool ai_idle_enabled = true;
  int32_t ai_idle_minutes = 10;

  // Members in field order; default_folder left out when absent.
  json to_json() const;
};

// The network modes; anything else stored reads as "offline", so a typo can
// never open the network of a program that is offline by default.
inline constexpr std::string_view kNetworkModes[] = {"offline", "security_updates", "full"};
bool known_network_mode(std::string_view mode);

// Applies one stored row to `s` (keys outside the eight are ignored).
void apply_setting_row(AppSettings& s, std::string_view key, std::string_view value);
// Reads the eight keys over the whole table; the caller holds the connection.
Result<AppSettings> read_settings(Connection& conn);
VoidResult upsert_setting(Connection& conn, std::string_view key, std::string_view value,
                          std::string_view updated_at);
// All eight rows in one transaction, or none: a half-written set would leave
// the settings page showing values the program does not use. The caller holds
// the connection.
VoidResult write_settings(Connection& conn, const AppSettings& s, std::string_view updated_at);

}  // namespace qm::db
