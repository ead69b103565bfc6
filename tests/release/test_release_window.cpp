// The program of a release build under WebKitWebDriver, started as the driver
// starts a test build's (with --automation): it comes up and shows its
// window, yet the driver never gets a session. The test build's program,
// started the same way, gives one at once, so the check can tell the two.

#include "support/child_process.h"
#include "support/desktop_window.h"
#include "support/engine_helpers.h"
#include "support/temp_dir.h"
#include "support/time_limits.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace qm;
using namespace std::chrono_literals;

namespace {

// Whether a visible top-level window titled "Quillmere" is on `display`.
bool window_shown(const std::string& display, const fs::path& scratch) {
  test::TestChild search({"xdotool", "search", "--onlyvisible", "--name", "^Quillmere$"}, {{"DISPLAY", display}},
                         scratch / "xdotool.out");
  auto status = search.wait_exit(test::scaled(10s));
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// One start of `executable` by a fresh WebKitWebDriver on a display of its
// own: the status of the driver's answer to the session request once the
// program is up and has been given `grace` more (0: no answer by then).
int session_status(const std::string& executable, std::chrono::milliseconds grace) {
  test::TempDir root;
  test::VirtualDisplay display(root / "xvfb.log");
  EXPECT_TRUE(display.ok());
  if (!display.ok()) return 0;
  fs::create_directories(root / "home");
  const std::map<std::string, std::string> env = {
      {"DISPLAY", display.name()},
      {"HOME", (root / "home").string()},
      {"XDG_DATA_HOME", (root / "xdg-data").string()},
      {"XDG_CACHE_HOME", (root / "xdg-cache").string()},
      {"XDG_CONFIG_HOME", (root / "xdg-config").string()},
      {"XDG_RUNTIME_DIR", (root / "xdg-runtime").string()},
      {"NO_COLOR", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
      {"GTK_USE_PORTAL", "0"},
      {"GDK_BACKEND", "x11"}};
  const int port = test::free_port();
  // The program's output goes to the driver's, which started it.
  const fs::path out = root / "driver.out";
  test::DiagnosticSource source(executable + " under the driver: their output",
                                [&] { return fs::exists(out) ? test::read_file(out) : std::string(); });
  auto driver = std::make_unique<test::TestChild>(
      std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, env, out);
  httplib::Client status_client("127.0.0.1", port);
  if (!test::wait_until("WebKitWebDriver to answer", 10s, [&] {
        auto r = status_client.Get("/status");
        return r && r->status == 200;
      })) {
    ADD_FAILURE() << "WebKitWebDriver did not answer";
    return 0;
  }

  // The driver answers a session request only once the program lets it in,
  // and never gives up on its own: the request waits on a thread of its own.
  std::atomic<int> status{0};
  std::thread request([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(test::scaled(120s));
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", executable}, {"args", json::array({"--automation"})}}}}}}}};
    auto r = c.Post("/session", dump_json(caps), "application/json");
    status = r ? r->status : -1;
  });
  EXPECT_TRUE(test::wait_until("the program's setup and its window", 60s, [&] {
    return status.load() != 0 || (test::read_file(out).find("Application setup complete") != std::string::npos &&
                                  window_shown(display.name(), root.path()));
  })) << test::read_file(out);
  (void)test::wait_until("the driver's answer to the session request", grace, [&] { return status.load() != 0; });
  const int seen = status.load();
  // Ending the driver's process group ends the program too, and the request with them.
  driver.reset();
  request.join();
  return seen;
}

}  // namespace

TEST(ReleaseWindow, NoWebDriverSessionForTheReleaseProgram) {
  QM_REQUIRE_TOOL(test::DesktopWindow::available(), test::DesktopWindow::missing_tools());
  // The test build's session comes with its setup. The driver picks the
  // program's inspector port itself, and a test beside us may hold it: as
  // the window harness does, another driver then tries again.
  int test_build = 0;
  for (int attempt = 0; attempt < 3 && test_build != 200; ++attempt)
    test_build = session_status(QM_TEST_DESKTOP_EXE, 15s);
  EXPECT_EQ(test_build, 200) << "the test build's program gave no session";
  // The release program gets as long again as a slow machine would take.
  EXPECT_NE(session_status(QM_RELEASE_DESKTOP_EXE, 15s), 200) << "the release program let the driver in";
}
