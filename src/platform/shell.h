#pragma once
// What the core needs of the window shell. The core never sees GTK: the
// desktop build implements this with GTK/WebKitGTK, the bridge test tool and
// the tests with a headless shell.

#include "support/json.h"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct AppContext;
struct AppState;

// Answers one command call exactly once. A responder dropped without an answer
// rejects the call, so the page's promise never hangs.
class Responder {
 public:
  using Send = std::function<void(bool ok, json value)>;
  explicit Responder(Send send) : send_(std::move(send)) {}
  Responder(Responder&&) = default;
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void resolve(json value);
  void reject(json value);
  bool answered() const { return !send_; }

 private:
  Send send_;
};

struct Invocation {
  std::string cmd;
  // The JSON argument object; none when the page sent a raw byte payload.
  std::optional<json> args;
  std::unique_ptr<Responder> responder;
  // Set by a shell whose calling thread may run the command's body itself and
  // wait for it (a thread of its own per call, never the main thread): the
  // answer is then sent by the thread that finished the body.
  bool caller_runs_body = false;
};

// The shell's rejection text for a name that is not a command.
std::string command_not_found_text(std::string_view name);
// The shell's rejection text for a call it cannot read (`reason` says why).
std::string invalid_call_text(std::string_view reason);

enum class WindowEvent { CloseRequested, Destroyed };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  std::string title = "Open File";
  bool multiple = false;
  std::vector<FileFilter> filters;
};

struct ShellHooks {
  // Returns false when the name is not a command; the shell then rejects with
  // "Command {} not found".
  std::function<bool(Invocation&)> invoke_handler;
  // Runs once on the main thread after the window exists, before any call is served.
  std::function<void()> setup_hook;
  // Runs on the main thread for window events; returns when the event is handled.
  std::function<void(WindowEvent)> on_window_event;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Thread-safe. Events reach the page in the order they are emitted, after
  // any reply sent before them.
  virtual void emit(const std::string& event, const json& payload) = 0;
  // Thread-safe: runs `fn` on the main thread.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Main thread only.
  virtual bool show_main_window() = 0;
  // Thread-safe: ends the event loop with this exit code (window-close path first).
  virtual void exit(int code) = 0;
  // Thread-safe: opens a URL with the system's default handler.
  virtual bool open_url(const std::string& url) = 0;
  // Main thread: shows the open dialog without waiting for it; `done` runs
  // once on the main thread with the chosen paths, or none when cancelled.
  virtual void open_dialog(const OpenDialogOptions& options,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // Main thread: the main window's inner size in physical pixels.
  virtual std::pair<int, int> inner_size() = 0;
  // Runs the event loop on the main thread; returns the exit code.
  virtual int run_event_loop() = 0;
};

class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  // Shell components in registration order (opener, shell, dialog, process, updater).
  virtual void add_component(const std::string& name) = 0;
  // The managed state, registered once before the hooks; it lives until the process ends.
  virtual void manage(AppState*) {}
  // Whether a test harness drives this run (test builds only; false otherwise).
  virtual bool automation() const { return false; }
  // Tells the user why the program will not start, before any shell is
  // built; returns once the user has seen it (the desktop's dialog is
  // dismissed). The caller then exits. Without a screen it shows nothing.
  virtual void show_start_refusal(const std::string& /*title*/, const std::string& /*message*/) {}
  virtual std::expected<std::unique_ptr<Shell>, std::string> build(const AppContext& context,
                                                                    ShellHooks hooks) = 0;
};

}  // namespace qm
