/*
 * Carries the user's preferences between AppSettings and the key/value rows of the settings table.
 * Text is stored inside double quotes, numbers and booleans bare, and a missing folder as the bare
 * word null. Reading starts from the struct's defaults and lets each known row overwrite its
 * field; writing turns all fields back into rows and upserts them in one transaction.
 */
#include "db/settings_rows.h"

#include "db/idle_settings.h"
#include "support/log.h"

#include <algorithm>
#include <utility>

namespace qm::db {
namespace {
// The settings commands' target: the rows are read and written for them.
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::settings";

// Every leading and every trailing double quote removed.
std::string unquote(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

std::string stored_text(std::string_view v) { return "\"" + std::string(v) + "\""; }

}  // namespace

// Rows handed on before a failure have already been applied, so a caller must drop what it
// collected when this fails, as read_settings does.
VoidResult each_setting_row(Connection& conn, std::string_view sql,
                            const std::function<void(std::string_view key, std::string_view value)>& apply) {
  QM_TRY_ASSIGN(auto st, conn.prepare(sql));
  return st.each_row([&](Statement& row) -> VoidResult {
    QM_TRY_ASSIGN(auto key, row.text(0));
    QM_TRY_ASSIGN(auto value, row.text(1));
    apply(key, value);
    return {};
  });
}

// "-5" gives -5 and "007" gives 7, while "", "+", " 7" and "7.0" give nothing.
std::optional<int32_t> parse_setting_int(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    n = n * 10 + (c - '0');
    // Stops long digit strings before the 64-bit sum can overflow. The limit is one above
    // INT32_MAX because the sign is applied later: "-2147483648" must pass here, and "2147483648"
    // is refused by the range test below.
    if (n > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

json AppSettings::to_json() const {
  json j = json::object();
  j["network_mode"] = network_mode;
  j["update_channel"] = update_channel;
  j["telemetry_enabled"] = telemetry_enabled;
  j["theme"] = theme;
  j["sidebar_width"] = sidebar_width;
  if (default_folder) j["default_folder"] = *default_folder;
  j["ai_idle_enabled"] = ai_idle_enabled;
  j["ai_idle_minutes"] = ai_idle_minutes;
  return j;
}

bool known_network_mode(std::string_view mode) {
  return std::find(std::begin(kNetworkModes), std::end(kNetworkModes), mode) != std::end(kNetworkModes);
}

void apply_setting_row(AppSettings& s, std::string_view key, std::string_view value) {
  if (key == "network_mode") {
    std::string mode = unquote(value);
    s.network_mode = known_network_mode(mode) ? mode : "offline";
  } else if (key == "update_channel") {
    s.update_channel = unquote(value);
  } else if (key == "telemetry_enabled") {
    // Only the exact text "true" turns this on, whereas only "false" turns ai_idle_enabled off;
    // unknown text thus lands on the default of each.
    s.telemetry_enabled = value == "true";
  } else if (key == "theme") {
    s.theme = unquote(value);
  } else if (key == "sidebar_width") {
    s.sidebar_width = parse_setting_int(value).value_or(250);
  } else if (key == "default_folder") {
    // Compared before the quotes come off: bare null means no folder, while a folder whose text is
    // null was stored with quotes and is kept.
    if (value == "null") s.default_folder.reset();
    else s.default_folder = unquote(value);
  } else if (key == "ai_idle_enabled") {
    s.ai_idle_enabled = parse_idle_enabled(value);
  } else if (key == "ai_idle_minutes") {
    // The idle monitor's reader: a stored value outside 1..120 would reach the
    // idle monitor through the settings page, which sends its whole copy back.
    s.ai_idle_minutes = static_cast<int32_t>(parse_idle_minutes(value));
  }
}

Result<AppSettings> read_settings(Connection& conn) {
  QM_DEBUG(kTarget, "Getting settings");
  AppSettings s;
  QM_TRY(each_setting_row(conn, "SELECT key, value FROM settings",
                          [&](std::string_view key, std::string_view value) { apply_setting_row(s, key, value); }));
  return s;
}

// An existing key keeps its row and gets the new value and time, so this works whether or not a
// migration inserted the key.
VoidResult upsert_setting(Connection& conn, std::string_view key, std::string_view value,
                          std::string_view updated_at) {
  QM_TRY(conn.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value, updated_at = excluded.updated_at",
      {std::string(key), std::string(value), std::string(updated_at)}));
  return {};
}

VoidResult write_settings(Connection& conn, const AppSettings& s, std::string_view updated_at) {
  // Each value must have the form that apply_setting_row parses, so a new setting needs a line
  // here and a branch there. The array owns the strings and outlives the transaction that reads
  // them.
  const std::pair<std::string_view, std::string> rows[] = {
      {"network_mode", stored_text(s.network_mode)},
      {"update_channel", stored_text(s.update_channel)},
      {"telemetry_enabled", s.telemetry_enabled ? "true" : "false"},
      {"theme", stored_text(s.theme)},
      {"sidebar_width", std::to_string(s.sidebar_width)},
      {"default_folder", s.default_folder ? stored_text(*s.default_folder) : "null"},
      {"ai_idle_enabled", s.ai_idle_enabled ? "true" : "false"},
      {"ai_idle_minutes", std::to_string(s.ai_idle_minutes)},
  };
  return with_transaction(conn, [&]() -> VoidResult {
    for (const auto& [key, value] : rows) {
      if (auto r = upsert_setting(conn, key, value, updated_at); !r) return r;
    }
    return {};
  });
}

}  // namespace qm::db
