// The shared real-window harness itself: what the interface tests rely on.

#include "support/child_process.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"
#include "window_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
class Harness : public e2e::WindowFixture {};

// The names of the threads of the program's web processes, with how many
// bear each, read from /proc.
std::map<std::string, int> web_process_threads(const test::DesktopWindow& w) {
  std::map<std::string, int> names;
  const int program = std::atoi(test::read_file(w.root() / "desktop.pid").c_str());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // "PID (NAME) STATE PPID ...": the name may hold spaces and brackets.
    const std::string stat = test::read_file(entry.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    char state = 0;
    int parent = 0;
    std::istringstream(stat.substr(close + 1)) >> state >> parent;
    if (parent != program || stat.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
    for (const auto& task : fs::directory_iterator(entry.path() / "task", ec)) {
      std::string name = test::read_file(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      ++names[name];
    }
  }
  return names;
}
}  // namespace

// The home, the page's storage and the output outlive a restart; each run's
// exit status is kept.
TEST_F(Harness, RestartKeepsTheHome) {
  ASSERT_TRUE(w.start()) << w.diagnostics();
  EXPECT_TRUE(fs::is_directory(w.data_dir() / "models"));
  EXPECT_EQ(w.page("localStorage.setItem('harness', 'kept'); return localStorage.getItem('harness');"), json("kept"));
  w.stop();
  EXPECT_EQ(w.exit_status(), std::optional<int>(0)) << w.diagnostics();
  ASSERT_TRUE(w.start()) << w.diagnostics();
  EXPECT_EQ(w.page("return localStorage.getItem('harness');"), json("kept")) << w.diagnostics();
  EXPECT_EQ(w.invoke("get_app_info")["value"]["name"], json("Quillmere"));
  std::string out = w.output();
  size_t first = out.find("Application setup complete");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("Application setup complete", first + 1), std::string::npos) << out;
}

// A program that ends before its window is ready ends the start with its
// exit status: the driver would wait for the window however long.
TEST_F(Harness, AProgramThatEndsAtStartEndsTheStart) {
  const fs::path quitter = w.root() / "quitter.sh";
  test::write_file(quitter, "#!/bin/sh\necho 'cannot open display' >&2\nexit 3\n");
  fs::permissions(quitter, fs::perms::owner_all);
  EXPECT_FALSE(w.start({.executable = quitter}));
  EXPECT_NE(w.diagnostics().find("the program ended before its window was ready (exit status 3)"), std::string::npos)
      << w.diagnostics();
  EXPECT_NE(w.output().find("cannot open display"), std::string::npos) << w.output();
  // The harness starts the real program afterwards on a driver of its own.
  ASSERT_TRUE(w.start()) << w.diagnostics();
  EXPECT_EQ(w.invoke("get_app_info")["value"]["name"], json("Quillmere"));
}

// The display keeps its state when its last client leaves, as between a
// program's end and the next start: a server that resets then drops the
// clients connecting meanwhile. A root-window property set by one client is
// still there for the next.
TEST_F(Harness, TheDisplayOutlivesItsLastClient) {
  QM_REQUIRE_TOOL(access("/usr/bin/xprop", X_OK) == 0, "/usr/bin/xprop");
  ASSERT_FALSE(w.display().empty()) << "Xvfb did not start";
  test::TempDir tmp;
  auto xprop = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xprop", "-root"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::TestChild child(argv, {{"DISPLAY", w.display()}}, tmp / "xprop.out");
    auto st = child.wait_exit(test::scaled(10s));
    const bool ok = st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
    return std::pair{ok, test::read_file(tmp / "xprop.out")};
  };
  auto [set, set_out] = xprop({"-f", "_QM_KEPT", "8s", "-set", "_QM_KEPT", "kept"});
  ASSERT_TRUE(set) << set_out;
  auto [read, read_out] = xprop({"_QM_KEPT"});
  EXPECT_TRUE(read) << read_out;
  EXPECT_NE(read_out.find("_QM_KEPT(STRING) = \"kept\""), std::string::npos) << read_out;
}

// The page is painted on the CPU (see DesktopWindow::environment()): once
// it has painted, its web process has painting workers and none of them
// draws with GL, whose software rasteriser crashed them now and then.
TEST_F(Harness, ThePageIsPaintedOnTheCpu) {
  ASSERT_TRUE(w.start()) << w.diagnostics();
  ASSERT_EQ(page("await until('the page to show', () => document.body.textContent.trim() !== '');"
                 "await new Promise(ok => requestAnimationFrame(() => requestAnimationFrame(ok)));"
                 "return true;"),
            json(true));
  std::map<std::string, int> threads;
  auto painters = test::wait_until("the web process's painting workers", 10s, [&] {
    threads = web_process_threads(w);
    return threads.contains("SkiaCPUWorker");
  });
  std::string names;
  for (const auto& [name, count] : threads) names += name + " x" + std::to_string(count) + "; ";
  ASSERT_TRUE(painters) << names;
  EXPECT_FALSE(threads.contains("SkiaGPUWorker")) << names;
}

TEST_F(Harness, ScreenshotsGoUnderTheBuildTree) {
  ASSERT_TRUE(w.start()) << w.diagnostics();
  fs::path shot = w.screenshot("started");
  ASSERT_FALSE(shot.empty()) << w.diagnostics();
  EXPECT_EQ(shot, fs::path(QM_BINARY_DIR) / "tests/screenshots/Harness.ScreenshotsGoUnderTheBuildTree/started.png");
  EXPECT_EQ(test::read_file(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// The test handler records what the program opens; the engine options give
// the program ports of its own.
TEST_F(Harness, EngineOptionsAndTheUrlHandler) {
  uint16_t port = test::free_port();
  ASSERT_TRUE(w.start({.args = {"--main-engine-port", std::to_string(port)}})) << w.diagnostics();
  json r = w.invoke("get_ai_status");
  ASSERT_EQ(r["ok"], json(true)) << dump_json(r);
  EXPECT_EQ(r["value"]["data"]["status"]["port"], json(port)) << dump_json(r);
  EXPECT_TRUE(w.opened_urls().empty());
}

// Every session has the one script time-out, longer than the longest page
// wait the page allows and shorter than the harness's read time-out, and a
// longer wait is refused at once rather than cut by the driver.
TEST_F(Harness, SessionTimeOutsCoverTheLongestPageWait) {
  ASSERT_TRUE(w.start()) << w.diagnostics();
  json timeouts = w.webdriver("GET", "/timeouts");
  ASSERT_TRUE(timeouts.is_object()) << timeouts.dump();
  const auto longest = test::scaled(test::DesktopWindow::kLongestPageWait).count();
  EXPECT_GT(timeouts["script"].get<long long>(), longest) << timeouts.dump();
  EXPECT_GT(test::DesktopWindow::driver_read_timeout().count(), timeouts["script"].get<long long>());
  // The test's own ctest TIMEOUT is longer still.
  const char* budget = std::getenv("QUILLMERE_TEST_TIMEOUT");
  ASSERT_NE(budget, nullptr) << "run through ctest";
  EXPECT_GT(std::atoll(budget) * 1000, test::DesktopWindow::driver_read_timeout().count());

  json over = page("await until('too long', () => false, " +
                   std::to_string(test::DesktopWindow::kLongestPageWait.count() + 1) + "); return 'waited';");
  EXPECT_EQ(over, json({{"thrown", "Error: a wait of 120001 ms for too long is longer than the longest page wait"}}));
}

// A test whose wait never ends (its engine accepts connections and never
// answers) is ended by its watchdog before ctest would kill it, with the
// wait named and the program's log shown, and leaves no process behind.
TEST_F(Harness, AWaitThatNeverEndsIsReportedBeforeTheTimeout) {
  test::TempDir tmp;
  // Not scaled: the probe only has to reach its page wait, and what is checked
  // is that the watchdog ends it before this time, whatever the time factor.
  const std::chrono::seconds budget = 45s;
  const auto started = std::chrono::steady_clock::now();
  test::TestChild probe({QM_BROKEN_WAIT_PROBE},
                        {{"QUILLMERE_TEST_TIMEOUT", std::to_string(budget.count())}}, tmp / "probe.out");
  auto status = probe.wait_exit(budget + 20s);
  const auto took = std::chrono::steady_clock::now() - started;
  std::string out = test::read_file(tmp / "probe.out");
  ASSERT_TRUE(status.has_value()) << "the probe outlived its time\n" << out;
  ASSERT_TRUE(WIFEXITED(*status)) << out;
  EXPECT_EQ(WEXITSTATUS(*status), 1) << out;
  EXPECT_LT(took, budget) << out;
  EXPECT_NE(out.find("[watchdog] BrokenWait.TheEngineNeverAnswers ran out of its time"), std::string::npos) << out;
  EXPECT_NE(out.find("[watchdog] waiting for a page script (its waits: 'the engine to answer its health check')"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[watchdog] --- the program's and the driver's output:"), std::string::npos) << out;
  EXPECT_NE(out.find("Starting llama-server: "), std::string::npos) << "the program's log\n" << out;
  EXPECT_NE(out.find("[watchdog] FAILED: the test did not finish within its time"), std::string::npos) << out;

  // Nothing the probe started lives on: not the program, not its engine.
  size_t at = out.find("[probe] root ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string root = out.substr(at + 13, out.find('\n', at) - at - 13);
  EXPECT_TRUE(test::wait_until("the probe's processes to end", 10s, [&] {
    return std::ranges::all_of(test::processes_naming(root), test::process_ended);
  }));
}
