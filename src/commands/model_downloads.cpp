/*
 * Downloads, verifies, pauses, cancels and deletes the files of a model, keeping disk, database
 * rows and interface events in step. A download takes a ticket for its model, then a Download
 * object reads the rows, records progress, fetches and hashes the files one by one, and marks the
 * model downloaded at the end. The ticket's cancel flag is polled between steps and again under
 * the connection mutex before rows are marked. Database work goes through on_connection in short
 * stretches, so no database lock is held during transfers or hashing.
 */
#include "commands/model_downloads.h"

#include "commands/model_store.h"
#include "config.h"
#include "platform/http_client.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace qm::commands {
namespace fs = std::filesystem;
using downloads::DownloadSettings;
using downloads::FetchError;

namespace {
using models::kTarget;

// Ends in an open WHERE clause on purpose: verify_model appends a further condition to this text.
std::string select_files_sql() {
  return fmt::format("SELECT {} FROM model_files WHERE model_id = ?1", models::kModelFileColumns);
}

// --- Database access --------------------------------------------------------

// Runs fn(Connection&) -> Result<T> with the read lock of AppState.db and the
// connection mutex held. No database: INTERNAL_ERROR "Database not
// initialized"; any other failure: DATABASE_ERROR with its display text.
template <class F>
auto on_connection(const AppState& state, F&& fn)
    -> std::expected<typename std::invoke_result_t<F, db::Connection&>::value_type, ApiError> {
  // Both guards live to the end of the function, with the slot locked before the connection. fn
  // must not call on_connection itself, since the connection is already held.
  auto db = state.db->read();
  if (!*db) return std::unexpected(ApiError(ErrorCode::InternalError, kDatabaseNotInitialized));
  auto conn = (*db)->lock();
  if (!conn) return std::unexpected(ApiError(ErrorCode::DatabaseError, conn.error().display()));
  auto r = fn(**conn);
  if (!r) return std::unexpected(ApiError(ErrorCode::DatabaseError, r.error().display()));
  // A Result without a value cannot be dereferenced, so that case returns an empty success; the
  // untaken branch is not compiled for it.
  if constexpr (std::is_void_v<typename decltype(r)::value_type>) return {};
  else return std::move(*r);
}

// Runs statements in order; the first failure ends the run.
VoidResult run_statements(db::Connection& c, const std::vector<std::pair<std::string_view, std::vector<db::Value>>>& s) {
  // No transaction is opened here. Statements before a failing one stay in effect unless the
  // caller has begun one, as Download::run does.
  for (const auto& [sql, params] : s) {
    if (auto r = c.execute(sql, params); !r) return std::unexpected(r.error());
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
        // The indexes below count the columns of the SELECT from zero: name is 1, size_bytes 6 and
        // is_downloaded 10. Changing the column list means changing these too.
        ModelRow m;
        auto id = st.text(0);
        auto name = st.text(1);
        auto size = st.i64(6);
        auto downloaded = st.i64(10);
        if (!id) return std::unexpected(id.error());
        if (!name) return std::unexpected(name.error());
        if (!size) return std::unexpected(size.error());
        if (!downloaded) return std::unexpected(downloaded.error());
        m.id = *id;
        m.name = *name;
        m.size_bytes = *size;
        m.is_downloaded = *downloaded != 0;
        return m;
      });
}

// The file rows of a model, in the order the query gives them.
Result<std::vector<models::ModelFile>> read_file_rows(db::Connection& c, const std::string& sql,
                                                      const std::string& model_id) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  // The statement must have the model id as its only parameter; both callers build it from
  // select_files_sql.
  if (auto b = st->bind_all({model_id}); !b) return std::unexpected(b.error());
  return models::read_model_file_rows(*st);
}

// The reply of a finished download: the whole-model record, completed.
json completed_reply(const std::string& model_id, int64_t bytes, const std::string& updated_at) {
  models::DownloadProgress p;
  p.model_id = model_id;
  // The same number goes in as done and as total, so the reply reads as fully downloaded.
  p.bytes_downloaded = bytes;
  p.total_bytes = bytes;
  p.status = models::DownloadStatus::Completed;
  p.updated_at = updated_at;
  return models::to_json(p);
}

bool path_exists(const fs::path& p) {
  struct stat st{};
  // Any failure of stat counts as not there, including a path that may not be searched. A link is
  // followed, so one that points nowhere is also reported missing.
  return ::stat(p.c_str(), &st) == 0;
}

// The model's folder, when its id may become a path and names a row of models.
std::optional<fs::path> model_folder(const AppState& state, const std::string& model_id, bool row_exists) {
  // The callers delete the returned folder with all its contents, so an id is joined to the models
  // path only if it names a known model and passes as a single path component.
  if (!row_exists || !downloads::is_safe_path_component(model_id)) return std::nullopt;
  return state.paths.models_dir / model_id;
}

// Marks the progress row failed; used where the failure is the download's own
// answer. Any failure of the write itself is ignored.
void write_failure(const AppState& state, const std::string& model_id, const std::string& message) {
  (void)on_connection(state, [&](db::Connection& c) {
    // This only updates: if the model has no progress row, nothing is recorded.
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
  // Everything but the id is held by reference, so the app, state, settings and cancel flag must
  // outlive the object.
  Download(const App& app, const AppState& state, std::string model_id, const DownloadSettings& settings,
           const std::atomic<bool>& cancelled)
      : app_(app), state_(state), id_(std::move(model_id)), settings_(settings), cancelled_(cancelled) {}

  // Meant for one call per object, because the byte counts start at zero and are only added to.
  CommandResult run();

 private:
  CommandResult cancelled();
  // A failure that is recorded in the progress row and announced to the interface.
  CommandResult fail_announced(ErrorCode code, const std::string& message);
  // The index counts from zero. The success value is a null that run ignores; only an error ends
  // the download.
  CommandResult fetch_file(const models::ModelFile& f, int32_t index, int32_t total_files);

  const App& app_;
  const AppState& state_;
  std::string id_;
  const DownloadSettings& settings_;
  const std::atomic<bool>& cancelled_;
  // Stays empty until run has checked the id and names. It must be set before cancelled is called,
  // which deletes this folder.
  fs::path folder_;
  int64_t total_ = 0;
  // Bytes of the files already finished and recorded, used as the base for the overall progress of
  // the current one.
  int64_t finished_bytes_ = 0;
};

CommandResult Download::cancelled() {
  QM_INFO(kTarget, "Download cancelled for model: {}", id_);
  // The canceller removes the folder too; removing it here as well covers a
  // file this download created after that removal.
  std::error_code ec;
  // The form with an error code does not throw for file system errors; a failed removal is
  // ignored, and the caller still hears of the cancel.
  fs::remove_all(folder_, ec);
  emit_download_complete(app_, id_, false, std::string(downloads::kDownloadCancelled));
  return std::unexpected(ApiError(ErrorCode::NetworkError, std::string(downloads::kDownloadCancelled)));
}

CommandResult Download::fail_announced(ErrorCode code, const std::string& message) {
  // The row is written before the event goes out, so a listener that reads the database on hearing
  // it can find the failed state.
  write_failure(state_, id_, message);
  emit_download_complete(app_, id_, false, message);
  return std::unexpected(ApiError(code, message));
}

CommandResult Download::run() {
  QM_DEBUG(kTarget, "Looking up model {} in database", id_);
  struct Rows {
    ModelRow model;
    std::vector<models::ModelFile> files;
  };
  // Model and files are read under one hold of the connection, so both describe the same moment.
  auto rows = on_connection(state_, [&](db::Connection& c) -> Result<Rows> {
    auto m = read_model_row(c, id_);
    if (!m) return std::unexpected(m.error());
    auto files = read_file_rows(c, select_files_sql(), id_);
    if (!files) return std::unexpected(files.error());
    return Rows{std::move(*m), std::move(*files)};
  });
  if (!rows) {
    // Only database failures are logged here; a database that is not open is returned without a
    // log line.
    if (rows.error().code == ErrorCode::DatabaseError) {
      QM_ERROR(kTarget, "Failed to get model from database: {}", rows.error().message);
    }
    return std::unexpected(rows.error());
  }
  const ModelRow& model = rows->model;
  const std::vector<models::ModelFile>& files = rows->files;
  QM_INFO(kTarget, "Found model: {}, files: {}", model.name, files.size());

  // This comes before the downloaded check, so a model without file rows is refused even if it is
  // marked downloaded.
  if (files.empty()) {
    std::string message = fmt::format("No files found for model {}. Try refreshing the catalog.", id_);
    QM_ERROR(kTarget, "{}", message);
    return std::unexpected(ApiError(ErrorCode::FileNotFound, message));
  }
  // An already downloaded model is answered at once, with the size from its row and without
  // fetching or sending an event.
  if (model.is_downloaded) return completed_reply(id_, model.size_bytes, time::now_rfc3339());

  // The id and every file name become paths below the models folder.
  std::optional<std::string> unsafe;
  // Only the first problem is kept, and the id is looked at before the file names. All names are
  // checked before anything is written, so one bad name stops the download before its first file.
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

  std::string started_at = time::now_rfc3339();
  // The expected total is the sum of the file sizes: files of 100 and 50 bytes give 150. It is the
  // total in progress events and in the final reply.
  for (const auto& f : files) total_ += f.size_bytes;
  // The conflict clause matches the whole-model row, the one without a file_id, so starting again
  // reuses that row and sets it back to downloading.
  auto inserted = on_connection(state_, [&](db::Connection& c) {
    return c.execute(
        "INSERT INTO download_progress (model_id, bytes_downloaded, total_bytes, status, started_at, updated_at) "
        "VALUES (?1, 0, ?2, 'downloading', ?3, ?3) "
        "ON CONFLICT(model_id) WHERE file_id IS NULL DO UPDATE SET status = 'downloading', "
        "started_at = excluded.started_at, updated_at = excluded.updated_at",
        {id_, total_, started_at});
  });
  if (!inserted) return std::unexpected(inserted.error());

  folder_ = state_.paths.models_dir / id_;
  // This check comes after folder_ is set and before the folder is made, so a cancel that arrived
  // during the lookups creates nothing.
  if (cancelled_.load()) return cancelled();
  if (auto made = create_dir_all(folder_); !made) {
    // A cancel that removes the folder at the same moment can itself make the creation fail, so
    // the flag decides which reason is reported.
    if (cancelled_.load()) return cancelled();
    return std::unexpected(ApiError(ErrorCode::IoError, made.error().text()));
  }

  const auto total_files = static_cast<int32_t>(files.size());
  for (int32_t i = 0; i < total_files; ++i) {
    // The first file that fails or is cancelled ends the loop, and its error is returned
    // unchanged.
    if (auto r = fetch_file(files[static_cast<size_t>(i)], i, total_files); !r) return r;
  }

  // The last file is in: mark the model downloaded. Both rows change together
  // or not at all, so a failure leaves no row claiming a completed download.
  std::string completed_at = time::now_rfc3339();
  // on_connection turns an error from its function into a DatabaseError, so a cancel is carried
  // out through this flag with an empty success instead.
  bool was_cancelled = false;
  auto marked = on_connection(state_, [&](db::Connection& c) -> VoidResult {
    // The last look at the flag happens with the connection held. A cancel raised before this
    // point wins; one raised later finds its database reset waiting for this hold to end.
    if (cancelled_.load()) {
      was_cancelled = true;
      return {};
    }
    // IMMEDIATE takes the write lock at the start, so a busy database shows up here and not
    // halfway through the updates.
    if (auto b = c.execute("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    auto done = run_statements(
        c, {{"UPDATE models SET is_downloaded = 1, download_path = ?1, downloaded_at = ?2 WHERE id = ?3",
             {utf8::sanitize(folder_.string()), completed_at, id_}},
            {"UPDATE download_progress SET status = 'completed', bytes_downloaded = ?1, updated_at = ?2 "
             "WHERE model_id = ?3",
             {total_, completed_at, id_}}});
    if (done) {
      // A failed commit is turned into the overall error, so that it also leads to the rollback
      // below.
      if (auto committed = c.execute("COMMIT"); !committed) done = std::unexpected(committed.error());
    }
    // The rollback's own result is dropped, because the error that led here is the one to report.
    // Without it the connection would stay inside an open transaction for its next user.
    if (!done) (void)c.execute("ROLLBACK");
    return done;
  });
  // Handled only now, outside on_connection, so the folder removal and the event happen without
  // the database locks.
  if (was_cancelled) return cancelled();
  if (!marked) {
    QM_ERROR(kTarget, "Failed to record the download of model {}: {}", id_, marked.error().message);
    return fail_announced(marked.error().code, marked.error().message);
  }

  // Completion is announced once the rows are committed and before the engines are touched, so
  // slow engine work does not delay the event.
  emit_download_complete(app_, id_, true, std::nullopt);
  if (auto applied = reapply_model_assignments(state_); !applied) {
    // The model is on disk and recorded at this point, so a failure to apply it is logged and the
    // download still counts as complete.
    QM_WARN(kTarget, "Failed to apply model assignments after download: {}", applied.error().display());
  }
  return completed_reply(id_, total_, completed_at);
}

CommandResult Download::fetch_file(const models::ModelFile& f, int32_t index, int32_t total_files) {
  // The address comes from the database row, so it is checked against the allowed hosts before
  // anything is requested.
  if (!downloads::is_allowed_download_url(f.remote_url, settings_.allowed_hosts)) {
    std::string message = fmt::format("Invalid download URL: {}", f.remote_url);
    QM_ERROR(kTarget, "{}", message);
    return fail_announced(ErrorCode::ValidationError, message);
  }
  fs::path path = folder_ / f.filename;
  QM_INFO(kTarget, "Downloading {} to {}", f.filename, path.string());
  if (cancelled_.load()) return cancelled();

  // Called as chunks arrive. With files of 100 and 50 bytes and the second one half done, received
  // is 25 and the overall figure is 100 + 25 = 125 of 150.
  downloads::HashingFileSink sink(path, [&](int64_t received, size_t chunk) {
    // progress_due thins out the events, so that not each chunk has to reach the interface.
    if (!downloads::progress_due(received, chunk)) return;
    app_.emit("model:download-progress",
              download_progress_payload(id_, index, total_files, f.filename, received, f.size_bytes, total_,
                                        finished_bytes_ + received));
  });
  // A size of zero or less gives no usable bound, so the sink then runs without a limit and the
  // hash alone decides.
  if (f.size_bytes > 0) sink.set_limit(f.size_bytes);
  auto fetched = downloads::fetch(f.remote_url, settings_, cancelled_, sink);
  if (!fetched) {
    const FetchError& e = fetched.error();
    // The flag is consulted for other kinds of failure too: an error that surfaces once a cancel
    // is raised is treated as the cancel.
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
        if (e.sink_error && e.sink_error->kind() != ErrorKind::Io) {
          return std::unexpected(ApiError::from_app_error(*e.sink_error));
        }
        return std::unexpected(ApiError(ErrorCode::IoError, e.message));
      default:
        QM_ERROR(kTarget, "Download of {} failed: {}", f.filename, e.message);
        return std::unexpected(ApiError(ErrorCode::NetworkError, e.message));
    }
  }

  // The comparison is exact text, so the stored hash must have the same letter case as the sink's
  // digest.
  if (sink.digest() != f.sha256_hash) {
    std::string message =
        fmt::format("Hash mismatch for {}: expected {}, got {}", f.filename, f.sha256_hash, sink.digest());
    QM_ERROR(kTarget, "{}", message);
    std::error_code ec;
    // The rejected file is removed before the failure is reported, so it does not stay under the
    // model's folder as if it were good.
    fs::remove(path, ec);
    // These steps are spelled out instead of using fail_announced because the verification event
    // has to go out between the row update and the completion event.
    write_failure(state_, id_, message);
    emit_verification_complete(app_, id_, false, f.filename);
    emit_download_complete(app_, id_, false, message);
    return std::unexpected(ApiError(ErrorCode::ValidationError, message));
  }
  QM_INFO(kTarget, "Verified SHA-256 for {}", f.filename);

  bool was_cancelled = false;
  auto marked = on_connection(state_, [&](db::Connection& c) -> Result<int64_t> {
    // Checked under the connection mutex: a cancel raises the flag before it
    // resets the rows, so no row is marked after that reset.
    if (cancelled_.load()) {
      was_cancelled = true;
      return 0;
    }
    // Reached only when the digest has matched, so verified_at is the time of a successful check.
    // The row is found by model and file name together, since a file name alone need not be
    // unique.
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
  // Counts the bytes that really arrived, not the listed size, and only after the row is marked.
  // The next file's overall progress starts from here.
  finished_bytes_ += sink.received();
  return json();
}

}  // namespace

// --- Events -------------------------------------------------------------------

json download_progress_payload(const std::string& model_id, int32_t file_index, int32_t total_files,
                               const std::string& filename, int64_t bytes_downloaded, int64_t file_bytes,
                               int64_t total_bytes, int64_t total_downloaded) {
  json j = json::object();
  j["model_id"] = model_id;
  j["file_index"] = file_index;
  j["total_files"] = total_files;
  j["filename"] = filename;
  // This and file_bytes describe the current file; total_bytes and total_downloaded describe the
  // whole model.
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
  // Null when there is no message, as after a success, so the key is present in both cases.
  j["error"] = nullable(error);
  return j;
}

json verification_complete_payload(const std::string& model_id, bool verified,
                                   const std::optional<std::string>& hash_mismatch) {
  json j = json::object();
  j["model_id"] = model_id;
  j["verified"] = verified;
  // Holds whatever text the caller gives: a file name after a failed download check, or the first
  // error message from verify_model.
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

// --- Commands -------------------------------------------------------------------

DownloadSettings download_settings_from_config() {
  // Loaded for each download, so changed hosts or certificate settings apply to the next one
  // without a restart.
  UserConfig config = load_user_config();
  DownloadSettings s;
  s.allowed_hosts = std::move(config.download_hosts);
  s.extra_ca_file = std::move(config.download_ca_file);
  return s;
}

CommandResult download_model(std::string model_id, const App& app, const AppState& state) {
  return download_model_with(std::move(model_id), app, state, download_settings_from_config());
}

CommandResult download_model_with(std::string model_id, const App& app, const AppState& state,
                                  const DownloadSettings& settings) {
  QM_INFO(kTarget, "Starting download for model: {}", model_id);
  // The ticket admits one running download per model, so two runs cannot write the same files at
  // once.
  auto ticket = state.downloads->begin(model_id);
  if (!ticket) {
    std::string message = fmt::format("Download already in progress for model {}", model_id);
    QM_WARN(kTarget, "{}", message);
    return std::unexpected(ApiError(ErrorCode::ValidationError, message));
  }
  // The ticket must be declared before d: d refers to its cancel flag, and locals are destroyed in
  // reverse order.
  Download d(app, state, model_id, settings, ticket->cancelled());
  return d.run();
}

CommandResult verify_model(std::string model_id, const App& app, const AppState& state) {
  QM_INFO(kTarget, "Verifying model: {}", model_id);
  // Only files marked as downloaded are checked, so a half-finished model is judged on the files
  // it has.
  std::string sql = select_files_sql() + " AND is_downloaded = 1";
  // The rows are copied out and the locks released before the hashing starts, which can take long
  // for large files.
  auto rows = on_connection(state, [&](db::Connection& c) { return read_file_rows(c, sql, model_id); });
  if (!rows) return std::unexpected(rows.error());

  int32_t checked = 0, valid = 0;
  std::vector<std::string> errors;
  for (const auto& f : *rows) {
    // Counted before the checks below, so files with no path or missing from disk are included.
    // Three rows with one missing and one altered give three checked, one valid and two errors.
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
      // A file that exists but cannot be read ends the command with an error, without an event or
      // a summary, unlike a missing or altered file, which is collected in the list.
      if (digest.error().kind() == ErrorKind::Io) return std::unexpected(ApiError(ErrorCode::IoError, digest.error().text()));
      return std::unexpected(ApiError::from_app_error(digest.error()));
    }
    if (*digest == f.sha256_hash) ++valid;
    else errors.push_back(fmt::format("Hash mismatch for {}: expected {}, got {}", f.filename, f.sha256_hash, *digest));
  }
  // With no downloaded files the error list is empty too, so the count is needed to keep that case
  // from passing as verified.
  bool verified = errors.empty() && checked > 0;
  // The event carries only the first error; the reply below has them all. With no files checked,
  // verified is false and the event's message is null.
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
  auto r = on_connection(state, [&](db::Connection& c) {
    // Only a row in status downloading changes. A completed, failed or absent row is left as it
    // is, and the command still answers with success.
    return c.execute(
        "UPDATE download_progress SET status = 'paused', updated_at = ?1 WHERE model_id = ?2 AND status = "
        "'downloading'",
        {time::now_rfc3339(), model_id});
  });
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

namespace {

constexpr std::string_view kResetModels =
    "UPDATE models SET is_downloaded = 0, download_path = NULL, downloaded_at = NULL WHERE id = ?1";
constexpr std::string_view kResetFiles =
    "UPDATE model_files SET is_downloaded = 0, local_path = NULL, verified_at = NULL WHERE model_id = ?1";
constexpr std::string_view kDropProgress = "DELETE FROM download_progress WHERE model_id = ?1";
// Keeps the task's row and empties its model, which get_model_assignments then reports as null.
constexpr std::string_view kClearAssignments = "UPDATE model_assignments SET model_id = NULL WHERE model_id = ?1";

// Both flags start as false, which is also the answer for an id without a row.
struct KnownModel {
  bool exists = false;
  bool downloaded = false;
};

// Whether the id names a row of models, and whether that row says downloaded.
std::expected<KnownModel, ApiError> look_up(const AppState& state, const std::string& model_id) {
  return on_connection(state, [&](db::Connection& c) -> Result<KnownModel> {
    auto st = c.prepare("SELECT is_downloaded FROM models WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all({model_id}); !b) return std::unexpected(b.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return KnownModel{};
    auto v = st->opt_i64(0);
    // A null or unreadable column counts as not downloaded.
    return KnownModel{true, v && v->value_or(0) != 0};
  });
}

}  // namespace

CommandResult cancel_download(std::string model_id, const AppState& state) {
  QM_INFO(kTarget, "Cancelling download for model: {}", model_id);
  // First stop a running download, so it writes nothing after the reset below.
  state.downloads->cancel(model_id);
  // The lookup follows the cancel, so a download that completed just before is seen as downloaded
  // and gets the full reset below.
  auto known = look_up(state, model_id);
  if (!known) return std::unexpected(known.error());
  if (auto folder = model_folder(state, model_id, known->exists); folder && path_exists(*folder)) {
    std::error_code ec;
    // A failed removal is ignored here and the rows are reset anyway, while delete_model stops on
    // one.
    fs::remove_all(*folder, ec);
  }
  // A completed download's files are gone now: reset it as a deletion does,
  // so no row claims a downloaded model.
  auto r = on_connection(state, [&](db::Connection& c) {
    if (known->downloaded) {
      return run_statements(c, {{kResetModels, {model_id}},
                                {kResetFiles, {model_id}},
                                {kDropProgress, {model_id}},
                                {kClearAssignments, {model_id}}});
    }
    // A model that was not downloaded needs no reset of its own row, and its task assignments are
    // kept.
    return run_statements(c, {{kResetFiles, {model_id}}, {kDropProgress, {model_id}}});
  });
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

CommandResult delete_model(std::string model_id, const AppState& state) {
  QM_INFO(kTarget, "Deleting model: {}", model_id);
  state.downloads->cancel(model_id);
  auto known = look_up(state, model_id);
  if (!known) return std::unexpected(known.error());
  // An unknown id gives no folder, so nothing on disk is touched and the updates below match no
  // model row.
  if (auto folder = model_folder(state, model_id, known->exists); folder && path_exists(*folder)) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    // Files go before rows, so a failed removal leaves the database unchanged and the deletion can
    // be tried again.
    if (ec) return std::unexpected(ApiError(ErrorCode::IoError, AppError::io(ec.value()).text()));
  }
  auto r = on_connection(state, [&](db::Connection& c) {
    return run_statements(c, {{kResetModels, {model_id}},
                              {kResetFiles, {model_id}},
                              {kDropProgress, {model_id}},
                              {kClearAssignments, {model_id}}});
  });
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

}  // namespace qm::commands
