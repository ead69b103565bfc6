#pragma once
// The one application state and the data-directory layout.
//
// Lock order (wherever two are held, take them in this order; nothing takes
// them the other way round):
//   db -> embeddings_service -> database connection mutex -> ai_engine
//      -> the engine's activity mutex
//   db -> stats
//   embeddings_engine -> embeddings_port
//   a state member's lock -> the database connection mutex
// Leaf locks, never held while another is taken: the engine's activity mutex
// (above), the engines' config-folder mutex, the child spawner's queue and
// the registry of running downloads (AppState.downloads).
// The idle settings are written while db's read lock is held (start-up).

#include "db/database.h"
#include "error.h"
#include "services/ai_engine.h"
#include "services/document_service.h"
#include "services/embeddings_service.h"
#include "services/folder_service.h"
#include "services/model_download.h"
#include "support/rwlock.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qm {

inline constexpr const char* DEFAULT_MODEL_FILE = "qwen2.5-vl-7b-instruct-q4_k_m.gguf";
inline constexpr const char* DEFAULT_MMPROJ_FILE = "mmproj-qwen2.5-vl-7b-instruct-f16.gguf";
// Folder of the source tree that would hold a separate shell project; the
// development searches look there as well as in the tree's top folder.
inline constexpr const char* SHELL_PROJECT_FOLDER = "shell";

// Where the process looks for things: injectable so discovery can be tested on fixture trees.
struct PathsEnvironment {
  std::optional<std::filesystem::path> home;        // none: no home directory
  std::optional<std::filesystem::path> executable;  // none: path of the running executable unknown
  static PathsEnvironment from_process();
};

struct AppPaths {
  std::filesystem::path base_dir;
  std::filesystem::path documents_dir;
  std::filesystem::path database_path;
  std::filesystem::path search_index_dir;
  std::filesystem::path vector_index_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path thumbnails_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path backups_dir;
  std::filesystem::path models_dir;
  std::filesystem::path llama_server_path;
  std::filesystem::path model_path;
  std::optional<std::filesystem::path> mmproj_path;

  static Result<AppPaths> create();
  static Result<AppPaths> create(const PathsEnvironment& env);
};

// Discovery steps, exposed for tests.
std::filesystem::path find_llama_server(const std::optional<std::filesystem::path>& executable);
std::optional<std::filesystem::path> find_dev_sidecar(const std::filesystem::path& dir);
std::optional<std::filesystem::path> find_shipped_models_dir(const std::optional<std::filesystem::path>& executable);
std::pair<std::filesystem::path, std::optional<std::filesystem::path>> find_default_model(
    const std::filesystem::path& models_dir, const std::optional<std::filesystem::path>& executable);
// Creates a folder and its missing parents (0777 less the umask).
VoidResult create_dir_all(const std::filesystem::path& dir);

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

struct EmbeddingsModelInfo {
  std::string model_id;
  std::filesystem::path model_path;
  size_t dimension = 0;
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

  // Fails only when the main engine's HTTP client cannot be built.
  static std::expected<std::unique_ptr<AppState>, std::string> create(AppPaths paths);

  // Opens, keys, verifies and migrates the database at paths.database_path and
  // puts it into `db` (dropping what was there). On failure `db` is unchanged.
  VoidResult init_database(const std::string& passphrase);

  // Stops a running dedicated embeddings engine, empties the member and points
  // the embeddings port back at the main engine.
  void stop_embeddings_engine();
  // Stops the main engine; the record stays in place, stopped.
  void stop_ai_engine();
};

}  // namespace qm
