/*
 * Polls the CPU load and moves running engines to the thread setting for the level it settles at.
 * Each round of the monitor has LoadWatch take a reading, judge it and feed it to LoadLevel, which
 * reports a level only once it has lasted. The settled level then goes to both engines, and retune
 * decides for each whether a restart is needed and possible now. A refused engine needs no queue,
 * because the next round offers the level again.
 */
#include "app/engine_tuning.h"

#include "platform/cpu_load.h"
#include "support/log.h"

#include <exception>

namespace qm {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::services::ai_engine";

bool retune(AiEngine& engine, MachineLoad load) {
  if (!engine.running || !engine.threads || engine.threads->load == load) return false;
  const EngineThreads next = engine_threads(usable_cores(), load);
  // On a small machine some loads share one setting: nothing to restart for.
  if (next.runs_like(*engine.threads)) {
    // Recording the level lets the next round stop at the first check instead of working out the
    // same threads again.
    engine.threads->load = load;
    return false;
  }
  // Embedding requests run without the engine's lock: one may be under way.
  auto hold = engine.activity()->hold_if_idle();
  // The hold is a local kept until the return, so it spans the restart below.
  if (!hold) return false;
  const auto started = std::chrono::steady_clock::now();
  QM_INFO(kTarget, "The machine is {} now: restarting the AI engine on port {} with --threads {} --threads-batch {} ({})",
          machine_load_name(load), engine.port, next.threads, next.threads_batch, next.wait);
  if (auto r = engine.restart_for(load); !r) {
    QM_ERROR(kTarget, "Restarting the AI engine on port {} failed: {}", engine.port, r.error().display());
    return true;
  }
  QM_INFO(kTarget, "AI engine on port {} restarted in {} ms", engine.port,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return true;
}

// Other programs' use of this process's CPUs since the previous call.
class LoadReader {
 public:
  std::optional<LoadReading> operator()() {
    auto now = read_cpu_times();
    if (!now) return std::nullopt;
    // A failed read returns before this exchange, so the next good one measures from the last good
    // snapshot, over a longer span.
    std::optional<CpuTimes> before = std::exchange(last_, now);
    if (!before) return std::nullopt;
    return LoadReading{others_cpus(*before, *now), ours_cpus(*before, *now), now->cpus};
  }

 private:
  std::optional<CpuTimes> last_;
};

}  // namespace

void LoadLevel::feed(MachineLoad judged, Clock::time_point now) {
  // An unchanged level keeps its start time; resetting it here would stop any level from ever
  // settling.
  if (level_ == judged) return;
  level_ = judged;
  since_ = now;
}

std::optional<MachineLoad> LoadLevel::settled(Clock::time_point now, Clock::duration hold) const {
  if (!level_ || now - since_ < hold) return std::nullopt;
  return level_;
}

bool retune_engine(RwLock<AiEngine>& slot, MachineLoad load) {
  auto engine = slot.try_write_for(std::chrono::milliseconds(0));
  return engine && retune(**engine, load);
}

bool retune_engine(RwLock<std::optional<AiEngine>>& slot, MachineLoad load) {
  // A zero wait gives up at once if the lock is taken. The slot may also hold no engine, hence the
  // second test.
  auto engine = slot.try_write_for(std::chrono::milliseconds(0));
  return engine && **engine && retune(***engine, load);
}

LoadWatch::LoadWatch(TuningClock clock) : clock_(std::move(clock)) {
  if (!clock_.read_load) clock_.read_load = LoadReader();
  (void)clock_.read_load();  // the first reading only starts the count
}

bool LoadWatch::next() {
  if (!clock_.sleep(clock_.interval)) return false;
  auto reading = clock_.read_load();
  // A skipped reading leaves both the level and the settled result as they were, and its time
  // still counts towards the hold.
  if (!reading || reading->ours >= 0.5) return true;
  const auto now = clock_.now();
  level_.feed(judge_machine_load(reading->others, reading->cpus), now);
  // With readings every 2 s and a 15 s hold, a level first seen at 0 s is unsettled at 14 s and
  // settled at 16 s. A change of level clears the result at once.
  settled_ = level_.settled(now, clock_.hold);
  return true;
}

std::optional<MachineLoad> LoadWatch::settled() const { return settled_; }

void engine_tuning_monitor(const App& app, TuningClock clock) {
  if (fixed_machine_load()) return;
  LoadWatch watch(std::move(clock));
  while (watch.next()) {
    // Nothing that goes wrong in one round may end the process or the monitor.
    try {
      auto load = watch.settled();
      if (!load || !app.state) continue;
      // The two engine locks are never held together.
      retune_engine(*app.state->embeddings_engine, *load);
      retune_engine(*app.state->ai_engine, *load);
    } catch (const std::exception& e) {
      QM_ERROR(kTarget, "Engine tuning failed: {}", e.what());
    } catch (...) {
      QM_ERROR(kTarget, "Engine tuning failed");
    }
  }
}

}  // namespace qm
