// Start-up of the desktop program as a user sees it, in the real window under
// Xvfb: time from the process start to the terms gate being interactive on a
// fresh home, and to the shell being interactive on a home with a current
// acceptance, with the program's default options; and the part of it that the
// start-up's embeddings probe takes (from the program's own log lines).
//
//   cmake --build build --target bench_ui_startup && ./build/bench/bench_ui_startup [runs]

#include "support/desktop_window.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Milliseconds between the first log lines holding `from` and `to` (log time stamps).
double log_span(const std::string& log, const std::string& from, const std::string& to) {
  auto stamp = [&](const std::string& needle) -> double {
    size_t at = log.find(needle);
    if (at == std::string::npos) return -1;
    size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    // 2026-12-16T13:44:56.662209Z
    std::string t = log.substr(line, 27);
    std::tm tm{};
    if (!strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return -1;
    double frac = std::stod("0" + t.substr(19, 7));
    return (static_cast<double>(timegm(&tm)) + frac) * 1000.0;
  };
  double a = stamp(from), b = stamp(to);
  return a < 0 || b < 0 ? -1 : b - a;
}

struct Run {
  double to_interactive = -1;
  double probe = -1;
};

Run measure(bool accepted) {
  test::DesktopWindow w;
  if (accepted) {
    auto state = test::make_state_with_database(w.home());
    auto slot = state->db->read();
    auto conn = (*slot)->lock();
    (void)(*conn)->execute_batch(
        "INSERT INTO tos_acceptance (id, tos_version, accepted_at, app_version, device_id, os_version, checksum) "
        "VALUES (1, '1.0.0-beta', '2026-01-01T00:00:00+00:00', '0.1.0', 'bench', 'Linux', 'x');");
  }
  test::DesktopStart options;
  options.free_engine_ports = false;  // as a user starts it
  auto t0 = Clock::now();
  Run run;
  if (!w.start(options)) {
    std::fprintf(stderr, "did not start: %s\n", w.diagnostics().c_str());
    return run;
  }
  const std::string ready = accepted
      ? "return !!document.querySelector('[data-app-shell] input[type=search]');"
      : "return !!document.querySelector('[data-tos-end]') && "
        "Array.from(document.querySelectorAll('button')).some(b => b.textContent.trim() === 'Decline & Exit');";
  while (Clock::now() - t0 < std::chrono::seconds(120)) {
    if (w.script(ready) == json(true)) {
      run.to_interactive = ms(Clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  w.stop();
  std::string log = test::read_file(w.root() / "desktop.out");
  run.probe = log_span(log, "Initializing embeddings service on port", "Failed to initialize embeddings service");
  if (run.probe < 0)
    run.probe = log_span(log, "Initializing embeddings service on port", "Embeddings service initialized successfully");
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!test::DesktopWindow::available()) {
    std::fprintf(stderr, "needs WebKitWebDriver and Xvfb\n");
    return 1;
  }
  for (bool accepted : {false, true}) {
    std::vector<double> totals, probes;
    for (int i = 0; i < runs; ++i) {
      Run r = measure(accepted);
      totals.push_back(r.to_interactive);
      probes.push_back(r.probe);
      std::printf("%s run %d: %.0f ms to interactive, embeddings probe %.0f ms\n",
                  accepted ? "shell" : "gate", i + 1, r.to_interactive, r.probe);
    }
    std::printf("%s: median %.0f ms to interactive, of which the embeddings probe %.0f ms\n",
                accepted ? "shell (accepted home)" : "gate (fresh home)", median(totals), median(probes));
  }
  return 0;
}
