// The download commands: starting, verifying, pausing, cancelling and
// deleting a model's download.

#include "commands/models.h"

#include "app/download.h"
#include "db/settings_rows.h"
#include "support/log.h"
#include "support/path_exists.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace qm::commands {
namespace fs = std::filesystem;
using models::kTarget;

namespace {

using Ticket = downloads::ActiveDownloads::Ticket;

// Model files are one of the two things the program fetches from the
// network, and only the "full" mode lets it: the page offers no download in
// the other modes, and this holds when something calls anyway. Unknown stored
// modes read as "offline", as the settings commands read them.
//
// The mode is read and the download registered under one hold of the
// connection, the hold update_settings writes a new mode under: a download
// either registers before a switch away from "full", which then stops it, or
// reads the new mode and is refused.
std::expected<Ticket, ApiError> begin_download(const AppState& state, const std::string& model_id) {
  using Begun = std::expected<Ticket, ApiError>;
  return with_connection(state, ErrorCode::InternalError, [&](db::Connection& c) -> Begun {
    auto settings = db::read_settings(c);
    if (!settings) return std::unexpected(ApiError(ErrorCode::DatabaseError, settings.error().display()));
    if (settings->network_mode != "full") {
      ApiError refused(ErrorCode::PreconditionFailed,
                       fmt::format("Model downloads need the \"full\" network mode; the current mode is \"{}\". "
                                   "Choose \"Full Access\" in Privacy & Network.",
                                   settings->network_mode));
      QM_WARN(kTarget, "{}", refused.message);
      return std::unexpected(std::move(refused));
    }
    auto ticket = state.downloads->begin(model_id);
    if (!ticket) {
      std::string message = fmt::format("Download already in progress for model {}", model_id);
      QM_WARN(kTarget, "{}", message);
      return std::unexpected(ApiError(ErrorCode::ValidationError, message));
    }
    return std::move(*ticket);
  });
}

// The model's running download stopped first, so that it writes nothing
// after its rows are reset; what the model's row says then.
std::expected<KnownModel, ApiError> stop_download(const AppState& state, const std::string& model_id) {
  state.downloads->cancel(model_id);
  return look_up_model(state, model_id);
}

// What stopping a download, cancelling and deleting share: the model's folder
// removed with every file in it, then its rows reset by `reset`. A folder that
// stays is reported with the file system's text and changes no row: rows
// saying nothing is downloaded would hide the files left.
template <class Reset>
CommandResult remove_model_files(const AppState& state, const std::string& model_id, const KnownModel& known,
                                 Reset&& reset) {
  if (auto folder = model_folder(state, model_id, known.exists); folder && path_exists(*folder)) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    if (ec) return std::unexpected(ApiError(ErrorCode::IoError, AppError::io(ec.value()).text()));
  }
  QM_TRY(with_connection(state, ErrorCode::InternalError, [&](db::Connection& c) { return reset(c); }));
  return json(nullptr);
}

// The rows of a cancelled download. A completed download's files are gone
// too: it is reset as a deletion resets it, so no row claims a downloaded model.
VoidResult reset_cancelled(db::Connection& c, const std::string& model_id, const KnownModel& known) {
  return known.downloaded ? reset_downloaded_model(c, model_id) : reset_partial_download(c, model_id);
}

}  // namespace

CommandResult download_model(std::string model_id, const App& app, const AppState& state) {
  return download_model_with(std::move(model_id), app, state, download_settings_from_config());
}

CommandResult download_model_with(std::string model_id, const App& app, const AppState& state,
                                  const downloads::DownloadSettings& settings) {
  QM_INFO(kTarget, "Starting download for model: {}", model_id);
  // Before anything is stored, emitted or fetched.
  QM_TRY_ASSIGN(auto ticket, begin_download(state, model_id));
  return run_download(app, state, model_id, settings, ticket.cancelled());
}

CommandResult verify_model(std::string model_id, const App& app, const AppState& state) {
  QM_INFO(kTarget, "Verifying model: {}", model_id);
  QM_TRY_ASSIGN(auto rows, with_connection(state, ErrorCode::InternalError, [&](db::Connection& c) {
                  return read_downloaded_file_rows(c, model_id);
                }));

  int32_t checked = 0, valid = 0;
  std::vector<std::string> errors;
  for (const auto& f : rows) {
    ++checked;
    if (!f.local_path) {
      errors.push_back(fmt::format("No local path for: {}", f.filename));
      continue;
    }
    if (!path_exists(*f.local_path)) {
      errors.push_back(fmt::format("File not found: {}", f.filename));
      continue;
    }
    auto digest = downloads::sha256_file(*f.local_path);
    if (!digest) {
      if (digest.error().kind() == ErrorKind::Io) return std::unexpected(ApiError(ErrorCode::IoError, digest.error().text()));
      return command_failure(digest.error());
    }
    if (*digest == f.sha256_hash) ++valid;
    else errors.push_back(fmt::format("Hash mismatch for {}: expected {}, got {}", f.filename, f.sha256_hash, *digest));
  }
  bool verified = errors.empty() && checked > 0;
  emit_verification_complete(app, model_id, verified,
                                     errors.empty() ? std::nullopt : std::optional<std::string>(errors.front()));
  json j = json::object();
  j["model_id"] = model_id;
  j["verified"] = verified;
  j["files_checked"] = checked;
  j["files_valid"] = valid;
  j["errors"] = errors;
  return j;
}

CommandResult pause_download(std::string model_id, const AppState& state) {
  QM_INFO(kTarget, "Pausing download for model: {}", model_id);
  QM_TRY(with_connection(state, ErrorCode::InternalError,
                         [&](db::Connection& c) { return mark_download_paused(c, model_id); }));
  return json(nullptr);
}

CommandResult cancel_download(std::string model_id, const AppState& state) {
  QM_INFO(kTarget, "Cancelling download for model: {}", model_id);
  QM_TRY_ASSIGN(auto known, stop_download(state, model_id));
  return remove_model_files(state, model_id, known,
                            [&](db::Connection& c) { return reset_cancelled(c, model_id, known); });
}

CommandResult delete_model(std::string model_id, const AppState& state) {
  QM_INFO(kTarget, "Deleting model: {}", model_id);
  QM_TRY_ASSIGN(auto known, stop_download(state, model_id));
  return remove_model_files(state, model_id, known,
                            [&](db::Connection& c) { return reset_downloaded_model(c, model_id); });
}

void stop_model_downloads(const AppState& state) {
  for (const auto& model_id : state.downloads->cancel_all()) {
    QM_INFO(kTarget, "Stopping the download of model {}: model downloads need the \"full\" network mode", model_id);
    auto removed = [&]() -> CommandResult {
      QM_TRY_ASSIGN(auto known, look_up_model(state, model_id));
      // Marked downloaded before the switch (a finished download stays
      // registered while the assignments are applied): nothing runs any more.
      if (known.downloaded) return json(nullptr);
      return remove_model_files(state, model_id, known,
                                [&](db::Connection& c) { return reset_partial_download(c, model_id); });
    }();
    if (!removed) {
      QM_WARN(kTarget, "Failed to remove the stopped download of model {}: {}", model_id, removed.error().message);
    }
  }
}

}  // namespace qm::commands
