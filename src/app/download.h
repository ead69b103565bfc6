#pragma once
// The model download service: one download's rows, events and cancel
// handling, and the rows that pausing, verifying, cancelling and deleting a
// model read and reset. The fetch itself is in models/download_fetch.h.

#include "app/app.h"
#include "app/state.h"
#include "models/download_fetch.h"
#include "models/store.h"
#include "support/error.h"

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Event payloads (members in the order the interface reads them; optional
// members are present and null when empty).
json download_progress_payload(const std::string& model_id, int32_t file_index, int32_t total_files,
                               const std::string& filename, int64_t bytes_downloaded, int64_t file_bytes,
                               int64_t total_bytes, int64_t total_downloaded);
json download_complete_payload(const std::string& model_id, bool success, const std::optional<std::string>& error);
json verification_complete_payload(const std::string& model_id, bool verified,
                                   const std::optional<std::string>& hash_mismatch);

void emit_download_complete(const App& app, const std::string& model_id, bool success,
                            const std::optional<std::string>& error);
void emit_verification_complete(const App& app, const std::string& model_id, bool verified,
                                const std::optional<std::string>& hash_mismatch);

// The download settings of the user's configuration (allowed hosts, extra CA).
downloads::DownloadSettings download_settings_from_config();

// Downloads every file of the model into its folder below the models folder,
// checking each file's hash, and marks the model downloaded; the reply is the
// whole-model progress record. Runs on the calling thread until the last file
// is in or `cancelled` is raised; takes db's read lock and the connection
// mutex only for each row it reads or writes.
std::expected<json, ApiError> run_download(const App& app, const AppState& state, const std::string& model_id,
                                           const downloads::DownloadSettings& settings,
                                           const std::atomic<bool>& cancelled);

// The file rows of a model that say downloaded, in the order the query gives them.
Result<std::vector<models::ModelFile>> read_downloaded_file_rows(db::Connection& c, const std::string& model_id);

// Marks the model's running download paused.
Result<int64_t> mark_download_paused(db::Connection& c, const std::string& model_id);

struct KnownModel {
  bool exists = false;
  bool downloaded = false;
};

// Whether the id names a row of models, and whether that row says downloaded.
std::expected<KnownModel, ApiError> look_up_model(const AppState& state, const std::string& model_id);

// The model's folder, when its id may become a path and names a row of models.
std::optional<std::filesystem::path> model_folder(const AppState& state, const std::string& model_id,
                                                  bool row_exists);

// The rows of a model whose files are gone: no row claims a downloaded model
// or file, no progress row is left and no task is assigned the model.
VoidResult reset_downloaded_model(db::Connection& c, const std::string& model_id);
// The rows of a download that never completed: its file rows and progress row.
VoidResult reset_partial_download(db::Connection& c, const std::string& model_id);

}  // namespace qm
