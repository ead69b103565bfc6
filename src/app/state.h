#pragma once
// The one application state (the data-directory layout is in paths.h).
//
// Lock order (wherever two are held, take them in this order; nothing takes
// them the other way round):
//   assignments_mutex -> every state member's lock
//   db -> embeddings_service -> database connection mutex -> ai_engine
//      -> the engine's activity mutex
//   db -> stats
//   embeddings_engine -> embeddings_port
//   embeddings_engine -> the child-process registry: the close signals the
//      main engine's child while the dedicated engine's stop holds its lock
//   a state member's lock -> the database connection mutex
//   a state member's lock -> the child-process registry (platform/process)
// Leaf locks, never held while another is taken: the engine's activity mutex
// (above; embedding requests take it too, under embeddings_service and the
// connection mutex), the engines' config-folder mutex, the child spawner's
// queue and the registry of running downloads (AppState.downloads).
// The idle settings are written while db's read lock is held (start-up,
// update_settings): db -> idle_settings.

#include "app/config.h"
#include "db/database.h"
#include "models/download_fetch.h"
#include "services/ai_engine.h"
#include "services/document_service.h"
#include "services/embeddings_service.h"
#include "services/folder_service.h"
#include "services/updater.h"
#include "support/error.h"
#include "support/paths.h"
#include "support/rwlock.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

struct IdleSettings {
  bool enabled = true;
  uint64_t minutes = 10;
};

struct PrivacyStats {
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint32_t connections_today = 0;
  uint64_t documents_processed = 0;
  uint64_t ai_queries = 0;
  std::optional<std::chrono::system_clock::time_point> last_network_check;
};

inline constexpr uint16_t DEDICATED_EMBEDDINGS_PORT = 8081;

struct EmbeddingsModelInfo {
  std::string model_id;
  std::filesystem::path model_path;
  size_t dimension = 0;
};

// Ports and waits of the engines the state runs. The program uses the
// defaults; tests take free ports and short waits.
struct EngineSettings {
  uint16_t main_port = MAIN_ENGINE_PORT;
  uint16_t dedicated_embeddings_port = DEDICATED_EMBEDDINGS_PORT;
  EngineTimings timings;
  int embeddings_probe_attempts = 20;
  std::chrono::milliseconds embeddings_probe_interval{500};
  // How long the exit path waits for an engine's lock (a chat turn may hold
  // it) before it signals the engine's process directly.
  std::chrono::milliseconds shutdown_lock_wait{3000};
  // SIGTERM to SIGKILL when the process is signalled directly.
  std::chrono::milliseconds shutdown_grace{2000};
};

template <class T>
using Shared = std::shared_ptr<RwLock<T>>;

struct AppState {
  AppPaths paths;
  Shared<std::unique_ptr<db::Database>> db;
  Shared<PrivacyStats> stats;
  Shared<AiEngine> ai_engine;
  Shared<std::optional<AiEngine>> embeddings_engine;
  Shared<std::optional<EmbeddingsService>> embeddings_service;
  Shared<uint16_t> embeddings_port;
  std::shared_ptr<const DocumentService> document_service;
  std::shared_ptr<const FolderService> folder_service;
  Shared<IdleSettings> idle_settings;
  Shared<std::optional<EmbeddingsModelInfo>> embeddings_model;
  // The model downloads that are running, with their cancel flags.
  std::shared_ptr<downloads::ActiveDownloads> downloads = std::make_shared<downloads::ActiveDownloads>();

  // Fixed before the shell starts; read-only afterwards.
  EngineSettings engines;
  // The user's configuration, read by run before the shell starts; read-only afterwards.
  UserConfig config;
  // The updater's configuration from the application context; read-only once the shell starts.
  updater::Config updater;
  // Held for a whole run of apply_model_assignments: runs never interleave,
  // and each reads the assignments when its turn comes, so the later request wins.
  mutable std::mutex assignments_mutex;

  // Fails only when the main engine's HTTP client cannot be built.
  static std::expected<std::unique_ptr<AppState>, std::string> create(AppPaths paths, EngineSettings engines = {});

  // Opens, keys, verifies and migrates the database at paths.database_path and
  // puts it into `db` (dropping what was there). On failure `db` is unchanged.
  VoidResult init_database(const std::string& passphrase) const;

  // After a crash: documents left "processing" or "pending" become "error",
  // downloads left "downloading" become "failed" (their partial files
  // removed), analyses left "generating" become "failed", and leftover copies
  // (".<id>.pdf.part") in the documents folder are removed. Nothing complete
  // is touched. Run once the database is open, before any command, and only
  // by the one program that holds the library.
  void recover_interrupted_work() const;

  // The start-up block: database, idle settings, model assignments. Never
  // fails; every failure is logged and the feature stays unavailable.
  void initialize(const std::string& passphrase) const;

  // Replaces both idle-stop settings; the idle monitor uses them from its next check on.
  void update_idle_settings(IdleSettings settings) const;

  // Turns the stored assignments into running engines and a probed embeddings
  // service. Fails only when the connection mutex is poisoned; engine and
  // service failures are logged.
  VoidResult apply_model_assignments() const;
  // Starts the main engine record in place, after checking the start-time files.
  void start_default_engine() const;
  // A second engine on the dedicated embeddings port for `model_file`.
  VoidResult start_dedicated_embeddings_engine(const std::filesystem::path& model_file) const;
  // A new embeddings service for the current embeddings port, stored once its probe answers.
  VoidResult init_embeddings_service() const;

  // Stops a running dedicated embeddings engine, empties the member and points
  // the embeddings port back at the main engine.
  void stop_embeddings_engine() const;
  // Stops the main engine; the record stays in place, stopped.
  void stop_ai_engine() const;
  // The exit path: the embeddings engine, then the main engine. An engine
  // whose lock cannot be had within engines.shutdown_lock_wait has its process
  // signalled directly, so the close never waits for a long request.
  void shutdown_engines() const;

  // Stops the engines and deletes the database, the stored documents, the
  // thumbnails and the search index; then a fresh database and the
  // assignments again. Returns the failed step's error.
  VoidResult factory_reset(const std::string& passphrase) const;
};

}  // namespace qm
