#include "support/desktop_window.h"

#include "support/engine_helpers.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace qm::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

// Single quotes for a POSIX shell.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void write_executable(const fs::path& p, const std::string& text) {
  write_file(p, text);
  ::chmod(p.c_str(), 0755);
}

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return "no-test";
  return std::string(info->test_suite_name()) + "." + info->name();
}

// What a page script waits for, by the names its `until` calls give; the
// watchdog lists it while the script runs.
std::string page_script_waits(const std::string& body) {
  std::string names;
  for (size_t at = 0; (at = body.find("until(", at)) != std::string::npos; at += 6) {
    size_t open = at + 6;
    if (open >= body.size() || (body[open] != '\'' && body[open] != '"' && body[open] != '`')) continue;
    size_t close = body.find(body[open], open + 1);
    if (close == std::string::npos) break;
    names += (names.empty() ? "" : ", ") + body.substr(open, close - open + 1);
  }
  return names.empty() ? "a page script" : "a page script (its waits: " + names + ")";
}

// Base64 of a WebDriver screenshot.
std::string base64_decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0;
  uint32_t acc = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}
}  // namespace

// The suite picks its displays' numbers itself, from a range of its own,
// each held under a file lock from before its server starts until after it
// has been reaped; Xvfb's own choice raced when many servers started and
// ended side by side: a server that found one of its two sockets still held
// by a dying one ran on the other alone, and the next server given that
// number took the display from under it ("cannot open display" at the next
// start of the program).
namespace {
constexpr int kFirstDisplay = 200;
constexpr int kLastDisplay = 999;

// Whether some X server already listens on display `n` (one not started by
// the suite, say).
bool display_in_use(int n) {
  const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  auto answers = [](const std::string& path, bool abstract) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + path.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0;
    ::close(fd);
    return ok;
  };
  // The abstract name first, as X clients try it; then the file.
  return answers(name, true) || answers(name, false);
}
}  // namespace

VirtualDisplay::VirtualDisplay(const fs::path& log) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) return;
  std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
  int tries = 0;
  for (int n = kFirstDisplay; n <= kLastDisplay && tries < 5; ++n) {
    const std::string lock_path = "/tmp/quillmere-test-display-" + std::to_string(n) + ".lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0 || display_in_use(n)) {
      ::close(lock);
      continue;
    }
    ++tries;
    // Xvfb tells on descriptor 3 when the display is ready. Without
    // -noreset it resets whenever its last client leaves and drops every
    // client that is connecting meanwhile: a restarted program whose
    // predecessor's web process left just then got "cannot open display".
    int fds[2];
    if (pipe(fds) != 0) {
      ::close(lock);
      return;
    }
    xvfb_ = std::make_unique<TestChild>(
        std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-displayfd", "3", "-screen", "0", screen,
                                 "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::string>{}, log, fds[1]);
    close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    while (poll(&pfd, 1, static_cast<int>(scaled(20s).count())) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (number == std::to_string(n)) {
      number_lock_ = lock;
      name_ = ":" + number;
      return;
    }
    xvfb_.reset();
    ::close(lock);
  }
}

VirtualDisplay::~VirtualDisplay() {
  // The server is reaped before its number is given back.
  xvfb_.reset();
  if (number_lock_ >= 0) ::close(number_lock_);
}

std::string DesktopWindow::missing_tools() {
  std::string missing;
  for (const char* tool : {kDriver, "/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xclip"})
    if (access(tool, X_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + tool;
  return missing;
}

bool DesktopWindow::available() { return missing_tools().empty(); }

DesktopWindow::DesktopWindow()
    : output_source_("the program's and the driver's output",
                     [this] { return output() + "\n--- driver output:\n" + driver_output(); }),
      display_(root_.path() / "xvfb.out") {
  for (const char* d : {"home", "xdg-data/applications", "xdg-cache", "xdg-config", "xdg-runtime"})
    fs::create_directories(root() / d);
  ::chmod((root() / "xdg-runtime").c_str(), 0700);
  write_test_handler();
}

DesktopWindow::~DesktopWindow() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (running() && info && info->result()->Failed()) screenshot("failure");
  stop();
  // Killing the driver's process group ends whatever it started as well.
  client_.reset();
  driver_.reset();
}

std::map<std::string, std::string> DesktopWindow::environment() const {
  return {{"DISPLAY", display()},
          {"HOME", home().string()},
          {"XDG_DATA_HOME", (root() / "xdg-data").string()},
          {"XDG_CACHE_HOME", (root() / "xdg-cache").string()},
          {"XDG_CONFIG_HOME", (root() / "xdg-config").string()},
          {"XDG_RUNTIME_DIR", (root() / "xdg-runtime").string()},
          {"NO_COLOR", "1"},
          // No session bus: nothing may reach a desktop of the machine.
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string()},
          {"GTK_USE_PORTAL", "0"},
          {"GDK_BACKEND", "x11"},
          // Xvfb has no GPU: WebKit's GL is Mesa's software rasteriser, whose
          // 22.3 release reads another GL context's scene without that scene's
          // lock. With the page's tiles painted by GL worker threads beside the
          // compositor's context, a worker now and then segfaulted there
          // (lp_scene_is_resource_referenced), the page was gone, and the
          // script of the moment failed with "Could not parse script result".
          // Painted on the CPU, the compositor's is the one context that draws.
          {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}};
}

// Every address is appended, one a line, to opened-urls.txt.
void DesktopWindow::write_test_handler() {
  fs::path record = root() / "opened-urls.txt";
  fs::path handler = root() / "test-url-handler.sh";
  write_executable(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + shell_quote(record.string()) + "\n");
  write_file(root() / "xdg-data/applications/quillmere-test-url-handler.desktop",
             "[Desktop Entry]\nType=Application\nName=Quillmere test URL handler\nExec=" + handler.string() +
                 " %u\nNoDisplay=true\n"
                 "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n");
  std::string defaults = "[Default Applications]\n";
  for (const char* s : {"http", "https", "mailto", "tel"})
    defaults += std::string("x-scheme-handler/") + s + "=quillmere-test-url-handler.desktop\n";
  write_file(root() / "xdg-config/mimeapps.list", defaults);
}

// The driver starts this launcher, which runs the program with its output
// appended to desktop.out and leaves the exit status in desktop.status. A
// signal to the launcher is passed on to the program.
void DesktopWindow::write_launcher(const DesktopStart& options) {
  fs::path status = root() / "desktop.status";
  std::error_code ec;
  fs::remove(status, ec);
  fs::remove(root() / "desktop.pid", ec);
  std::string exports;
  for (const auto& [name, value] : options.env) exports += "export " + name + "=" + shell_quote(value) + "\n";
  write_executable(root() / "desktop-launcher.sh",
                   "#!/bin/sh\n" + exports +
                   "echo \"--- run " + std::to_string(runs_) + ": $*\" >> " + shell_quote((root() / "desktop.out").string()) +
                       "\n" + shell_quote(options.executable ? options.executable->string() : std::string(QM_DESKTOP_EXE)) + " \"$@\" >> " +
                       shell_quote((root() / "desktop.out").string()) +
                       " 2>&1 &\n"
                       "child=$!\n"
                       "echo $child > " + shell_quote((root() / "desktop.pid").string()) + "\n"
                       "trap 'kill -TERM $child 2>/dev/null' TERM INT HUP\n"
                       "while :; do\n"
                       "  wait $child; st=$?\n"
                       "  kill -0 $child 2>/dev/null || break\n"
                       "done\n"
                       "echo $st > " + shell_quote(status.string() + ".tmp") + " && mv " +
                       shell_quote(status.string() + ".tmp") + " " + shell_quote(status.string()) +
                       "\n"
                       "exit $st\n");
}

bool DesktopWindow::start(const DesktopStart& options) {
  last_error_.clear();
  if (running()) stop();
  if (!display_.ok()) {
    last_error_ = "Xvfb did not start";
    return false;
  }
  if (!driver_ && !start_driver()) return false;
  ++runs_;
  write_launcher(options);
  json args = json::array({"--automation"});
  if (options.free_engine_ports)
    for (const char* a : {"--main-engine-port", "0", "--embeddings-port", "0", "--probe-attempts", "2",
                          "--probe-interval-ms", "50"})
      args.push_back(a);
  for (const auto& a : options.args) args.push_back(a);
  // Every session gets the one script time-out of the window suites.
  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"timeouts", {{"script", script_timeout().count()}}},
                   {"webkitgtk:browserOptions",
                    {{"binary", (root() / "desktop-launcher.sh").string()}, {"args", args}}}}}}}};
  Waiting session_wait("the driver to start the program and show its window");
  std::optional<int> ended;
  auto r = post_session(dump_json(caps), ended);
  // The driver gives the program an inspector port of its own choosing; a
  // test running beside us may have taken it. Another driver, another port.
  for (int attempt = 0; !ended && attempt < 3 && r->status != 200; ++attempt) {
    client_.reset();
    driver_.reset();
    if (!start_driver()) return false;
    r = post_session(dump_json(caps), ended);
  }
  if (ended) {
    last_error_ = "the program ended before its window was ready (exit status " + std::to_string(*ended) + ")";
    return false;
  }
  if (r->status != 200) {
    last_error_ = "no WebDriver session: " + (r->status != 0 ? r->body : std::string("no answer"));
    return false;
  }
  json j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j["value"].is_object() || !j["value"]["sessionId"].is_string()) {
    last_error_ = "no WebDriver session: " + r->body;
    return false;
  }
  session_ = j["value"]["sessionId"].get<std::string>();
  json timeouts = webdriver("GET", "/timeouts");
  if (!timeouts.is_object() || timeouts.value("script", json()) != json(script_timeout().count())) {
    last_error_ = "the session did not take the script time-out: " + timeouts.dump();
    return false;
  }
  // The program loads its own page; wait until the bridge is there.
  Waiting waiting("the page's command bridge");
  auto until = std::chrono::steady_clock::now() + scaled(options.timeout);
  while (std::chrono::steady_clock::now() < until) {
    if (script("return typeof window.__QUILLMERE__;") == json("object")) return true;
    std::this_thread::sleep_for(50ms);
  }
  last_error_ = "the page has no command bridge";
  return false;
}

// The driver waits for the program's window however long it takes, also
// for a program that has ended: that ends the wait here, with the driver.
std::optional<DesktopWindow::SessionAnswer> DesktopWindow::post_session(const std::string& caps,
                                                                        std::optional<int>& ended) {
  auto answer = std::async(std::launch::async, [client = client_.get(), caps] {
    auto r = client->Post("/session", caps, "application/json");
    return r ? SessionAnswer{r->status, r->body} : SessionAnswer{};
  });
  while (answer.wait_for(100ms) != std::future_status::ready) {
    if (auto status = exit_status(0ms)) {
      // A refusal the driver is about to send still counts as its answer.
      if (answer.wait_for(scaled(5s)) == std::future_status::ready) break;
      ended = status;
      driver_.reset();  // its connection closes, and the request with it
      (void)answer.get();
      client_.reset();
      return std::nullopt;
    }
  }
  return answer.get();
}

bool DesktopWindow::start_driver() {
  int port = free_port();
  driver_ = std::make_unique<TestChild>(std::vector<std::string>{kDriver, "--port=" + std::to_string(port)},
                                        environment(), root() / "driver.out");
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  client_->set_read_timeout(driver_read_timeout());
  Waiting waiting("WebKitWebDriver to answer");
  for (auto until = std::chrono::steady_clock::now() + scaled(10s); std::chrono::steady_clock::now() < until;) {
    if (auto r = client_->Get("/status"); r && r->status == 200) return true;
    std::this_thread::sleep_for(25ms);
  }
  last_error_ = "WebKitWebDriver did not answer";
  return false;
}

void DesktopWindow::stop() {
  if (!running()) return;
  // SIGTERM takes the program's own close path (engines stopped, exit 0);
  // the driver would only kill it.
  if (!exit_status(0ms)) {
    std::string pid = fs::exists(root() / "desktop.pid") ? read_file(root() / "desktop.pid") : std::string();
    if (int p = std::atoi(pid.c_str()); p > 0) ::kill(p, SIGTERM);
    exit_status(20s);
  }
  client_->Delete(("/session/" + session_).c_str());
  session_.clear();
}

json DesktopWindow::webdriver(const std::string& method, const std::string& path, const json& body) {
  if (!client_ || session_.empty()) return json("no session");
  std::string url = "/session/" + session_ + path;
  httplib::Result r = method == "GET"      ? client_->Get(url.c_str())
                      : method == "DELETE" ? client_->Delete(url.c_str())
                                           : client_->Post(url.c_str(), dump_json(body), "application/json");
  if (!r) {
    last_error_ = method + " " + path + ": no answer from the driver";
    return json(last_error_);
  }
  json j = json::parse(r->body, nullptr, false);
  if (r->status != 200) last_error_ = method + " " + path + ": " + r->body;
  return j.is_object() && j.contains("value") ? j["value"] : json(r->body);
}

// Values cross as JSON text, so objects keep the member order the page gave them.
json DesktopWindow::script(const std::string& body, const json& args) {
  json v = webdriver("POST", "/execute/sync",
                     {{"script", "const out = (function () {\n" + body +
                                     "\n}).apply(this, arguments);\nreturn JSON.stringify(out === undefined ? null : out);"},
                      {"args", args}});
  return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : v;
}

json DesktopWindow::page(const std::string& async_body) {
  Waiting waiting(page_script_waits(async_body));
  json v = webdriver("POST", "/execute/async",
                     {{"script", "const done = arguments[arguments.length - 1];\n"
                                 "const send = v => done(JSON.stringify(v === undefined ? null : v));\n"
                                 "(async () => {\n" +
                                     async_body + "\n})().then(send, e => send({ thrown: String(e) }));"},
                      {"args", json::array()}});
  if (v.is_object() && v.value("error", "") == "script timeout") {
    json waiting_for = script("return window.__QM_WAITING__ || null;");
    return {{"thrown", "the page script ran out of the driver's script time-out (" +
                           std::to_string(script_timeout().count()) + " ms)" +
                           (waiting_for.is_string() ? " while waiting for " + waiting_for.get<std::string>()
                                                    : std::string(" outside any wait"))}};
  }
  return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : v;
}

json DesktopWindow::invoke(const std::string& cmd, const json& args) {
  json v = webdriver("POST", "/execute/async",
                     {{"script",
                       "const done = arguments[arguments.length - 1];\n"
                       "window.__QUILLMERE__.invoke(arguments[0], arguments[1]).then(\n"
                       "  v => done(JSON.stringify({ ok: true, value: v === undefined ? null : v })),\n"
                       "  e => done(JSON.stringify({ ok: false, error: e === undefined ? null : e })));"},
                      {"args", json::array({cmd, args})}});
  return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : v;
}

json DesktopWindow::window_rect() { return webdriver("GET", "/window/rect"); }

json DesktopWindow::set_window_rect(const json& rect) { return webdriver("POST", "/window/rect", rect); }

fs::path DesktopWindow::screenshot(const std::string& name) {
  json v = webdriver("GET", "/screenshot");
  if (!v.is_string()) return {};
  fs::path dir = fs::path(QM_BINARY_DIR) / "tests" / "screenshots" / current_test_name();
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path file = dir / (name + ".png");
  std::string png = base64_decode(v.get<std::string>());
  if (png.size() < 8) return {};
  write_file(file, png);
  return file;
}

std::string DesktopWindow::output() const {
  return fs::exists(root() / "desktop.out") ? read_file(root() / "desktop.out") : std::string();
}

std::optional<int> DesktopWindow::exit_status(std::chrono::milliseconds timeout) const {
  fs::path status = root() / "desktop.status";
  Waiting waiting("the program to exit");
  auto until = std::chrono::steady_clock::now() + scaled(timeout);
  while (!fs::exists(status)) {
    if (runs_ == 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  std::string text = read_file(status);
  try {
    return std::stoi(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::string DesktopWindow::driver_output() const {
  return fs::exists(root() / "driver.out") ? read_file(root() / "driver.out") : std::string();
}

std::string DesktopWindow::diagnostics() const {
  return "last WebDriver error: " + last_error_ + "\n--- program output:\n" + output() + "\n--- driver output:\n" +
         driver_output();
}

std::vector<std::string> DesktopWindow::opened_urls(size_t n, std::chrono::milliseconds timeout) const {
  fs::path record = root() / "opened-urls.txt";
  Waiting waiting(std::to_string(n) + " addresses opened by the program");
  auto until = std::chrono::steady_clock::now() + scaled(timeout);
  std::vector<std::string> urls;
  while (true) {
    urls.clear();
    if (fs::exists(record)) {
      std::istringstream in(read_file(record));
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) urls.push_back(line);
    }
    if (urls.size() >= n || std::chrono::steady_clock::now() >= until) return urls;
    std::this_thread::sleep_for(20ms);
  }
}

json DesktopWindow::csp_violations() { return script("return window.__QUILLMERE_CSP_VIOLATIONS__ || null;"); }

bool FileChooser::xdotool(const std::vector<std::string>& args) {
  TempDir tmp;
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  TestChild child(argv, {{"DISPLAY", display_}}, tmp / "xdotool.out");
  auto st = child.wait_exit(scaled(20s));
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

std::optional<std::string> FileChooser::window_id(const std::string& title, std::chrono::milliseconds timeout) {
  TempDir tmp;
  Waiting waiting("a file chooser titled " + title);
  auto until = std::chrono::steady_clock::now() + scaled(timeout);
  while (std::chrono::steady_clock::now() < until) {
    {
      TestChild child({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, {{"DISPLAY", display_}},
                      tmp / "search.out");
      auto st = child.wait_exit(scaled(10s));
      if (st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) {
        std::istringstream in(read_file(tmp / "search.out"));
        std::string id;
        if (in >> id) return id;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

bool FileChooser::wait_open(const std::string& title, std::chrono::milliseconds timeout) {
  return window_id(title, timeout).has_value();
}

bool FileChooser::choose(const std::string& title, const fs::path& file) {
  auto id = window_id(title, 20s);
  if (!id) return false;
  TempDir tmp;
  const fs::path name = tmp / "name.txt";
  std::ofstream(name) << file.string();
  // No window manager: give the chooser the keyboard focus ourselves. The
  // path is pasted whole into the location field (Ctrl+L): typed a key at a
  // time, the field's inline completion can land between two keys and garble
  // it. The first Return may take a completion, the next accepts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    TestChild owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", name.string()},
                    {{"DISPLAY", display_}}, tmp / "xclip.out");
    std::this_thread::sleep_for(200ms);
    if (!xdotool({"windowfocus", "--sync", *id, "sleep", "0.5", "key", "--clearmodifiers", "ctrl+l", "sleep", "0.3",
                  "key", "--clearmodifiers", "ctrl+a", "sleep", "0.2", "key", "--clearmodifiers", "ctrl+v"}))
      return false;
    for (int press = 0; press < 2; ++press) {
      if (!xdotool({"sleep", "0.5", "key", "Return"})) return false;
      if (closed(title, 1s)) return true;
    }
  }
  return false;
}

bool FileChooser::closed(const std::string& title, std::chrono::milliseconds timeout) {
  Waiting waiting("the file chooser titled " + title + " to close");
  auto until = std::chrono::steady_clock::now() + scaled(timeout);
  TempDir tmp;
  while (true) {
    TestChild child({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, {{"DISPLAY", display_}},
                    tmp / "search.out");
    auto st = child.wait_exit(scaled(10s));
    if (st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1 && read_file(tmp / "search.out").empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

bool FileChooser::cancel(const std::string& title) {
  auto id = window_id(title, 20s);
  if (!id) return false;
  return xdotool({"windowfocus", "--sync", *id, "sleep", "0.3", "key", "Escape"}) && closed(title, 5s);
}

}  // namespace qm::test
