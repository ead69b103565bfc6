/*
 * Reads and updates the stored settings, and carries an application update through check, download
 * and install. A settings change is merged into the stored values and written, then passed on to
 * the idle settings and the model downloads. The three update commands share two process-wide
 * holders: a check that finds something fills the first, a download needs the first and fills the
 * second with the package, and an install needs both and empties the second. They therefore
 * succeed only in that order.
 */
#include "commands/settings.h"

#include "commands/models.h"
#include "dispatch/wrapper.h"
#include "db/idle_settings.h"
#include "support/log.h"
#include "support/time.h"

#include <atomic>
#include <mutex>

namespace qm::commands {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::settings";
}  // namespace

std::expected<db::AppSettings, ApiError> load_settings(const AppState& state) {
  return with_database(state, ErrorCode::DatabaseError,
                       [](db::Database& db) -> std::expected<db::AppSettings, ApiError> {
                         auto conn = db.lock();
                         // A failed lock and a failed read both leave as command errors, so
                         // callers see one error type whatever went wrong.
                         if (!conn) return command_failure(conn.error());
                         auto s = db::read_settings(**conn);
                         if (!s) return command_failure(s.error());
                         return std::move(*s);
                       });
}

CommandResult get_settings(const AppState& state) {
  QM_TRY_ASSIGN(auto s, load_settings(state));
  return s.to_json();
}

namespace {

// The given settings merged into the stored ones and written, the idle
// settings handed to the state; the merged settings.
std::expected<db::AppSettings, ApiError> store_settings(PartialSettings given, const AppState& state) {
  using Stored = std::expected<db::AppSettings, ApiError>;
  return with_database(state, ErrorCode::DatabaseError, [&](db::Database& db) -> Stored {
    // Both checks come before the connection is locked, so one bad field rejects the whole request
    // and nothing is stored. For ai_idle_minutes, 1 and 120 pass while 0 and 121 fail; a field
    // that was not given is not checked.
    if (given.ai_idle_minutes && !db::idle_minutes_in_range(*given.ai_idle_minutes)) {
      return std::unexpected(ApiError(ErrorCode::ValidationError, "ai_idle_minutes must be between 1 and 120"));
    }
    if (given.network_mode && !db::known_network_mode(*given.network_mode)) {
      return std::unexpected(
          ApiError(ErrorCode::ValidationError, "network_mode must be one of offline, security_updates, full"));
    }

    // Declared outside the block because it is still needed after the connection has been
    // released.
    db::AppSettings merged;
    {
      // One hold of the connection covers both the read and the write. If it were released in
      // between, two updates could start from the same stored values and the later write would
      // undo the earlier one.
      auto conn = db.lock();
      if (!conn) return command_failure(conn.error());
      auto current = db::read_settings(**conn);
      if (!current) return command_failure(current.error());
      merged = std::move(*current);
      // A field that was not given keeps its stored value. A request with only theme set changes
      // the theme and writes the other seven preferences back as they were read.
      if (given.network_mode) merged.network_mode = std::move(*given.network_mode);
      if (given.update_channel) merged.update_channel = std::move(*given.update_channel);
      if (given.telemetry_enabled) merged.telemetry_enabled = *given.telemetry_enabled;
      if (given.theme) merged.theme = std::move(*given.theme);
      if (given.sidebar_width) merged.sidebar_width = *given.sidebar_width;
      if (given.default_folder) merged.default_folder = std::move(*given.default_folder);
      if (given.ai_idle_enabled) merged.ai_idle_enabled = *given.ai_idle_enabled;
      if (given.ai_idle_minutes) merged.ai_idle_minutes = *given.ai_idle_minutes;

      // The whole merged record is written, stamped with the current time, and not just the fields
      // that were given.
      auto written = db::write_settings(**conn, merged, time::now_rfc3339());
      if (!written) return command_failure(written.error());
    }
    // Reached only after the write succeeded, so a failed write leaves the running idle settings
    // as they were. The connection has been released by now, but the call is still inside
    // with_database.
    state.update_idle_settings(IdleSettings{merged.ai_idle_enabled, static_cast<uint64_t>(merged.ai_idle_minutes)});
    return merged;
  });
}

}  // namespace

CommandResult update_settings(PartialSettings given, const AppState& state) {
  QM_INFO(kTarget, "Updating settings");
  QM_TRY_ASSIGN(auto merged, store_settings(std::move(given), state));
  // Model downloads run only in "full": leaving it stops those running, before
  // the reply, so the page hears of the switch with them stopped. After the
  // hold of AppState.db, which is never taken twice in one call.
  if (merged.network_mode != "full") stop_model_downloads(state);
  return merged.to_json();
}

namespace {

// What a check found, with the updater that fetches it.
struct PendingUpdate {
  // Kept beside the update because the later download and install are called on this same updater.
  updater::Updater updater;
  updater::FoundUpdate update;
};
// The verified package and the version it was verified for.
struct DownloadedUpdate {
  // Compared with the pending update at install time, since a newer check may have replaced that
  // update after the download.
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
// Created on first use and shared by every command call in the process. Lock the mutex before
// touching the value.
PendingHolder& PENDING_UPDATE() {
  static PendingHolder h;
  return h;
}
DownloadedHolder& DOWNLOADED_UPDATE_BYTES() {
  static DownloadedHolder h;
  return h;
}

// Without an update the reply holds only available and current_version. With one it adds
// latest_version, and release_notes only if the update has notes.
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
  // The mode is read from the database on each check, so a change of network_mode counts from the
  // next check on.
  QM_TRY_ASSIGN(auto settings, load_settings(state));
  // Unknown modes read as "offline" already; only the two online modes go on.
  if (settings.network_mode != "security_updates" && settings.network_mode != "full") {
    QM_INFO(kTarget, "Skipping update check - offline mode");
    // Being offline is a normal answer, not an error: the reply is the same as when no update
    // exists.
    return update_info(false, nullptr);
  }
  auto u = updater::Updater::create(state.updater);
  if (!u) return std::unexpected(ApiError(ErrorCode::InternalError, "Failed to get updater: " + u.error().text()));
  auto found = u->check();
  if (!found) {
    QM_ERROR(kTarget, "Update check failed: {}", found.error().text());
    return std::unexpected(ApiError(ErrorCode::NetworkError, "Failed to check for updates: " + found.error().text()));
  }
  // The outer result tells whether the check worked, the inner one whether it found anything.
  if (!*found) {
    QM_INFO(kTarget, "No updates available");
    return update_info(false, nullptr);
  }
  // Built before the update is moved into the holder below; afterwards the local copy no longer
  // has its version and notes.
  json reply = update_info(true, &**found);
  auto& pending = PENDING_UPDATE();
  // Taken only after the network request has finished, so a slow check does not block the other
  // update commands. Storing the result replaces any update found earlier.
  std::lock_guard l(pending.mutex);
  pending.value.emplace(PendingUpdate{std::move(*u), std::move(**found)});
  return reply;
}

CommandResult download_update(const App& app, const AppState&) {
  QM_INFO(kTarget, "Downloading update");
  auto& pending = PENDING_UPDATE();
  // Held until the function returns, because the download works directly on the pending value. A
  // check that wants to store its result, or an install, waits until the download has ended.
  std::lock_guard l(pending.mutex);
  if (!pending.value)
    return std::unexpected(ApiError(ErrorCode::InternalError, "No update available. Please check for updates first."));
  std::atomic<uint64_t> received{0};
  auto on_chunk = [&](uint64_t len, std::optional<uint64_t> total) {
    // fetch_add returns the sum before this chunk, so the length is added once more. Chunks of
    // 4096 and 1000 bytes report 4096 and then 5096.
    uint64_t now = received.fetch_add(len) + len;
    QM_DEBUG(kTarget, "Download progress: {} / {}", now, total ? fmt::format("Some({})", *total) : "None");
    json p = json::object();
    p["downloaded"] = now;
    // The total may be unknown; the page then receives null and can show only the bytes so far.
    p["total"] = nullable(total);
    app.emit("update:download-progress", p);
  };
  auto bytes = pending.value->updater.download(pending.value->update, on_chunk,
                                               [] { QM_INFO(kTarget, "Download finished"); });
  if (!bytes) return std::unexpected(ApiError(ErrorCode::NetworkError, "Failed to download update: " + bytes.error().text()));
  // Read before the bytes are moved into the holder, as the reply still needs the size.
  const uint64_t n = bytes->size();
  QM_INFO(kTarget, "Update downloaded: {} bytes", n);
  {
    // Locked while the pending mutex is held, which follows the lock order given above. A new
    // package replaces the one stored before.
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
  // The package leaves the holder before it is checked, so each download serves one install
  // attempt. After a version mismatch or a failed install, download_update has to run again. If
  // 1.2.0 was downloaded and a later check found 1.3.0, the versions differ and the install is
  // refused.
  std::optional<DownloadedUpdate> taken = std::exchange(downloaded.value, std::nullopt);
  // Bytes verified for another version than the one now offered are not this update's.
  if (!taken || taken->version != pending.value->update.version)
    return std::unexpected(ApiError(ErrorCode::InternalError, "Update not downloaded. Please download the update first."));
  auto r = pending.value->updater.install(pending.value->update, taken->bytes);
  // Frees the package memory before the second mutex is released; the result in r does not need
  // the bytes any more.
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
