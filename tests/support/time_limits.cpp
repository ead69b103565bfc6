/*
 * Keeps one process-wide registry, behind one mutex, of what a test waits for, which texts can
 * explain a hang and which process groups it started. Waiting and DiagnosticSource add an entry
 * when built and erase it when destroyed, so the registry lists just the live ones. A detached
 * thread sleeps for most of the time budget, then prints the registry, kills the groups and ends
 * the process.
 */
#include "support/time_limits.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

// Unset, empty, trailing text and out-of-range values all give the fallback: with the range 1 to
// 20, "5" gives 5, while "5x" and "21" do not. An overflowing number is clamped by strtol and then
// fails the range check.
int read_whole_number(const char* name, int lowest, int highest, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < lowest || n > highest) return fallback;
  return static_cast<int>(n);
}

struct Registry {
  std::mutex mutex;  // guards everything below
  // Shared by waits and sources; ids only grow, so both maps list their entries in the order they
  // were registered.
  unsigned long next_id = 1;
  std::map<unsigned long, std::pair<std::string, Clock::time_point>> waits;
  std::map<unsigned long, std::pair<std::string, std::function<std::string()>>> sources;
  std::set<pid_t> groups;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the watchdog may outlive main's statics
  return *r;
}

// The last `lines` lines of `text`.
std::string tail(const std::string& text, size_t lines) {
  // `at` steps back from one newline to the one before: for "a\nb\nc" and 2 lines it goes 5, 3, 1,
  // and the text from index 2, "b\nc", is kept.
  size_t at = text.size();
  for (size_t n = 0; n < lines; ++n) {
    if (at == 0) return text;
    size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return "[...]\n" + text.substr(at + 1);
}

}  // namespace

int time_factor() {
  // Read once, at the first call; later changes to the environment have no effect.
  static const int factor = read_whole_number("QUILLMERE_TEST_TIME_FACTOR", 1, 20, 1);
  return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) { return d * time_factor(); }

bool tools_required() {
  const char* v = std::getenv("QUILLMERE_TEST_REQUIRE_TOOLS");
  return v && std::string(v) == "1";
}

Waiting::Waiting(std::string what) {
  auto& r = registry();
  std::lock_guard l(r.mutex);
  id_ = r.next_id++;
  r.waits.emplace(id_, std::make_pair(std::move(what), Clock::now()));
}

Waiting::~Waiting() {
  auto& r = registry();
  std::lock_guard l(r.mutex);
  r.waits.erase(id_);
}

DiagnosticSource::DiagnosticSource(std::string name, std::function<std::string()> text) {
  auto& r = registry();
  std::lock_guard l(r.mutex);
  id_ = r.next_id++;
  r.sources.emplace(id_, std::make_pair(std::move(name), std::move(text)));
}

DiagnosticSource::~DiagnosticSource() {
  auto& r = registry();
  std::lock_guard l(r.mutex);
  r.sources.erase(id_);
}

void track_process_group(pid_t pgid) {
  auto& r = registry();
  std::lock_guard l(r.mutex);
  r.groups.insert(pgid);
}

void untrack_process_group(pid_t pgid) {
  auto& r = registry();
  std::lock_guard l(r.mutex);
  r.groups.erase(pgid);
}

std::string watchdog_report(std::chrono::seconds elapsed) {
  auto& r = registry();
  std::ostringstream out;
  // Null while no test is running, hence the fallback wording.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  out << "\n[watchdog] " << (info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("the test"))
      << " ran out of its time after " << elapsed.count() << " s (time factor " << time_factor() << ")\n";
  // The sources' texts are read under the lock: a source cannot go while it is printed.
  std::lock_guard l(r.mutex);
  if (r.waits.empty()) {
    out << "[watchdog] it was waiting for nothing the harness knows of\n";
  } else {
    const auto now = Clock::now();
    for (const auto& [id, wait] : r.waits)
      out << "[watchdog] waiting for " << wait.first << " (for "
          << std::chrono::duration_cast<std::chrono::seconds>(now - wait.second).count() << " s)\n";
  }
  for (const auto& [id, source] : r.sources) {
    std::string text;
    // An exception leaving the watchdog's thread would terminate the process before the groups are
    // killed.
    try {
      // The mutex is not recursive, so a source that creates or destroys a Waiting or a
      // DiagnosticSource here would deadlock.
      text = source.second();
    } catch (...) {
      text = "(could not be read)";
    }
    out << "[watchdog] --- " << source.first << ":\n" << tail(text, 400) << "\n";
  }
  return out.str();
}

void start_watchdog() {
  const int budget = read_whole_number("QUILLMERE_TEST_TIMEOUT", 1, 1000000, 0);
  if (budget == 0) return;
  // A little before ctest's own TIMEOUT, with time left to print and clean up.
  const auto fire_after = std::chrono::seconds(budget - std::min(budget / 10 + 2, 30));
  // A budget of 60 s fires after 52 s (60 - 8), one of 600 s after 570 s, as the margin stops at
  // 30 s. Detached, so a test process that finishes earlier need not wait for it.
  std::thread([fire_after] {
    std::this_thread::sleep_for(fire_after);
    std::cerr << watchdog_report(fire_after) << std::flush;
    {
      auto& r = registry();
      std::lock_guard l(r.mutex);
      // A negative id signals the whole group, so children of the started programs end too.
      for (pid_t g : r.groups) ::kill(-g, SIGKILL);
    }
    std::cerr << "[watchdog] FAILED: the test did not finish within its time\n" << std::flush;
    // Skips static destructors and exit handlers, which could block on or race with the hung
    // test's threads.
    std::_Exit(1);
  }).detach();
}

}  // namespace qm::test
