#include "lib.h"

#include "app/engine_tuning.h"
#include "app/idle_monitor.h"
#include "commands/registry.h"
#include "platform/context.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "support/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qm {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

struct ContextThreadResult {
  std::optional<AppContext> context;
};

void* build_context_thread(void* arg) {
  auto* out = static_cast<ContextThreadResult*>(arg);
  out->context = build_app_context();
  return nullptr;
}

// The context is built on a dedicated thread with an 8 MiB stack.
AppContext build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t th;
  ContextThreadResult result;
  int rc = pthread_create(&th, &attr, build_context_thread, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + os_error_text(rc));
  pthread_join(th, nullptr);
  if (!result.context) {
    std::fprintf(stderr, "error while creating the application context\n");
    std::_Exit(101);
  }
  return std::move(*result.context);
}

// The updater's settings come from the context; a test build under automation
// may point them elsewhere through the configuration file.
updater::Config updater_config(const UpdaterSettings& built, const UserConfig& user) {
  updater::Config c;
  c.endpoint = user.update_endpoint.value_or(built.endpoint);
  c.pubkey = user.update_pubkey.value_or(built.pubkey);
  c.ca_file = user.update_ca_file;
  c.install_root = user.update_install_root;
  c.max_package_bytes = built.max_package_bytes;
  return c;
}

}  // namespace

bool prepare_runtime() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int n = open("/dev/null", O_RDWR);
      if (n < 0) return false;
      if (n != fd) {
        if (dup2(n, fd) < 0) return false;
        close(n);
      }
    }
  }
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return false;
  if (pthread_setname_np(pthread_self(), "main") != 0) return false;
  return true;
}

void setup_hook(const App& app, IdleClock idle_clock) {
  // Blocks the main thread: the page cannot act before the database and the
  // engines are in place.
  app.state->initialize(app.state->config.database_passphrase);
  App handle = app;
  auto spawned =
      runtime::spawn("idle-monitor", [handle, clock = std::move(idle_clock)] { idle_monitor(handle, clock); });
  if (!spawned) QM_ERROR(kTarget, "The idle monitor could not be started: {}", spawned.error());
  spawned = runtime::spawn("engine-tuning", [handle] { engine_tuning_monitor(handle); });
  if (!spawned) QM_ERROR(kTarget, "The engine tuning could not be started: {}", spawned.error());
  QM_INFO(kTarget, "Application setup complete");
  // Shown only now; a missing window or a failure to show it is no error.
  if (app.shell) app.shell->show_main_window();
}

void shutdown_engines(const App& app) {
  if (!app.state) return;
  // The process is on its way out: an engine start still under way must not
  // leave a fresh server behind.
  stop_spawning();
  app.state->shutdown_engines();
}

void on_window_event(const App& app, WindowEvent event) {
  if (event == WindowEvent::CloseRequested) shutdown_engines(app);
}

void run(ShellBuilder& builder, const EngineSettings& engines) {
  log::init_from_env();
  QM_INFO(kTarget, "Starting Quillmere Desktop v0.1.0");

  auto paths = AppPaths::create();
  if (!paths) {
    QM_ERROR(kTarget, "Failed to initialize app paths: {}", paths.error().display());
    fatal("Cannot start without data directory: " + paths.error().display());
  }
  QM_INFO(kTarget, "Data directory: {}", paths->base_dir.string());

  // One program per library, decided before anything reads or repairs it: a
  // second copy would settle the first one's live work as interrupted and
  // fight it for the engine ports.
  const auto data_dir = paths->database_path.parent_path();
  const auto lock_file = data_dir / "quillmere.lock";
  switch (InstanceLock lock = lock_instance(data_dir, lock_file); lock.state) {
    case InstanceLock::State::Held: break;
    case InstanceLock::State::HeldByAnother: {
      QM_ERROR(kTarget, "Another copy of Quillmere Desktop is running with the library in {}; this one does not start",
               paths->base_dir.string());
      const std::string message = fmt::format(
          "Another copy of Quillmere Desktop is using the library in {}. Use its window, or close it before "
          "starting Quillmere Desktop again.",
          paths->base_dir.string());
      builder.show_start_refusal("Quillmere Desktop is already running", message);
      fatal(message);
    }
    case InstanceLock::State::Blocked: {
      // Starting anyway would let a second copy in unnoticed.
      QM_ERROR(kTarget, "Cannot lock {}: {}; this copy does not start", lock.path.string(), lock.error);
      const std::string message = fmt::format(
          "Quillmere Desktop cannot tell whether another copy is using the library in {}: its lock file {} "
          "cannot be used ({}). Remove that file, then start Quillmere Desktop again.",
          paths->base_dir.string(), lock.path.string(), lock.error);
      builder.show_start_refusal("Quillmere Desktop cannot start", message);
      fatal(message);
    }
    case InstanceLock::State::Unavailable:
      // A library on a file system without locks still opens, as it did before.
      QM_WARN(kTarget, "Cannot lock {}: {}. A second copy of the program would not be noticed.",
              lock.path.string(), lock.error);
      break;
  }

  auto state = AppState::create(std::move(*paths), engines);
  if (!state) fatal("Failed to create HTTP client: " + state.error());
  (*state)->config = load_user_config(builder.automation());

  for (const char* component : {"opener", "shell", "dialog", "process", "updater"}) builder.add_component(component);

  // The shell owns the state from here on; it lives until the process ends.
  static std::unique_ptr<AppState> managed_state;
  managed_state = std::move(*state);
  static App app;
  app.state = managed_state.get();
  builder.manage(app.state);

  AppContext context = build_context_on_big_stack();
  app.state->updater = updater_config(context.updater, app.state->config);

  ShellHooks hooks;
  hooks.invoke_handler = [](Invocation& inv) { return invoke_handler(app, inv); };
  hooks.setup_hook = [] { setup_hook(app); };
  hooks.on_window_event = [](WindowEvent e) { on_window_event(app, e); };

  auto shell = builder.build(context, std::move(hooks));
  if (!shell) fatal("error while running Quillmere Desktop application: " + shell.error());
  static std::unique_ptr<Shell> managed_shell;
  managed_shell = std::move(*shell);
  app.shell = managed_shell.get();

  int code = app.shell->run_event_loop();
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace qm
