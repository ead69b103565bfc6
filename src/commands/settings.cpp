#include "commands/settings.h"

#include "dispatch/wrapper.h"
#include "db/idle_settings.h"
#include "support/log.h"
#include "support/time.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qm::commands {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::settings";

// Every leading and every trailing double quote removed.
std::string unquote(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

// A decimal 32-bit signed integer with an optional sign and nothing else.
std::optional<int32_t> parse_i32(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    n = n * 10 + (c - '0');
    if (n > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

bool idle_minutes_in_range(int64_t m) { return m >= db::kMinIdleMinutes && m <= db::kMaxIdleMinutes; }

bool known_network_mode(std::string_view mode) {
  return std::find(std::begin(kNetworkModes), std::end(kNetworkModes), mode) != std::end(kNetworkModes);
}

std::string stored_text(std::string_view v) { return "\"" + std::string(v) + "\""; }

}  // namespace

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

void apply_setting_row(AppSettings& s, std::string_view key, std::string_view value) {
  if (key == "network_mode") {
    std::string mode = unquote(value);
    s.network_mode = known_network_mode(mode) ? mode : "offline";
  } else if (key == "update_channel") {
    s.update_channel = unquote(value);
  } else if (key == "telemetry_enabled") {
    s.telemetry_enabled = value == "true";
  } else if (key == "theme") {
    s.theme = unquote(value);
  } else if (key == "sidebar_width") {
    s.sidebar_width = parse_i32(value).value_or(250);
  } else if (key == "default_folder") {
    if (value == "null") s.default_folder.reset();
    else s.default_folder = unquote(value);
  } else if (key == "ai_idle_enabled") {
    s.ai_idle_enabled = value != "false";
  } else if (key == "ai_idle_minutes") {
    // A stored value outside 1..120 would reach the idle monitor through the
    // settings page, which sends its whole copy back: read it as the default.
    // The idle monitor reads the same row with db::parse_idle_minutes, an
    // unsigned reader, because its minutes become a duration; this one reads
    // the page's signed 32-bit field. They differ in form only: after the
    // range check both give the same minutes for every stored text.
    auto m = parse_i32(value);
    s.ai_idle_minutes = m && idle_minutes_in_range(*m) ? *m : static_cast<int32_t>(db::kDefaultIdleMinutes);
  }
}

Result<AppSettings> read_settings(db::Connection& conn) {
  QM_DEBUG(kTarget, "Getting settings");
  AppSettings s;
  auto st = conn.prepare("SELECT key, value FROM settings");
  QM_TRY(st);
  while (true) {
    auto row = st->step();
    QM_TRY(row);
    if (!*row) break;
    auto key = st->text(0);
    QM_TRY(key);
    auto value = st->text(1);
    QM_TRY(value);
    apply_setting_row(s, *key, *value);
  }
  return s;
}

std::expected<AppSettings, ApiError> load_settings(const AppState& state) {
  return with_database(state, ErrorCode::DatabaseError,
                       [](db::Database& db) -> std::expected<AppSettings, ApiError> {
                         auto conn = db.lock();
                         if (!conn) return std::unexpected(ApiError::from_app_error(conn.error()));
                         auto s = read_settings(**conn);
                         if (!s) return std::unexpected(ApiError::from_app_error(s.error()));
                         return std::move(*s);
                       });
}

VoidResult upsert_setting(db::Connection& conn, std::string_view key, std::string_view value,
                          std::string_view updated_at) {
  auto r = conn.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value, updated_at = excluded.updated_at",
      {std::string(key), std::string(value), std::string(updated_at)});
  QM_TRY(r);
  return {};
}

CommandResult get_settings(const AppState& state) {
  auto s = load_settings(state);
  if (!s) return std::unexpected(std::move(s.error()));
  return s->to_json();
}

CommandResult update_settings(PartialSettings given, const AppState& state) {
  QM_INFO(kTarget, "Updating settings");
  return with_database(state, ErrorCode::DatabaseError, [&](db::Database& db) -> CommandResult {
    if (given.ai_idle_minutes && !idle_minutes_in_range(*given.ai_idle_minutes)) {
      return std::unexpected(ApiError(ErrorCode::ValidationError, "ai_idle_minutes must be between 1 and 120"));
    }
    if (given.network_mode && !known_network_mode(*given.network_mode)) {
      return std::unexpected(
          ApiError(ErrorCode::ValidationError, "network_mode must be one of offline, security_updates, full"));
    }

    AppSettings merged;
    {
      auto conn = db.lock();
      if (!conn) return std::unexpected(ApiError::from_app_error(conn.error()));
      auto current = read_settings(**conn);
      if (!current) return std::unexpected(ApiError::from_app_error(current.error()));
      merged = std::move(*current);
      if (given.network_mode) merged.network_mode = std::move(*given.network_mode);
      if (given.update_channel) merged.update_channel = std::move(*given.update_channel);
      if (given.telemetry_enabled) merged.telemetry_enabled = *given.telemetry_enabled;
      if (given.theme) merged.theme = std::move(*given.theme);
      if (given.sidebar_width) merged.sidebar_width = *given.sidebar_width;
      if (given.default_folder) merged.default_folder = std::move(*given.default_folder);
      if (given.ai_idle_enabled) merged.ai_idle_enabled = *given.ai_idle_enabled;
      if (given.ai_idle_minutes) merged.ai_idle_minutes = *given.ai_idle_minutes;

      const std::string now = time::now_rfc3339();
      const std::pair<std::string_view, std::string> rows[] = {
          {"network_mode", stored_text(merged.network_mode)},
          {"update_channel", stored_text(merged.update_channel)},
          {"telemetry_enabled", merged.telemetry_enabled ? "true" : "false"},
          {"theme", stored_text(merged.theme)},
          {"sidebar_width", std::to_string(merged.sidebar_width)},
          {"default_folder", merged.default_folder ? stored_text(*merged.default_folder) : "null"},
          {"ai_idle_enabled", merged.ai_idle_enabled ? "true" : "false"},
          {"ai_idle_minutes", std::to_string(merged.ai_idle_minutes)},
      };
      // All eight rows or none: a half-written set would leave the settings page
      // showing values the program does not use.
      db::Connection& c = **conn;
      auto written = db::with_transaction(c, [&]() -> VoidResult {
        for (const auto& [key, value] : rows) {
          if (auto r = upsert_setting(c, key, value, now); !r) return r;
        }
        return {};
      });
      if (!written) return std::unexpected(ApiError::from_app_error(written.error()));
    }
    state.update_idle_settings(IdleSettings{merged.ai_idle_enabled, static_cast<uint64_t>(merged.ai_idle_minutes)});
    return merged.to_json();
  });
}

namespace {

// What a check found, with the updater that fetches it.
struct PendingUpdate {
  updater::Updater updater;
  updater::FoundUpdate update;
};
// The verified package and the version it was verified for.
struct DownloadedUpdate {
  std::string version;
  std::string bytes;
};

// Process-wide holders. Lock order: PENDING_UPDATE before DOWNLOADED_UPDATE_BYTES.
struct PendingHolder {
  std::mutex mutex;  // guards value
  std::optional<PendingUpdate> value;
};
struct DownloadedHolder {
  std::mutex mutex;  // guards value
  std::optional<DownloadedUpdate> value;
};
PendingHolder& PENDING_UPDATE() {
  static PendingHolder h;
  return h;
}
DownloadedHolder& DOWNLOADED_UPDATE_BYTES() {
  static DownloadedHolder h;
  return h;
}

json update_info(bool available, const updater::FoundUpdate* u) {
  json j = json::object();
  j["available"] = available;
  j["current_version"] = std::string(updater::CURRENT_VERSION);
  if (u) {
    j["latest_version"] = u->version;
    if (u->notes) j["release_notes"] = *u->notes;
  }
  return j;
}

}  // namespace
CommandResult check_for_updates(const App&, const AppState& state) {
  QM_INFO(kTarget, "Checking for updates");
  auto settings = load_settings(state);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Unknown modes read as "offline" already; only the two online modes go on.
  if (settings->network_mode != "security_updates" && settings->network_mode != "full") {
    QM_INFO(kTarget, "Skipping update check - offline mode");
    return update_info(false, nullptr);
  }
  auto u = updater::Updater::create(state.updater);
  if (!u) return std::unexpected(ApiError(ErrorCode::InternalError, "Failed to get updater: " + u.error().text()));
  auto found = u->check();
  if (!found) {
    QM_ERROR(kTarget, "Update check failed: {}", found.error().text());
    return std::unexpected(ApiError(ErrorCode::NetworkError, "Failed to check for updates: " + found.error().text()));
  }
  if (!*found) {
    QM_INFO(kTarget, "No updates available");
    return update_info(false, nullptr);
  }
  json reply = update_info(true, &**found);
  auto& pending = PENDING_UPDATE();
  std::lock_guard l(pending.mutex);
  pending.value.emplace(PendingUpdate{std::move(*u), std::move(**found)});
  return reply;
}

CommandResult download_update(const App& app, const AppState&) {
  QM_INFO(kTarget, "Downloading update");
  auto& pending = PENDING_UPDATE();
  std::lock_guard l(pending.mutex);
  if (!pending.value)
    return std::unexpected(ApiError(ErrorCode::InternalError, "No update available. Please check for updates first."));
  std::atomic<uint64_t> received{0};
  auto on_chunk = [&](uint64_t len, std::optional<uint64_t> total) {
    uint64_t now = received.fetch_add(len) + len;
    QM_DEBUG(kTarget, "Download progress: {} / {}", now, total ? fmt::format("Some({})", *total) : "None");
    json p = json::object();
    p["downloaded"] = now;
    p["total"] = nullable(total);
    app.emit("update:download-progress", p);
  };
  auto bytes = pending.value->updater.download(pending.value->update, on_chunk,
                                               [] { QM_INFO(kTarget, "Download finished"); });
  if (!bytes) return std::unexpected(ApiError(ErrorCode::NetworkError, "Failed to download update: " + bytes.error().text()));
  const uint64_t n = bytes->size();
  QM_INFO(kTarget, "Update downloaded: {} bytes", n);
  {
    auto& downloaded = DOWNLOADED_UPDATE_BYTES();
    std::lock_guard d(downloaded.mutex);
    downloaded.value.emplace(DownloadedUpdate{pending.value->update.version, std::move(*bytes)});
  }
  json reply = json::object();
  reply["downloaded_bytes"] = n;
  reply["total_bytes"] = n;
  reply["complete"] = true;
  return reply;
}

CommandResult install_update(const AppState&) {
  QM_INFO(kTarget, "Installing update");
  auto& pending = PENDING_UPDATE();
  std::lock_guard l(pending.mutex);
  if (!pending.value)
    return std::unexpected(ApiError(ErrorCode::InternalError, "No update available. Please check for updates first."));
  auto& downloaded = DOWNLOADED_UPDATE_BYTES();
  std::unique_lock d(downloaded.mutex);
  std::optional<DownloadedUpdate> taken = std::exchange(downloaded.value, std::nullopt);
  // Bytes verified for another version than the one now offered are not this update's.
  if (!taken || taken->version != pending.value->update.version)
    return std::unexpected(ApiError(ErrorCode::InternalError, "Update not downloaded. Please download the update first."));
  auto r = pending.value->updater.install(pending.value->update, taken->bytes);
  taken.reset();
  d.unlock();
  if (!r) return std::unexpected(ApiError(ErrorCode::InternalError, "Failed to install update: " + r.error().text()));
  QM_INFO(kTarget, "Update installed successfully");
  return json(true);
}

void register_settings(CommandTable& t) {
  add_command(t, "get_settings", keys(), [](const App& app) { return get_settings(*app.state); });
  add_command(t, "update_settings", keys(arg::Record<PartialSettings>{"settings"}),
              [](PartialSettings settings, const App& app) { return update_settings(std::move(settings), *app.state); });
  add_command(t, "check_for_updates", keys(), [](const App& app) { return check_for_updates(app, *app.state); });
  add_command(t, "download_update", keys(), [](const App& app) { return download_update(app, *app.state); });
  add_command(t, "install_update", keys(), [](const App& app) { return install_update(*app.state); });
  add_command(t, "reset_to_factory", keys(), [](const App& app) { return reset_to_factory(*app.state); });
}

}  // namespace qm::commands
