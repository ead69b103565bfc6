#include "app/idle_monitor.h"

#include "support/log.h"

#include <exception>

namespace qm {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::state";

uint64_t whole_minutes_since(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now) {
  auto idle = now > then ? now - then : std::chrono::steady_clock::duration::zero();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) / 60;
}
}  // namespace

bool idle_check(const AppState& state, std::chrono::steady_clock::time_point now) {
  IdleSettings settings = *state.idle_settings->read();
  if (!settings.enabled) return false;
  // The dedicated embeddings engine stops with the main one, so its requests
  // count too. Its use is read before the main engine's lock is taken: the two
  // engine locks are never held together.
  std::shared_ptr<const EngineActivity> dedicated;
  {
    auto engine = state.embeddings_engine->read();
    if (*engine && (*engine)->running) dedicated = (*engine)->activity();
  }
  {
    // Held while deciding and stopping: commands that need the engine wait and then see it stopped.
    auto engine = state.ai_engine->write();
    if (!engine->running) return false;
    // Embedding requests run without this lock: one may be under way now.
    EngineActivity::Snapshot use = engine->activity()->snapshot();
    if (!use.last || use.in_flight > 0) return false;
    uint64_t idle_minutes = whole_minutes_since(*use.last, now);
    if (idle_minutes < settings.minutes) return false;
    if (dedicated) {
      EngineActivity::Snapshot other = dedicated->snapshot();
      if (other.in_flight > 0) return false;
      if (other.last_request && whole_minutes_since(*other.last_request, now) < settings.minutes) return false;
    }
    QM_INFO(kTarget, "AI engine idle for {} minutes, stopping to free resources", idle_minutes);
    engine->stop();
  }
  state.stop_embeddings_engine();
  return true;
}

void idle_monitor(const App& app, IdleClock clock) {
  while (clock.sleep(clock.interval)) {
    // Nothing that goes wrong in one check may end the process or the monitor.
    try {
      if (app.state) idle_check(*app.state, clock.now());
    } catch (const std::exception& e) {
      QM_ERROR(kTarget, "Idle check failed: {}", e.what());
    } catch (...) {
      QM_ERROR(kTarget, "Idle check failed");
    }
  }
}

}  // namespace qm
