/*
 * Stops the AI engine once it has gone unused for the configured number of minutes. The loop
 * sleeps one interval, checks once if there is a state, and ends when the sleep returns false.
 */
#include "idle_monitor.h"

#include "support/log.h"

namespace qm {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::state";
}

bool idle_check(const AppState& state, std::chrono::steady_clock::time_point now) {
  IdleSettings settings = *state.idle_settings->read();
  if (!settings.enabled) return false;
  {
    // Held while deciding and stopping: commands that need the engine wait and then see it stopped.
    auto engine = state.ai_engine->write();
    if (!engine->running) return false;
    auto last = engine->last_activity();
    if (!last) return false;
    // An activity stamped after now counts as zero idle time; a negative span would become a huge
    // number in the unsigned cast below.
    auto idle = now > *last ? now - *last : std::chrono::steady_clock::duration::zero();
    // Whole minutes, rounded down: 119 seconds give 1, so a limit of 2 is reached at 120 seconds.
    uint64_t idle_minutes =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) / 60;
    if (idle_minutes < settings.minutes) return false;
    QM_INFO(kTarget, "AI engine idle for {} minutes, stopping to free resources", idle_minutes);
    engine->stop();
  }
  // Reached only after the AI engine was stopped above, and with its write lock already released.
  state.stop_embeddings_engine();
  return true;
}

void idle_monitor(const App& app, IdleClock clock) {
  while (clock.sleep(clock.interval)) {
    if (app.state) idle_check(*app.state, clock.now());
  }
}

}  // namespace qm
