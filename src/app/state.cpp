// Building the application state and opening its database.

#include "app/state.h"

namespace qm {

std::expected<std::unique_ptr<AppState>, std::string> AppState::create(AppPaths paths, EngineSettings engines) {
  QM_TRY_ASSIGN(auto engine,
                AiEngine::create(paths.llama_server_path, paths.model_path, paths.mmproj_path, engines.main_port));
  engine.timings = engines.timings;
  auto s = std::make_unique<AppState>();
  s->db = std::make_shared<RwLock<std::unique_ptr<db::Database>>>();
  s->stats = std::make_shared<RwLock<PrivacyStats>>();
  s->ai_engine = std::make_shared<RwLock<AiEngine>>(std::move(engine));
  s->embeddings_engine = std::make_shared<RwLock<std::optional<AiEngine>>>();
  s->embeddings_service = std::make_shared<RwLock<std::optional<EmbeddingsService>>>();
  s->embeddings_port = std::make_shared<RwLock<uint16_t>>(engines.main_port);
  s->document_service = std::make_shared<const DocumentService>(paths.documents_dir, paths.thumbnails_dir);
  s->folder_service = std::make_shared<const FolderService>();
  s->idle_settings = std::make_shared<RwLock<IdleSettings>>();
  s->embeddings_model = std::make_shared<RwLock<std::optional<EmbeddingsModelInfo>>>();
  s->engines = engines;
  // The engines' XDG_CONFIG_HOME: an empty folder of ours, so that no per-user
  // server configuration changes where an engine listens or what it loads.
  set_engine_config_home(paths.cache_dir / "engine-config");
  s->paths = std::move(paths);
  return s;
}

VoidResult AppState::init_database(const std::string& passphrase) const {
  QM_TRY_ASSIGN(auto opened, db::open_database(paths.database_path, passphrase));
  auto slot = db->write();
  *slot = std::move(opened);
  return {};
}

void AppState::update_idle_settings(IdleSettings settings) const { *idle_settings->write() = settings; }

}  // namespace qm
