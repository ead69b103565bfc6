#pragma once
// The real desktop program in a real window, for end-to-end tests: Xvfb on a
// display of its own, WebKitWebDriver, and a test build of quillmere-desktop
// that the driver starts and drives.
//
// Each DesktopWindow has a fresh home that outlives the restarts a test makes
// (start, stop, start again: same data directory, same web storage). The
// program's output of every run is kept (output()), and so is the exit status
// of its last run (exit_status()). Screenshots go under the build tree:
// build/tests/screenshots/<Suite>.<Test>/<name>.png; one named "failure" is
// taken when the test has failed by the time the window goes.
//
// The display has no GPU, and the page is painted on the CPU (see
// environment()): on the display's software GL, the page's GL painting
// workers crashed now and then.
//
// Every `timeout` below is stretched by the suite's time factor
// (support/time_limits.h), and every wait is named for the watchdog.
//
// Addresses the program opens with the system's default handler go to a test
// handler (a .desktop for http, https, mailto and tel in the test
// XDG_DATA_HOME, made the default in the test XDG_CONFIG_HOME); opened_urls()
// lists them. In automation builds the page records every
// securitypolicyviolation it raises; csp_violations() returns them.
//
//   test::DesktopWindow w;
//   ASSERT_TRUE(w.start()) << w.diagnostics();
//   json r = w.page("return await window.__QUILLMERE__.invoke('get_app_info');");

#include "support/child_process.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/time_limits.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Client;
}

namespace qm::test {

// Xvfb on a free display number (1400x900, 24 bits).
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::filesystem::path& log);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  bool ok() const { return !name_.empty(); }
  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }
  static constexpr int kWidth = 1400;
  static constexpr int kHeight = 900;

 private:
  std::unique_ptr<TestChild> xvfb_;
  std::string name_;
  int number_lock_ = -1;  // held from before the server starts until it has ended
};

struct DesktopStart {
  // Further program arguments; they come after the harness's own, so a test
  // can give its own engine options (a later option wins).
  std::vector<std::string> args;
  // Free engine ports and a short embeddings probe (as the bridge tests).
  bool free_engine_ports = true;
  // How long to wait for the page's bridge (times the time factor).
  std::chrono::milliseconds timeout{30000};
  // Variables the program is started with (GTK_THEME, ...), beside the harness's own.
  std::map<std::string, std::string> env;
  // Another copy of the program (a hard link, say, in a folder that holds a
  // stand-in "llama-server" beside it); the test build when not given.
  std::optional<std::filesystem::path> executable;
};

class DesktopWindow {
 public:
  DesktopWindow();
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Whether the machine can run the real window (WebKitWebDriver, Xvfb,
  // xdotool and xclip for the file chooser); which of them it lacks.
  static bool available();
  static std::string missing_tools();

  // The longest one wait of a page script may be, before the time factor
  // (page_waits() refuses a longer one). The driver's script time-out, set
  // on every session, leaves a page script room for a little work around
  // its longest wait; the harness's own read time-out to the driver is
  // longer again, so that the driver's "script timeout" answer arrives
  // rather than a broken connection.
  static constexpr std::chrono::milliseconds kLongestPageWait{120000};
  static std::chrono::milliseconds script_timeout() { return scaled(kLongestPageWait) + std::chrono::seconds(60); }
  static std::chrono::milliseconds driver_read_timeout() { return script_timeout() + std::chrono::seconds(30); }

  // Starts the program through a new WebDriver session and waits until its
  // page has the command bridge. False when it did not come up (see diagnostics()).
  bool start(const DesktopStart& options = {});
  // Ends the program as the system would (SIGTERM: the close path, exit 0),
  // waits for it, then ends the WebDriver session.
  void stop();
  bool restart(const DesktopStart& options = {}) {
    stop();
    return start(options);
  }
  bool running() const { return !session_.empty(); }

  // The test's own folder; HOME is home(), the data directory data_dir().
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data_dir() const { return home() / "Quillmere"; }
  const std::string& display() const { return display_.name(); }

  // A WebDriver command on the current session: {"value": ...} -> the value.
  json webdriver(const std::string& method, const std::string& path, const json& body = json::object());
  // Runs `script` (a function body; `arguments` holds args) in the page.
  json script(const std::string& body, const json& args = json::array());
  // Runs the body of an async function in the page and returns what it
  // returns; a throw comes back as {"thrown": text}.
  json page(const std::string& async_body);
  // A call through the page's command bridge: {"ok":true,"value":V} or {"ok":false,"error":E}.
  json invoke(const std::string& cmd, const json& args = json::object());

  // The window's rect as WebDriver reports it: {"x","y","width","height"}.
  json window_rect();
  json set_window_rect(const json& rect);
  // Saves a PNG of the window; returns its path (empty on failure).
  std::filesystem::path screenshot(const std::string& name);

  // Everything the program wrote, over all runs.
  std::string output() const;
  // The exit status of the last run (as from waitpid's WEXITSTATUS, 128+N
  // for signal N) once it has ended within `timeout`.
  std::optional<int> exit_status(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // What the driver wrote (the program's output goes to output()).
  std::string driver_output() const;
  // Output, driver output and the last WebDriver error, for assertion messages.
  std::string diagnostics() const;

  // Addresses the test URL handler received, waiting up to `timeout` for at least `n`.
  std::vector<std::string> opened_urls(size_t n = 0, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The page's recorded policy violations: [{"directive","blocked","sample","disposition"}].
  json csp_violations();

 private:
  bool start_driver();
  // The driver's answer to POST /session (status 0: no answer); none when
  // the program ended before the driver answered (`ended` then holds its
  // exit status).
  struct SessionAnswer {
    int status = 0;
    std::string body;
  };
  std::optional<SessionAnswer> post_session(const std::string& caps, std::optional<int>& ended);
  void write_test_handler();
  void write_launcher(const DesktopStart& options);
  std::map<std::string, std::string> environment() const;

  TempDir root_;
  // The program's and the driver's output, for the watchdog.
  DiagnosticSource output_source_;
  VirtualDisplay display_;
  std::unique_ptr<TestChild> driver_;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
  std::string last_error_;
  int runs_ = 0;
};

// The GTK file chooser that the program opens, driven with xdotool on the
// window's display.
class FileChooser {
 public:
  explicit FileChooser(std::string display) : display_(std::move(display)) {}
  // Waits for a visible chooser titled `title`.
  bool wait_open(const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Puts `file` (an absolute path) into the chooser and accepts it; true
  // once the chooser has closed.
  bool choose(const std::string& title, const std::filesystem::path& file);
  // Dismisses the chooser (Escape); true once it has closed.
  bool cancel(const std::string& title);
  // Whether no chooser titled `title` is visible within `timeout`.
  bool closed(const std::string& title, std::chrono::milliseconds timeout);

 private:
  std::optional<std::string> window_id(const std::string& title, std::chrono::milliseconds timeout);
  bool xdotool(const std::vector<std::string>& args);
  std::string display_;
};

}  // namespace qm::test
