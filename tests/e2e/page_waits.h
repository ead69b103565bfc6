#pragma once
// The page-side waits every real-window suite puts before its scripts.

#include <string>

namespace qm::e2e {

// `sleep(ms)`, and `until(what, fn, ms)`: polls `fn` every 50 ms, returns its
// first truthy value, throws "timed out waiting for <what>" after `ms`
// (`default_ms` when not given).
inline std::string page_waits(int default_ms) {
  return "const sleep = ms => new Promise(ok => setTimeout(ok, ms));\n"
         "const until = async (what, fn, ms = " + std::to_string(default_ms) + R"JS() => {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
};
)JS";
}

}  // namespace qm::e2e
