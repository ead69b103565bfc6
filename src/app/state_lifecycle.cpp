// Start-up initialisation and the factory reset of the application state.

#include "app/state.h"

#include "db/idle_settings.h"
#include "models/download_fetch.h"
#include "support/log.h"
#include "support/path_exists.h"
#include "support/time.h"
#include "support/utf8.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kSetupTarget = "quillmere_desktop_lib";
constexpr std::string_view kTarget = "quillmere_desktop_lib::state";

// The database file and the files SQLite keeps beside it. A journal or
// write-ahead log left behind would be replayed into the new database.
VoidResult delete_database_files(const fs::path& database) {
  auto remove = [](const fs::path& p) -> VoidResult {
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(AppError::internal("Failed to delete database: " + os_error_text(errno)));
  };
  if (path_exists(database)) {
    if (auto r = remove(database); !r) return r;
    QM_INFO(kTarget, "Deleted database file");
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path sibling = database;
    sibling += suffix;
    struct stat st{};
    if (::lstat(sibling.c_str(), &st) != 0) continue;
    if (auto r = remove(sibling); !r) return r;
  }
  return {};
}

// Deletes a folder that exists with everything in it and creates it again
// empty; a missing folder is left missing.
VoidResult reset_folder(const fs::path& dir, std::string_view what, std::string_view done) {
  if (!path_exists(dir)) return {};
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(AppError::internal(fmt::format("Failed to delete {}: {}", what, os_error_text(ec.value()))));
  if (auto r = create_dir_all(dir); !r) return r;
  QM_INFO(kTarget, "{}", done);
  return {};
}

// The text column `col` of every row `sql` returns; a failed read ends the list.
std::vector<std::string> text_column(db::Connection& conn, std::string_view sql, const std::vector<db::Value>& params = {}) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  if (!st || !st->bind_all(params)) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    auto t = st->text(0);
    if (!t) break;
    out.push_back(std::move(*t));
  }
  return out;
}

// Copies into the documents folder are written as ".<name>.part" and renamed
// into place when complete: one still there was cut off.
void remove_partial_copies(const fs::path& documents_dir) {
  std::error_code ec;
  fs::directory_iterator it(documents_dir, ec);
  if (ec) return;
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() <= 6 || name[0] != '.' || !name.ends_with(".part")) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0) QM_INFO(kTarget, "Removed {} interrupted document copies", removed);
}

}  // namespace

void AppState::recover_interrupted_work() const {
  remove_partial_copies(paths.documents_dir);
  auto slot = db->read();
  if (!*slot) return;
  auto conn = (*slot)->lock();
  if (!conn) return;
  db::Connection& c = **conn;

  for (const std::string& id : text_column(c, "SELECT id FROM documents WHERE status = 'processing'")) {
    if (c.execute("UPDATE documents SET status = 'error' WHERE id = ? AND status = 'processing'", {id})) {
      QM_WARN(kTarget, "Processing of document {} was interrupted; marked as error", utf8::sanitize(id));
    }
  }
  // A "pending" document was waiting in an import's queue (behind a running
  // analysis, say); no queue outlives the process, so nothing would ever move
  // it on. Its file and row stay, so that it can be reprocessed.
  for (const std::string& id : text_column(c, "SELECT id FROM documents WHERE status = 'pending'")) {
    if (c.execute("UPDATE documents SET status = 'error' WHERE id = ? AND status = 'pending'", {id})) {
      QM_WARN(kTarget, "Processing of document {} never started before the application ended; marked as error",
              utf8::sanitize(id));
    }
  }

  for (const std::string& model_id :
       text_column(c, "SELECT DISTINCT model_id FROM download_progress WHERE status = 'downloading'")) {
    // A file not marked downloaded is a partial one; the id and name are checked
    // before they become a path, as the download itself does.
    if (downloads::is_safe_path_component(model_id)) {
      for (const std::string& file : text_column(
               c, "SELECT filename FROM model_files WHERE model_id = ? AND is_downloaded = 0", {model_id})) {
        if (!downloads::is_safe_path_component(file)) continue;
        fs::path partial = paths.models_dir / model_id / file;
        if (::unlink(partial.c_str()) == 0) QM_INFO(kTarget, "Removed partial download {}", utf8::sanitize(partial.string()));
      }
    }
    if (c.execute("UPDATE download_progress SET status = 'failed', error_message = ?, updated_at = ? "
                  "WHERE model_id = ? AND status = 'downloading'",
                  {std::string("Download interrupted: the application ended during the download"),
                   time::now_rfc3339(), model_id})) {
      QM_WARN(kTarget, "Download of model {} was interrupted; marked as failed", utf8::sanitize(model_id));
    }
  }

  if (auto n = c.execute("UPDATE insights SET status = 'failed' WHERE status = 'generating'"); n && *n > 0) {
    QM_WARN(kTarget, "{} document analyses were interrupted; marked as failed", *n);
  }
}

void AppState::initialize(const std::string& passphrase) const {
  if (auto r = init_database(passphrase); !r) {
    QM_ERROR(kSetupTarget, "Failed to initialize database: {}", r.error().display());
  } else {
    QM_INFO(kSetupTarget, "Database initialized successfully");
    recover_interrupted_work();
  }

  {
    // db's read lock stays held until the idle settings are stored.
    auto slot = db->read();
    if (*slot) {
      if (auto loaded = db::load_idle_settings(**slot)) update_idle_settings({loaded->first, loaded->second});
    }
  }

  if (auto r = apply_model_assignments(); !r) {
    QM_WARN(kSetupTarget, "Failed to apply model assignments: {}", r.error().display());
    QM_INFO(kSetupTarget, "Attempting fallback initialization with default model...");
    start_default_engine();
    if (auto e = init_embeddings_service(); !e) {
      QM_WARN(kSetupTarget, "Failed to initialize embeddings service: {}. Entity resolution will use exact matching only.",
              e.error().display());
    }
  }
}

VoidResult AppState::factory_reset(const std::string& passphrase) const {
  QM_WARN(kTarget, "Resetting to factory settings - ALL DATA WILL BE DELETED");
  stop_embeddings_engine();
  stop_ai_engine();
  {
    // The reset ends on the default model's engine. A record left in place by an
    // assigned model would otherwise be restarted below with that model's files,
    // while the fresh database says nothing is assigned.
    auto engine = ai_engine->write();
    if (engine->model_path != paths.model_path || engine->mmproj_path != paths.mmproj_path) {
      if (auto fresh = AiEngine::create(paths.llama_server_path, paths.model_path, paths.mmproj_path, engine->port)) {
        fresh->timings = engine->timings;
        *engine = std::move(*fresh);
      } else {
        // The stopped record stays, cleared of what the assigned model gave it.
        QM_WARN(kTarget, "Cannot create a fresh AI engine record: {}", fresh.error());
        engine->llama_server_path = paths.llama_server_path;
        engine->model_path = paths.model_path;
        engine->mmproj_path = paths.mmproj_path;
        engine->has_vision = false;
        engine->last_error.reset();
      }
    }
  }
  embeddings_model->write()->reset();
  embeddings_service->write()->reset();
  // Waits for every command that reads the database; dropping it closes the connection.
  db->write()->reset();

  if (auto r = delete_database_files(paths.database_path); !r) return r;
  if (auto r = reset_folder(paths.documents_dir, "documents", "Deleted all stored documents"); !r) return r;
  if (auto r = reset_folder(paths.thumbnails_dir, "thumbnails", "Deleted all thumbnails"); !r) return r;
  if (auto r = reset_folder(paths.search_index_dir, "search index", "Deleted search index"); !r) return r;
  *stats->write() = PrivacyStats{};

  if (auto r = init_database(passphrase); !r) return r;
  if (auto r = apply_model_assignments(); !r) {
    QM_WARN(kTarget, "Failed to apply model assignments after reset: {}", r.error().display());
    start_default_engine();
    if (auto e = init_embeddings_service(); !e) {
      QM_WARN(kTarget, "Failed to reinitialize embeddings service: {}", e.error().display());
    }
  }
  QM_INFO(kTarget, "Factory reset complete");
  return {};
}

}  // namespace qm
