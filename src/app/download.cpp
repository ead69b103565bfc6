// One model download from its rows to its last verified file, and the rows
// the other download commands read and reset.

#include "app/download.h"

#include "app/config.h"
#include "app/database_access.h"
#include "platform/http_client.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace qm {
namespace fs = std::filesystem;
using models::DownloadProgress;
using models::DownloadStatus;
using models::kTarget;
using models::ModelFile;
using downloads::DownloadSettings;
using downloads::FetchError;

namespace {

// What a download answers: the progress record, or the failure.
using Reply = std::expected<json, ApiError>;

// The text ends inside the WHERE clause, so a caller can append a further condition, as
// read_downloaded_file_rows does. The model id is bound as ?1.
std::string select_files_sql() {
  return fmt::format("SELECT {} FROM model_files WHERE model_id = ?1", models::kModelFileColumns);
}

// Runs statements in order; the first failure ends the run.
VoidResult run_statements(db::Connection& c, const std::vector<std::pair<std::string_view, std::vector<db::Value>>>& s) {
  // There is no transaction here: statements that ran before a failure stay applied unless the
  // caller wraps the call in db::with_transaction, as mark_downloaded does.
  for (const auto& [sql, params] : s) {
    QM_TRY(c.execute(sql, params));
  }
  return {};
}

// The fields of the model row that a download uses.
struct ModelRow {
  std::string id;
  std::string name;
  int64_t size_bytes = 0;
  bool is_downloaded = false;
};

Result<ModelRow> read_model_row(db::Connection& c, const std::string& model_id) {
  return c.query_row(
      "SELECT id, name, description, provider, repo_id, version, size_bytes, capabilities, min_ram_gb, "
      "recommended_ram_gb, is_downloaded, download_path, downloaded_at, catalog_updated_at FROM models WHERE id = ?1",
      {model_id}, [](db::Statement& st) -> Result<ModelRow> {
        // The positions 0, 1, 6 and 10 follow the SELECT list above, so a column inserted or
        // removed there shifts them.
        ModelRow m;
        QM_TRY_ASSIGN(m.id, st.text(0));
        QM_TRY_ASSIGN(m.name, st.text(1));
        QM_TRY_ASSIGN(m.size_bytes, st.i64(6));
        QM_TRY_ASSIGN(auto downloaded, st.i64(10));
        m.is_downloaded = downloaded != 0;
        return m;
      });
}

// The file rows of a model, in the order the query gives them.
Result<std::vector<ModelFile>> read_file_rows(db::Connection& c, const std::string& sql,
                                                      const std::string& model_id) {
  QM_TRY_ASSIGN(auto st, c.prepare(sql));
  QM_TRY(st.bind_all({model_id}));
  return models::read_model_file_rows(st);
}

// The reply of a finished download: the whole-model record, completed.
json completed_reply(const std::string& model_id, int64_t bytes, const std::string& updated_at) {
  // The one byte count fills both the downloaded and the total field, so the record reads as
  // complete by construction.
  DownloadProgress p;
  p.model_id = model_id;
  p.bytes_downloaded = bytes;
  p.total_bytes = bytes;
  p.status = DownloadStatus::Completed;
  p.updated_at = updated_at;
  return to_json(p);
}

// Marks the progress row failed; used where the failure is the download's own
// answer. Any failure of the write itself is ignored.
void write_failure(const AppState& state, const std::string& model_id, const std::string& message) {
  (void)with_connection(state, ErrorCode::InternalError, [&](db::Connection& c) {
    // An UPDATE rather than an upsert: if a canceller's reset has already dropped the progress
    // row, nothing is written and the row does not come back.
    return c.execute("UPDATE download_progress SET status = 'failed', error_message = ?1, updated_at = ?2 "
                     "WHERE model_id = ?3",
                     {message, time::now_rfc3339(), model_id});
  });
}

// The one place a finished download re-applies the model assignments, so that
// a freshly downloaded model that is already assigned starts serving.
VoidResult reapply_model_assignments(const AppState& state) { return state.apply_model_assignments(); }

// One running download: its rows, events and cancel handling.
class Download {
 public:
  // Apart from the id, all arguments are kept by reference and must outlive the object. One object
  // serves one run, because the byte counters below start at zero and only grow.
  Download(const App& app, const AppState& state, std::string model_id, const DownloadSettings& settings,
           const std::atomic<bool>& cancelled)
      : app_(app), state_(state), id_(std::move(model_id)), settings_(settings), cancelled_(cancelled) {}

  Reply run();

 private:
  // Both parts are read under one hold of the connection, so no other user of that connection can
  // change the rows between the two queries.
  struct Rows {
    ModelRow model;
    std::vector<ModelFile> files;
  };

  std::expected<Rows, ApiError> read_rows();
  Reply check_names(const std::vector<ModelFile>& files);
  Reply record_start(const std::vector<ModelFile>& files);
  Reply make_folder();
  Reply fetch_files(const std::vector<ModelFile>& files);
  Reply fetch_file(const ModelFile& f, int32_t index, int32_t total_files);
  Reply mark_downloaded(const std::string& completed_at);
  Reply announce_completion(const std::string& completed_at);

  Reply cancelled();
  // A failure that is recorded in the progress row and announced to the interface.
  Reply fail_announced(ErrorCode code, const std::string& message);

  const App& app_;
  const AppState& state_;
  std::string id_;
  const DownloadSettings& settings_;
  const std::atomic<bool>& cancelled_;
  // Empty until make_folder sets it. A cancel noticed in record_start comes earlier than that, and
  // remove_all on an empty path removes nothing.
  fs::path folder_;
  // Sum of the catalog sizes of the model's files, set in record_start; it is the total in
  // progress events and in the final reply.
  int64_t total_ = 0;
  // Bytes of the files already verified and recorded, without the one in progress.
  int64_t finished_bytes_ = 0;
};

// Unlike fail_announced, this leaves the progress row alone, because resetting the rows belongs to
// the canceller. It must run without the connection held, as its callers do, since it deletes
// files and emits an event.
Reply Download::cancelled() {
  QM_INFO(kTarget, "Download cancelled for model: {}", id_);
  // The canceller removes the folder too; removing it here as well covers a
  // file this download created after that removal.
  std::error_code ec;
  fs::remove_all(folder_, ec);
  emit_download_complete(app_, id_, false, std::string(downloads::kDownloadCancelled));
  return std::unexpected(ApiError(ErrorCode::NetworkError, std::string(downloads::kDownloadCancelled)));
}

// The row is written before the event goes out, so a listener that reads the row in response does
// not get there ahead of the write.
Reply Download::fail_announced(ErrorCode code, const std::string& message) {
  write_failure(state_, id_, message);
  emit_download_complete(app_, id_, false, message);
  return std::unexpected(ApiError(code, message));
}

// Each step answers with an empty json to go on or with an error that ends the run. The order
// matters: names are checked before paths are built from them, the progress row exists before any
// file is fetched, and the model is marked after its last file has been verified.
Reply Download::run() {
  QM_TRY_ASSIGN(auto rows, read_rows());
  const ModelRow& model = rows.model;
  const std::vector<ModelFile>& files = rows.files;
  QM_INFO(kTarget, "Found model: {}, files: {}", model.name, files.size());

  // Tested before is_downloaded, so a model marked as downloaded but without file rows still gets
  // this error.
  if (files.empty()) {
    std::string message = fmt::format("No files found for model {}. Try refreshing the catalog.", id_);
    QM_ERROR(kTarget, "{}", message);
    return std::unexpected(ApiError(ErrorCode::FileNotFound, message));
  }
  // Nothing is fetched, written or announced here; the reply carries the size from the model row
  // and the current time.
  if (model.is_downloaded) return completed_reply(id_, model.size_bytes, time::now_rfc3339());

  if (auto r = check_names(files); !r) return r;
  if (auto r = record_start(files); !r) return r;
  if (auto r = make_folder(); !r) return r;
  if (auto r = fetch_files(files); !r) return r;

  // Taken once, so that the model row, the progress row and the reply carry the same time.
  std::string completed_at = time::now_rfc3339();
  if (auto r = mark_downloaded(completed_at); !r) return r;
  return announce_completion(completed_at);
}

std::expected<Download::Rows, ApiError> Download::read_rows() {
  QM_DEBUG(kTarget, "Looking up model {} in database", id_);
  auto rows = with_connection(state_, ErrorCode::InternalError, [&](db::Connection& c) -> Result<Rows> {
    QM_TRY_ASSIGN(auto m, read_model_row(c, id_));
    QM_TRY_ASSIGN(auto files, read_file_rows(c, select_files_sql(), id_));
    return Rows{std::move(m), std::move(files)};
  });
  if (!rows) {
    // A missing database comes back as InternalError and is passed on without this log line.
    if (rows.error().code == ErrorCode::DatabaseError) {
      QM_ERROR(kTarget, "Failed to get model from database: {}", rows.error().message);
    }
    return std::unexpected(rows.error());
  }
  return rows;
}

// The id and every file name become paths below the models folder.
Reply Download::check_names(const std::vector<ModelFile>& files) {
  // Holds the first problem found, with the id ahead of the file names. A failure here needs no
  // row or event, as the download has not been recorded yet.
  std::optional<std::string> unsafe;
  if (!downloads::is_safe_path_component(id_)) unsafe = fmt::format("Invalid model id: {}", id_);
  for (const auto& f : files) {
    if (!unsafe && !downloads::is_safe_path_component(f.filename)) {
      unsafe = fmt::format("Invalid file name: {}", f.filename);
    }
  }
  if (unsafe) {
    QM_ERROR(kTarget, "{}", *unsafe);
    return std::unexpected(ApiError(ErrorCode::ValidationError, *unsafe));
  }
  return json();
}

Reply Download::record_start(const std::vector<ModelFile>& files) {
  std::string started_at = time::now_rfc3339();
  // Files of 100, 250 and 50 bytes give a total_ of 400, which is stored as total_bytes when the
  // row is inserted.
  for (const auto& f : files) total_ += f.size_bytes;
  bool was_cancelled = false;
  QM_TRY(with_connection(state_, ErrorCode::InternalError, [&](db::Connection& c) -> Result<int64_t> {
    // A download stopped before its first row writes none: the canceller's
    // reset has run, or runs after this hold, and nothing would remove it.
    if (cancelled_.load()) {
      was_cancelled = true;
      return 0;
    }
    // The conflict target is the whole-model row, the one without a file_id, so a second attempt
    // restarts the existing row instead of adding another. ?3 fills both started_at and
    // updated_at.
    return c.execute(
        "INSERT INTO download_progress (model_id, bytes_downloaded, total_bytes, status, started_at, updated_at) "
        "VALUES (?1, 0, ?2, 'downloading', ?3, ?3) "
        "ON CONFLICT(model_id) WHERE file_id IS NULL DO UPDATE SET status = 'downloading', "
        "started_at = excluded.started_at, updated_at = excluded.updated_at",
        {id_, total_, started_at});
  }));
  // Handled after with_connection has returned, so the folder is removed and the event sent with
  // the connection free again.
  if (was_cancelled) return cancelled();
  return json();
}

Reply Download::make_folder() {
  // Set before the flag is read, so that cancelled() knows which folder to remove. The id has
  // passed check_names by now.
  folder_ = state_.paths.models_dir / id_;
  if (cancelled_.load()) return cancelled();
  if (auto made = create_dir_all(folder_); !made) {
    // A canceller that removes the folder at this moment can make the creation fail, so the flag
    // is read again and the cancel reported instead of an I/O error.
    if (cancelled_.load()) return cancelled();
    return std::unexpected(ApiError(ErrorCode::IoError, made.error().text()));
  }
  return json();
}

Reply Download::fetch_files(const std::vector<ModelFile>& files) {
  const auto total_files = static_cast<int32_t>(files.size());
  for (int32_t i = 0; i < total_files; ++i) {
    // Files are fetched one at a time in row order. The first failure ends the loop, and the loop
    // itself does not undo the marks of the files before it.
    if (auto r = fetch_file(files[static_cast<size_t>(i)], i, total_files); !r) return r;
  }
  return json();
}

// The last file is in: mark the model downloaded. Both rows change together
// or not at all, so a failure leaves no row claiming a completed download.
Reply Download::mark_downloaded(const std::string& completed_at) {
  bool was_cancelled = false;
  auto marked = with_connection(state_, ErrorCode::InternalError, [&](db::Connection& c) -> VoidResult {
    // The empty answer below counts as success for with_connection, which is why was_cancelled has
    // to be tested before marked.
    if (cancelled_.load()) {
      was_cancelled = true;
      return {};
    }
    return db::with_transaction(c, [&] {
      // bytes_downloaded is set to the catalog total, the same figure the final reply gives, and
      // not to the count of bytes received.
      return run_statements(
          c, {{"UPDATE models SET is_downloaded = 1, download_path = ?1, downloaded_at = ?2 WHERE id = ?3",
               {utf8::sanitize(folder_.string()), completed_at, id_}},
              {"UPDATE download_progress SET status = 'completed', bytes_downloaded = ?1, updated_at = ?2 "
               "WHERE model_id = ?3",
               {total_, completed_at, id_}}});
    });
  });
  if (was_cancelled) return cancelled();
  if (!marked) {
    QM_ERROR(kTarget, "Failed to record the download of model {}: {}", id_, marked.error().message);
    return fail_announced(marked.error().code, marked.error().message);
  }
  return json();
}

// The event goes out before the assignments are applied, and a failure to apply them is logged
// without changing the answer: the files are verified and recorded by then, so the download itself
// has succeeded.
Reply Download::announce_completion(const std::string& completed_at) {
  emit_download_complete(app_, id_, true, std::nullopt);
  if (auto applied = reapply_model_assignments(state_); !applied) {
    QM_WARN(kTarget, "Failed to apply model assignments after download: {}", applied.error().display());
  }
  return completed_reply(id_, total_, completed_at);
}

Reply Download::fetch_file(const ModelFile& f, int32_t index, int32_t total_files) {
  // Checked per file just before its fetch, so a refused address in the second row comes to light
  // after the first file is already in place.
  if (!downloads::is_allowed_download_url(f.remote_url, settings_.allowed_hosts)) {
    std::string message = fmt::format("Invalid download URL: {}", f.remote_url);
    QM_ERROR(kTarget, "{}", message);
    return fail_announced(ErrorCode::ValidationError, message);
  }
  fs::path path = folder_ / f.filename;
  QM_INFO(kTarget, "Downloading {} to {}", f.filename, path.string());
  if (cancelled_.load()) return cancelled();

  // received counts the current file alone. With 400 bytes finished earlier and 50 received now,
  // the event reports 50 for the file and 450 for the model. Chunks for which progress_due answers
  // false send no event.
  downloads::HashingFileSink sink(path, [&](int64_t received, size_t chunk) {
    if (!downloads::progress_due(received, chunk)) return;
    app_.emit("model:download-progress",
              download_progress_payload(id_, index, total_files, f.filename, received, f.size_bytes, total_,
                                        finished_bytes_ + received));
  });
  // A catalog size of zero sets no limit, and then the hash check below is what decides whether
  // the file is accepted.
  if (f.size_bytes > 0) sink.set_limit(f.size_bytes);
  auto fetched = downloads::fetch(f.remote_url, settings_, cancelled_, sink);
  if (!fetched) {
    const FetchError& e = fetched.error();
    // The flag outranks the error: a write that fails because the canceller has removed the folder
    // is answered as a cancel and not as an I/O failure.
    if (e.kind == FetchError::Kind::Cancelled || cancelled_.load()) return cancelled();
    switch (e.kind) {
      case FetchError::Kind::Status: {
        std::string message = fmt::format("Download failed: HTTP {}", http_status_text(e.status));
        QM_ERROR(kTarget, "{}", message);
        return fail_announced(ErrorCode::NetworkError, message);
      }
      case FetchError::Kind::Sink:
        if (e.sink_error && e.sink_error->kind() == ErrorKind::Validation) {
          // Longer than the catalog says: what came so far is not the file.
          QM_ERROR(kTarget, "Download of {} failed: {}", f.filename, e.sink_error->text());
          std::error_code ec;
          fs::remove(path, ec);
          return fail_announced(ErrorCode::ValidationError, e.sink_error->text());
        }
        // An error that is neither Validation nor Io keeps its own code. An Io error, or a sink
        // failure without details, falls through to IoError.
        if (e.sink_error && e.sink_error->kind() != ErrorKind::Io) {
          return std::unexpected(ApiError::from_app_error(*e.sink_error));
        }
        return std::unexpected(ApiError(ErrorCode::IoError, e.message));
      // Neither the row nor an event is written on this path, so a row still at 'downloading'
      // stays there, which is the status mark_download_paused looks for.
      default:
        QM_ERROR(kTarget, "Download of {} failed: {}", f.filename, e.message);
        return std::unexpected(ApiError(ErrorCode::NetworkError, e.message));
    }
  }

  // An exact text comparison, so the catalog hash must be written in the same form as digest()
  // gives it, letter case included.
  if (sink.digest() != f.sha256_hash) {
    std::string message =
        fmt::format("Hash mismatch for {}: expected {}, got {}", f.filename, f.sha256_hash, sink.digest());
    QM_ERROR(kTarget, "{}", message);
    std::error_code ec;
    fs::remove(path, ec);
    // Written out instead of calling fail_announced, because the verification event goes between
    // the row update and the completion event.
    write_failure(state_, id_, message);
    // The hash_mismatch field carries the name of the file that failed, not a hash; the two hashes
    // appear in the message of the next event.
    emit_verification_complete(app_, id_, false, f.filename);
    emit_download_complete(app_, id_, false, message);
    return std::unexpected(ApiError(ErrorCode::ValidationError, message));
  }
  QM_INFO(kTarget, "Verified SHA-256 for {}", f.filename);

  bool was_cancelled = false;
  auto marked = with_connection(state_, ErrorCode::InternalError, [&](db::Connection& c) -> Result<int64_t> {
    // Checked under the connection mutex: a cancel raises the flag before it
    // resets the rows, so no row is marked after that reset.
    if (cancelled_.load()) {
      was_cancelled = true;
      return 0;
    }
    // A path can hold bytes that are not valid UTF-8, so it is sanitized before it is stored as
    // text.
    return c.execute(
        "UPDATE model_files SET is_downloaded = 1, local_path = ?1, verified_at = ?2 "
        "WHERE model_id = ?3 AND filename = ?4",
        {utf8::sanitize(path.string()), time::now_rfc3339(), id_, f.filename});
  });
  if (was_cancelled) return cancelled();
  if (!marked) {
    QM_ERROR(kTarget, "Failed to record the download of {}: {}", f.filename, marked.error().message);
    return fail_announced(marked.error().code, marked.error().message);
  }
  // Added after the row is marked, so a file that failed its check or its update is not counted.
  finished_bytes_ += sink.received();
  return json();
}

}  // namespace

// --- Events -------------------------------------------------------------------

json download_progress_payload(const std::string& model_id, int32_t file_index, int32_t total_files,
                               const std::string& filename, int64_t bytes_downloaded, int64_t file_bytes,
                               int64_t total_bytes, int64_t total_downloaded) {
  // file_index counts from 0, so the last of three files sends 2 with total_files 3.
  // bytes_downloaded and file_bytes describe the current file, total_bytes and total_downloaded
  // the whole model.
  json j = json::object();
  j["model_id"] = model_id;
  j["file_index"] = file_index;
  j["total_files"] = total_files;
  j["filename"] = filename;
  j["bytes_downloaded"] = bytes_downloaded;
  j["file_bytes"] = file_bytes;
  j["total_bytes"] = total_bytes;
  j["total_downloaded"] = total_downloaded;
  return j;
}

json download_complete_payload(const std::string& model_id, bool success, const std::optional<std::string>& error) {
  json j = json::object();
  j["model_id"] = model_id;
  j["success"] = success;
  // The key is set on success too, where the caller passes no error.
  j["error"] = nullable(error);
  return j;
}

json verification_complete_payload(const std::string& model_id, bool verified,
                                   const std::optional<std::string>& hash_mismatch) {
  json j = json::object();
  j["model_id"] = model_id;
  j["verified"] = verified;
  j["hash_mismatch"] = nullable(hash_mismatch);
  return j;
}

void emit_download_complete(const App& app, const std::string& model_id, bool success,
                            const std::optional<std::string>& error) {
  app.emit("model:download-complete", download_complete_payload(model_id, success, error));
}

void emit_verification_complete(const App& app, const std::string& model_id, bool verified,
                                const std::optional<std::string>& hash_mismatch) {
  app.emit("model:verification-complete", verification_complete_payload(model_id, verified, hash_mismatch));
}

// --- The service --------------------------------------------------------------

DownloadSettings download_settings_from_config() {
  // Read anew on each call, so an edited host list or certificate file applies to the next
  // settings built here without a restart.
  UserConfig config = load_user_config();
  DownloadSettings s;
  s.allowed_hosts = std::move(config.download_hosts);
  s.extra_ca_file = std::move(config.download_ca_file);
  return s;
}

// Blocks the calling thread until the download ends. Another thread stops it by raising the flag,
// which is read between steps and handed to the fetch.
std::expected<json, ApiError> run_download(const App& app, const AppState& state, const std::string& model_id,
                                           const DownloadSettings& settings, const std::atomic<bool>& cancelled) {
  Download d(app, state, model_id, settings, cancelled);
  return d.run();
}

Result<std::vector<ModelFile>> read_downloaded_file_rows(db::Connection& c, const std::string& model_id) {
  return read_file_rows(c, select_files_sql() + " AND is_downloaded = 1", model_id);
}

// The status condition leaves a row that is already 'failed' or 'completed' as it is.
Result<int64_t> mark_download_paused(db::Connection& c, const std::string& model_id) {
  return c.execute(
      "UPDATE download_progress SET status = 'paused', updated_at = ?1 WHERE model_id = ?2 AND status = "
      "'downloading'",
      {time::now_rfc3339(), model_id});
}

namespace {

constexpr std::string_view kResetModels =
    "UPDATE models SET is_downloaded = 0, download_path = NULL, downloaded_at = NULL WHERE id = ?1";
constexpr std::string_view kResetFiles =
    "UPDATE model_files SET is_downloaded = 0, local_path = NULL, verified_at = NULL WHERE model_id = ?1";
constexpr std::string_view kDropProgress = "DELETE FROM download_progress WHERE model_id = ?1";
// The assignment row stays and just loses its model.
constexpr std::string_view kClearAssignments = "UPDATE model_assignments SET model_id = NULL WHERE model_id = ?1";

}  // namespace

std::expected<KnownModel, ApiError> look_up_model(const AppState& state, const std::string& model_id) {
  return with_connection(state, ErrorCode::InternalError, [&](db::Connection& c) -> Result<KnownModel> {
    QM_TRY_ASSIGN(auto st, c.prepare("SELECT is_downloaded FROM models WHERE id = ?1"));
    QM_TRY(st.bind_all({model_id}));
    QM_TRY_ASSIGN(auto has, st.step());
    // An unknown model is an ordinary answer here, not an error: the caller gets a default
    // KnownModel.
    if (!has) return KnownModel{};
    // A NULL or unreadable value counts as not downloaded.
    auto v = st.opt_i64(0);
    return KnownModel{true, v && v->value_or(0) != 0};
  });
}

// No path is given for an unknown model or an id unfit as a folder name, so a caller cannot act on
// a folder derived from one. Whether the folder exists is not checked.
std::optional<fs::path> model_folder(const AppState& state, const std::string& model_id, bool row_exists) {
  if (!row_exists || !downloads::is_safe_path_component(model_id)) return std::nullopt;
  return state.paths.models_dir / model_id;
}

// Opens no transaction of its own, so a caller that needs all four changes or none must hold one
// around the call.
VoidResult reset_downloaded_model(db::Connection& c, const std::string& model_id) {
  return run_statements(c, {{kResetModels, {model_id}},
                            {kResetFiles, {model_id}},
                            {kDropProgress, {model_id}},
                            {kClearAssignments, {model_id}}});
}

// The model row needs no reset, as mark_downloaded sets it only after the last file. Assignments
// are kept, so a later complete download can start serving through them.
VoidResult reset_partial_download(db::Connection& c, const std::string& model_id) {
  return run_statements(c, {{kResetFiles, {model_id}}, {kDropProgress, {model_id}}});
}

}  // namespace qm
