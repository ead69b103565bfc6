#pragma once
// The page-side waits every real-window suite puts before its scripts.

#include "support/desktop_window.h"
#include "support/time_limits.h"

#include <string>

namespace qm::test {

// `sleep(ms)`, and `until(what, fn, ms)`: polls `fn` every 50 ms (an async
// `fn` is awaited), returns its first truthy value, throws "timed out waiting for <what>" after `ms`
// (`default_ms` when not given) times the suite's time factor. A wait longer
// than the harness's longest page wait throws at once: the driver's script
// time-out would cut it. The wait in progress is kept in
// window.__QM_WAITING__, which the harness reads when a script runs out of
// the driver's time. `timeFactor` is there for scripts that poll by themselves.
inline std::string page_waits(int default_ms) {
  const auto longest = DesktopWindow::kLongestPageWait.count();
  return "const timeFactor = " + std::to_string(time_factor()) + ";\n" +
         "const sleep = ms => new Promise(ok => setTimeout(ok, ms));\n"
         "const until = async (what, fn, ms = " + std::to_string(default_ms) + R"JS() => {
  if (ms > )JS" + std::to_string(longest) + R"JS()
    throw new Error('a wait of ' + ms + ' ms for ' + what + ' is longer than the longest page wait');
  const end = Date.now() + ms * timeFactor;
  window.__QM_WAITING__ = what;
  for (;;) {
    const v = await fn();
    if (v) { window.__QM_WAITING__ = null; return v; }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
};
)JS";
}

}  // namespace qm::test
