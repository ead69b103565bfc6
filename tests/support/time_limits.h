#pragma once
// How long tests may wait, and what a test says when it runs out of time.
//
// One time factor stretches every wait of the suite alike: the waits written
// in the tests (through scaled()), the page scripts' waits, Vitest's time-out
// and the ctest TIMEOUTs (fixed when the build is configured). The test
// command sets it (QUILLMERE_TEST_TIME_FACTOR, a whole number, 1 when unset)
// from the load of the CPUs the run may use (scripts/time-factor), so that a
// run on busy CPUs is given time instead of failures.
//
// Each test process runs under a watchdog (tests/support/test_main.cpp): when
// the test is about to reach its ctest TIMEOUT (QUILLMERE_TEST_TIMEOUT, in
// seconds, set beside it), the watchdog prints what the test was waiting for
// (every live Waiting) and the output of the programs it started (every live
// DiagnosticSource), ends their process groups and fails the test, so that a
// hang reads differently from a slow machine and never as a bare "Timeout".
//
// Thread contract: everything here may be used from any thread.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qm::test {

// QUILLMERE_TEST_TIME_FACTOR: a whole number from 1 to 20; 1 when unset or unreadable.
int time_factor();

// `d` times the time factor.
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

// Whether the run is the test command's (QUILLMERE_TEST_REQUIRE_TOOLS=1): a
// missing test tool is then a failure, not a skip.
bool tools_required();

// Names what the test waits for while it lives; the watchdog lists the live ones.
class Waiting {
 public:
  explicit Waiting(std::string what);
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  unsigned long id_;
};

// A program's output (or any text) the watchdog prints while this lives.
// `text` is called from the watchdog's thread: it must only read files or
// state of its own.
class DiagnosticSource {
 public:
  DiagnosticSource(std::string name, std::function<std::string()> text);
  ~DiagnosticSource();
  DiagnosticSource(const DiagnosticSource&) = delete;
  DiagnosticSource& operator=(const DiagnosticSource&) = delete;

 private:
  unsigned long id_;
};

// Process groups the watchdog kills before it ends the test process, so that
// nothing a timed-out test started lives on.
void track_process_group(pid_t pgid);
void untrack_process_group(pid_t pgid);

// Polls `done` every `interval` until it holds or the scaled `timeout` has
// passed; fails with what was awaited and how long. The wait is listed for
// the watchdog meanwhile.
template <class Pred>
::testing::AssertionResult wait_until(const std::string& what, std::chrono::milliseconds timeout, Pred done,
                                      std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  Waiting waiting(what);
  const auto limit = scaled(timeout);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= until)
      return ::testing::AssertionFailure() << "timed out after " << limit.count() << " ms waiting for " << what;
    std::this_thread::sleep_for(interval);
  }
}

// Starts the watchdog for this process (once, from main): it fires a little
// before QUILLMERE_TEST_TIMEOUT seconds have passed; no watchdog without it.
void start_watchdog();

// What the watchdog prints: the current test, the live waits and sources.
std::string watchdog_report(std::chrono::seconds elapsed);

}  // namespace qm::test

// A test tool the suite needs (WebKitWebDriver, Xvfb, llama-server): without
// it the test skips, or fails under the test command, naming the tool.
#define QM_REQUIRE_TOOL(present, what)                                                    \
  do {                                                                                     \
    if (!(present)) {                                                                      \
      if (::qm::test::tools_required()) GTEST_FAIL() << "missing test tool: " << (what);   \
      GTEST_SKIP() << "missing test tool: " << (what);                                     \
    }                                                                                      \
  } while (0)
