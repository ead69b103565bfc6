// Engine control: turning the stored model assignments into running engines
// and a probed embeddings service, and stopping the engines.

#include "app/state.h"

#include "models/assignments.h"
#include "models/files.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/path_exists.h"

#include <csignal>
#include <functional>
#include <thread>

namespace qm {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::state";

const char* enabled_text(bool b) { return b ? "enabled" : "disabled"; }
const char* bool_text(bool b) { return b ? "true" : "false"; }

// A case-sensitive substring search: a part may sit anywhere in the text, so "bge-" matches both
// "bge-small" and "my-bge-small". An empty list of parts gives false.
bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

namespace {

// An empty field means that nothing is assigned to that role. Both fields may hold the same model
// id, which apply_embeddings_model treats as a case of its own.
struct Assignments {
  std::optional<std::string> processing;
  std::optional<std::string> embeddings;
};

// The stored processing and embeddings assignments, each read under a
// connection lock of its own; none when the database is not open.
Result<std::optional<Assignments>> read_assignments(const AppState& s) {
  Assignments a;
  // The read guard on the slot lives until the function returns, so the database cannot be dropped
  // between the two reads.
  auto slot = s.db->read();
  // A closed database counts as success with an empty value. Only a connection lock that fails is
  // returned as an error.
  if (!*slot) return std::nullopt;
  {
    QM_TRY_ASSIGN(auto conn, (*slot)->lock());
    a.processing = models::assigned_processing_model(*conn);
  }
  {
    QM_TRY_ASSIGN(auto conn, (*slot)->lock());
    a.embeddings = models::assigned_embeddings_model(*conn);
  }
  return a;
}

// The processing model runs the main engine.
void apply_processing_model(const AppState& s, const std::optional<std::string>& processing) {
  // Each branch ends with at most a log entry: a main engine that cannot start does not keep the
  // embeddings step from running.
  if (!processing) {
    QM_INFO(kTarget, "No processing model assigned - attempting to start with default model");
    s.start_default_engine();
  } else if (auto files = models::find_model_files(s.paths.models_dir, *processing); !files) {
    QM_WARN(kTarget, "Assigned processing model {} not found in models directory {}", *processing,
            s.paths.models_dir.string());
    QM_INFO(kTarget, "Attempting to start AI engine with default model...");
    s.start_default_engine();
  } else {
    const auto& [model_file, projector] = *files;
    QM_INFO(kTarget, "Applying processing model assignment: {} -> {}", *processing, model_file.string());
    // The old engine has to end first, because its successor is created for the same main port.
    // stop_ai_engine takes the engine's write lock itself, so it must be called before the guard
    // below is taken.
    s.stop_ai_engine();
    auto fresh = AiEngine::create(s.paths.llama_server_path, model_file, projector, s.engines.main_port);
    // When no record can be created, the old one stays in place, already stopped.
    if (!fresh) {
      QM_WARN(kTarget, "Failed to start AI engine with {}: {}. AI features will be unavailable.", *processing,
              AppError::ai_engine(fresh.error()).display());
    } else {
      fresh->timings = s.engines.timings;
      // The write lock is held from the swap until start() returns, so no other thread sees the
      // new record between being stored and being started.
      auto engine = s.ai_engine->write();
      *engine = std::move(*fresh);
      if (auto r = engine->start()) {
        QM_INFO(kTarget, "AI engine started successfully with {} (vision: {})", *processing,
                enabled_text(engine->has_vision));
      } else {
        QM_WARN(kTarget, "Failed to start AI engine with {}: {}. AI features will be unavailable.", *processing,
                r.error().display());
      }
    }
  }
}

// The embeddings model: a dedicated engine of its own, or the main engine.
void apply_embeddings_model(const AppState& s, const std::optional<std::string>& embeddings,
                            const std::optional<std::string>& processing) {
  if (!embeddings) {
    // Besides ending the dedicated engine, this points embeddings_port back at the main port,
    // which is where init_embeddings_service then looks.
    s.stop_embeddings_engine();
    QM_INFO(kTarget, "No dedicated embeddings model assigned, using main LLM for embeddings on port {}",
            s.engines.main_port);
    // With no model recorded, init_embeddings_service sets no expected dimension and logs it as
    // "auto".
    s.embeddings_model->write()->reset();
    return;
  }
  const std::string& id = *embeddings;
  // False when no processing model is assigned, since an empty optional never equals an id.
  bool same_as_processing = processing && *processing == id;
  // The kind of model is judged from its id alone. An id can match both lists: "x-vl-embed"
  // contains "-vl-" and "embed", and the vision match then wins in the condition below.
  bool is_vlm = contains_any(id, {"qwen2.5-vl", "minicpm", "llava", "vision", "-vl-"});
  bool is_dedicated = contains_any(id, {"nomic-embed", "bge-", "gte-", "e5-", "embed"});
  QM_DEBUG(kTarget, "Embeddings model analysis - same_as_processing: {}, is_vlm: {}, is_dedicated: {}",
           bool_text(same_as_processing), bool_text(is_vlm), bool_text(is_dedicated));
  // A second server is started only for a pure embeddings model that the main engine does not
  // already serve. "bge-small" gets its own engine, but if it is assigned to processing as well,
  // the main engine serves both roles.
  if (is_dedicated && !is_vlm && !same_as_processing) {
    if (auto files = models::find_model_files(s.paths.models_dir, id); !files) {
      QM_WARN(kTarget, "Embeddings model {} not found in models directory", id);
    } else {
      size_t dim = models::embedding_dimension_for(id);
      QM_INFO(kTarget, "Starting dedicated embeddings engine for {} on port {} (dim: {})", id,
              s.engines.dedicated_embeddings_port, dim);
      *s.embeddings_model->write() = EmbeddingsModelInfo{id, files->first, dim};
      if (auto r = s.start_dedicated_embeddings_engine(files->first); !r) {
        QM_WARN(kTarget, "Failed to start dedicated embeddings engine: {}. Falling back to main engine.",
                r.error().display());
        // A failed start leaves its record stored. Stopping drops that record and resets
        // embeddings_port to the main port, which is what makes the fallback take effect.
        s.stop_embeddings_engine();
      }
    }
  } else {
    s.stop_embeddings_engine();
    if (auto files = models::find_model_files(s.paths.models_dir, id)) {
      size_t dim = models::embedding_dimension_for(id);
      QM_INFO(kTarget, "Using main engine for embeddings: {} (dim: {})", id, dim);
      *s.embeddings_model->write() = EmbeddingsModelInfo{id, files->first, dim};
    }
  }
}

}  // namespace

// Reads the assignments, starts the engines, then probes the embeddings service. An error is
// returned only when the assignments cannot be read; engines or a service that fail to come up are
// logged and still give success, so a caller's own fallback does not run for them.
VoidResult AppState::apply_model_assignments() const {
  // Held to the end, so that two calls cannot interleave their stops and starts on the same ports.
  std::lock_guard serial(assignments_mutex);

  QM_TRY_ASSIGN(auto assigned, read_assignments(*this));
  // Without an open database nothing is stopped, started or probed.
  if (!assigned) return {};
  const auto& [processing, embeddings] = *assigned;
  QM_DEBUG(kTarget, "Model assignments from database - processing: {}, embeddings: {}", debug::opt(processing),
           debug::opt(embeddings));

  // The order matters: the embeddings step may rely on the main engine, and the probe after it
  // needs embeddings_port and the running engines to be settled.
  apply_processing_model(*this, processing);
  apply_embeddings_model(*this, embeddings, processing);

  if (auto r = init_embeddings_service(); !r) {
    QM_WARN(kTarget, "Failed to initialize embeddings service: {}", r.error().display());
  }
  return {};
}

VoidResult AppState::start_dedicated_embeddings_engine(const fs::path& model_file) const {
  // Frees the dedicated port before a new server is started on it. It also leaves embeddings_port
  // on the main port, where it stays if any step below fails. The call locks embeddings_engine
  // itself and so has to precede the write guard further down.
  stop_embeddings_engine();
  const uint16_t port = engines.dedicated_embeddings_port;
  QM_INFO(kTarget, "Starting dedicated embeddings engine on port {} with model: {}", port, model_file.string());
  // The empty third argument means that this engine gets no projector file.
  auto fresh = AiEngine::create(paths.llama_server_path, model_file, std::nullopt, port);
  if (!fresh) return std::unexpected(AppError::ai_engine(fresh.error()));
  fresh->timings = engines.timings;
  auto engine = embeddings_engine->write();
  *engine = std::move(*fresh);
  // A failed record stays stored, stopped.
  if (auto r = (*engine)->start(); !r) return r;
  *embeddings_port->write() = port;
  QM_INFO(kTarget, "Dedicated embeddings engine started on port {}", port);
  return {};
}

// Starts whatever record the main engine holds, after checking that the binary and the default
// model file exist. Failure is only logged, so callers learn of it from the engine's state.
void AppState::start_default_engine() const {
  auto engine = ai_engine->write();
  if (!path_exists(paths.llama_server_path)) {
    QM_WARN(kTarget, "llama-server binary not found at {}. AI features will be unavailable.",
            paths.llama_server_path.string());
    return;
  }
  if (!path_exists(paths.model_path)) {
    QM_WARN(kTarget, "Model file not found at {}. AI features will be unavailable.", paths.model_path.string());
    return;
  }
  // Unlike the two checks above, a missing projector does not return: the start is still
  // attempted.
  if (paths.mmproj_path && !path_exists(*paths.mmproj_path)) {
    QM_WARN(kTarget, "Multimodal projector not found at {}. Vision features will be unavailable.",
            paths.mmproj_path->string());
  }
  // The record in place: after an assigned model was applied it is that model's engine.
  if (auto r = engine->start()) {
    QM_INFO(kTarget, "AI engine started successfully (vision: {})", enabled_text(engine->has_vision));
  } else {
    QM_WARN(kTarget, "Failed to start AI engine: {}. AI features will be unavailable.", r.error().display());
  }
}

// Finds our running engine on embeddings_port, then repeats a trial embedding until it succeeds or
// the attempts run out. The calling thread is blocked for all of that time, and the service is
// stored only after a success.
VoidResult AppState::init_embeddings_service() const {
  const uint16_t port = *embeddings_port->read();
  std::optional<size_t> dim;
  // The dimension is copied out, so the read guard is gone before the slow probing begins.
  if (auto model = embeddings_model->read(); *model) dim = (*model)->dimension;

  auto created = EmbeddingsService::create(fmt::format("http://127.0.0.1:{}", port));
  if (!created) return std::unexpected(AppError::internal(created.error()));
  EmbeddingsService service = dim ? std::move(*created).with_expected_dimension(*dim) : std::move(*created);
  QM_INFO(kTarget, "Initializing embeddings service on port {} (expected_dim: {})", port,
          dim ? std::to_string(*dim) : std::string("auto"));

  // Only a server of ours is probed: with none running the probe would only
  // delay the start, and would adopt another program's server on that port.
  bool ours_running = false;
  {
    auto main = ai_engine->read();
    // Both conditions are needed: with main on 8000, dedicated on 8001 and embeddings_port 8001, a
    // running main engine does not count and the dedicated one is looked at next.
    ours_running = main->running && main->port == port;
    if (ours_running) service.set_engine_activity(main->activity());
  }
  if (!ours_running) {
    auto dedicated = embeddings_engine->read();
    ours_running = *dedicated && (*dedicated)->running && (*dedicated)->port == port;
    if (ours_running) service.set_engine_activity((*dedicated)->activity());
  }
  if (!ours_running) {
    return std::unexpected(
        AppError::internal(fmt::format("Embeddings service not ready on port {}: no engine is running", port)));
  }

  const int attempts = engines.embeddings_probe_attempts;
  const auto interval = engines.embeddings_probe_interval;
  // The sleep follows each failed attempt, the last one included. With 10 attempts and 500 ms,
  // failure costs at least 5 s, the figure in the error text, which leaves out the time spent in
  // the requests.
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (service.embed("test")) {
      *embeddings_service->write() = std::move(service);
      QM_INFO(kTarget, "Embeddings service initialized successfully on port {} after {} attempt(s)", port, attempt);
      return {};
    }
    QM_DEBUG(kTarget, "Embeddings health check attempt {}/{} on port {} failed, retrying in {}ms...", attempt,
             attempts, port, interval.count());
    std::this_thread::sleep_for(interval);
  }
  return std::unexpected(AppError::internal(fmt::format(
      "Embeddings service not ready on port {} after {} attempts ({}s). Entity resolution will use exact matching "
      "only.",
      port, attempts, attempts * interval.count() / 1000)));
}

namespace {

// Steps 2-4 of stopping the dedicated engine, with its lock already held;
// `after_term` runs right after its child's SIGTERM.
void stop_embeddings_locked(const AppState& s, std::optional<AiEngine>& engine,
                            const std::function<void()>& after_term = {}) {
  // If no engine is running, after_term is not called. shutdown_engines can bear that, because it
  // stops the main engine in a later step anyway.
  if (engine && engine->running) {
    QM_INFO(kTarget, "Shutting down dedicated embeddings engine to free RAM");
    engine->stop(after_term);
  }
  // Dropping the record kills and reaps a child that is still there.
  engine.reset();
  *s.embeddings_port->write() = s.engines.main_port;
}

// Reaches the child through its port's group instead of the engine record, so it works while
// another thread holds that record's lock. The record itself is not updated.
void signal_engine_directly(const char* which, uint16_t port, const EngineSettings& e,
                            const std::function<void()>& after_term = {}) {
  QM_WARN(kTarget, "The {} engine is busy; stopping its process on port {} directly", which, port);
  terminate_children(engine_child_group(port), e.shutdown_grace, after_term);
}

}  // namespace

void AppState::stop_embeddings_engine() const {
  auto engine = embeddings_engine->write();
  stop_embeddings_locked(*this, *engine);
}

// The temporary write guard lasts until stop() returns, so this waits for a start in progress;
// shutdown_engines uses a timed lock instead.
void AppState::stop_ai_engine() const { ai_engine->write()->stop(); }

void AppState::shutdown_engines() const {
  // The main engine's child gets its SIGTERM right after the dedicated
  // engine's, through the child registry (its record's lock may be busy), so
  // the two servers end side by side. Nothing is logged for it: the main
  // engine's stop below still logs, signals and reaps as it always does.
  auto term_main = [this] { signal_children(engine_child_group(engines.main_port), SIGTERM); };
  // The wait is bounded by shutdown_lock_wait, so a long engine start cannot hold up the shutdown.
  // On either path term_main is handed on, to overlap the two servers' endings.
  if (auto engine = embeddings_engine->try_write_for(engines.shutdown_lock_wait)) {
    stop_embeddings_locked(*this, **engine, term_main);
  } else {
    // Held through a start of that engine: its child, if any, is on the dedicated port.
    signal_engine_directly("embeddings", engines.dedicated_embeddings_port, engines, term_main);
  }
  if (auto engine = ai_engine->try_write_for(engines.shutdown_lock_wait)) {
    (*engine)->stop();
  } else {
    signal_engine_directly("main", engines.main_port, engines);
  }
}

}  // namespace qm
