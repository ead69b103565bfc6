#pragma once
// The library's one entry: builds logging, paths and state, registers
// everything with the shell and hands the main thread to its event loop.

#include "app/app.h"
#include "app/idle_monitor.h"
#include "platform/shell.h"

namespace qm {

// Never returns: the process exits with the event loop's exit code. The
// engine settings are the defaults except in test tools.
[[noreturn]] void run(ShellBuilder& builder, const EngineSettings& engines = {});

// Runs once on the main thread when the shell is ready: the start-up
// initialisation, the idle monitor (on `idle_clock`), then the window.
void setup_hook(const App& app, IdleClock idle_clock = {});

// The one window-event listener.
void on_window_event(const App& app, WindowEvent event);

// The single way out for every exit path (window close, the page's process
// exit, SIGTERM/SIGINT): stops the engines before the process ends.
void shutdown_engines(const App& app);

// Prepares the standard runtime: reopens closed descriptors 0-2 on /dev/null,
// ignores SIGPIPE, names the thread "main". Returns false on failure.
bool prepare_runtime();

}  // namespace qm
