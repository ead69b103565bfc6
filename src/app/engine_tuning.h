#pragma once
// Keeps the engines' threads set for the machine's load. An engine starts
// with the threads for the load found at its start (services/engine_threads);
// once the load has stayed at another level for a while, the engine is
// restarted with that level's setting between requests, never during one. A
// restart of a loaded model takes a few seconds (the weights come from the
// page cache); the engine's lock is held meanwhile, so a request that comes
// then waits for it.

#include "app/app.h"
#include "services/ai_engine.h"
#include "services/engine_threads.h"
#include "support/rwlock.h"

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace qm {

// Which level the machine's load is at (quiet, partly busy, busy), and since when.
class LoadLevel {
 public:
  using Clock = std::chrono::steady_clock;
  void feed(MachineLoad judged, Clock::time_point now);
  // The level the load has stayed at for at least `hold`; none before that.
  std::optional<MachineLoad> settled(Clock::time_point now, Clock::duration hold) const;

 private:
  std::optional<MachineLoad> level_;
  Clock::time_point since_{};
};

// The use of this process's CPUs over one interval, in CPUs.
struct LoadReading {
  double others = 0;  // other programs'
  double ours = 0;    // this process's and its children's (the engines)
  unsigned cpus = 0;
};

struct TuningClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Waits one interval; returning false ends the monitor (only tests do that).
  std::function<bool(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  // The use of this process's CPUs over the last interval; none when it
  // cannot be read. Tests replace it.
  std::function<std::optional<LoadReading>()> read_load;
  std::chrono::milliseconds interval{2'000};
  // How long the load must stay at another level before an engine is restarted.
  std::chrono::milliseconds hold{15'000};
};

// The machine's load read each interval, and the level it has settled at.
class LoadWatch {
 public:
  explicit LoadWatch(TuningClock clock);
  // Waits one interval and reads the load; false when the clock ends the watch.
  // A reading in which our engines computed for half a CPU or more is left
  // out: it tells how much they left the other programs, not how much those
  // want (a busy machine whose programs we crowd looks partly busy).
  bool next();
  // The level the load has stayed at for the clock's hold; none while it has not.
  std::optional<MachineLoad> settled() const;

 private:
  TuningClock clock_;
  LoadLevel level_;
  std::optional<MachineLoad> settled_;
};

// Restarts the engine in `slot` with the threads for `load` when it runs
// with those for another load, its lock can be had at once (no analysis,
// chat turn or start holds it) and no request of ours runs on its server.
// Returns whether it restarted it.
bool retune_engine(RwLock<AiEngine>& slot, MachineLoad load);
bool retune_engine(RwLock<std::optional<AiEngine>>& slot, MachineLoad load);

// Reads the load every interval and retunes the dedicated embeddings engine
// and the main engine once the load has settled at another level than theirs.
// Runs until the process ends; a round that throws is logged and the next
// one runs as usual.
void engine_tuning_monitor(const App& app, TuningClock clock = {});

}  // namespace qm
