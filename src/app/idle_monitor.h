#pragma once
// The idle monitor: stops the engines after the configured minutes without
// use, so that their memory is given back.

#include "app/app.h"

#include <chrono>
#include <functional>
#include <thread>

namespace qm {

// The monitor's clock and wait; tests drive both.
struct IdleClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Waits one interval; returning false ends the monitor (only tests do that).
  std::function<bool(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  std::chrono::milliseconds interval{60'000};
};

// One wake-up at `now`: when the idle stop is enabled, no request of ours runs
// on either engine, the running main engine's last activity lies at least the
// configured whole minutes back and no request on the dedicated embeddings
// engine started or ended within them, stops the main engine and then the
// dedicated one. Returns whether it stopped them.
bool idle_check(const AppState& state, std::chrono::steady_clock::time_point now);

// Wakes every interval and runs idle_check; runs until the process ends. A
// check that throws is logged and the next one runs as usual.
void idle_monitor(const App& app, IdleClock clock = {});

}  // namespace qm
