#include "commands/ai_engine_commands.h"

#include "app/state.h"
#include "support/error.h"
#include "support/log.h"

namespace qm::commands {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::insights";

json envelope(const AiStatus& status) {
  json data = json::object();
  data["status"] = status.to_json();
  return ApiResponse::ok(std::move(data)).to_json();
}
}  // namespace

json get_ai_status(AppState& state) {
  // A server that died behind our back is reaped, so that the status says so.
  bool exited = state.ai_engine->read()->child_exited();
  if (exited) state.ai_engine->write()->reap_exited_child();
  // The health request runs without the lock: a stop never waits behind it.
  AiEngine::StatusProbe probe = state.ai_engine->read()->status_probe();
  return envelope(probe.run());
}

json start_ai_engine(AppState& state) {
  AiStatus status;
  {
    auto engine = state.ai_engine->write();
    engine->reap_exited_child();
    if (!engine->running) {
      if (auto r = engine->start(); !r) {
        status = engine->status();
        QM_ERROR(kTarget, "Failed to start AI engine: {}", r.error().display());
        return envelope(status);
      }
    }
    status = engine->status();
  }
  return envelope(status);
}

json stop_ai_engine(AppState& state) {
  AiStatus status;
  {
    auto engine = state.ai_engine->write();
    engine->stop();
    status = engine->status();
  }
  // The main engine's lock is given up before the embeddings engine's locks are taken.
  state.stop_embeddings_engine();
  return envelope(status);
}

}  // namespace qm::commands
