#pragma once
// Tasks run on the long-lived worker threads of one elastic pool. It has no
// cap: a task that finds every worker busy gets a new one, so commands never
// wait behind a long analysis or an engine start (a fixed pool would deadlock
// once enough of them waited for the connection). Workers beyond a few end
// after a while without work. Workers are detached and never joined: they
// delay neither the close nor the end of the process. A task that throws is
// logged and its worker goes on to the next one.

#include <expected>
#include <functional>
#include <string>

namespace qm::runtime {
// Runs `fn` on a worker of the pool; the worker carries the name `name` (at
// most 15 bytes shown) while it runs. Never blocks on other tasks. When the
// task finds no waiting worker and no thread can be started for it, `fn` is
// dropped unrun and the operating system's error text returned: waiting for
// a worker to free up could take as long as the longest task.
[[nodiscard]] std::expected<void, std::string> spawn(const std::string& name, std::function<void()> fn);

// Runs `fn` on the calling thread under the name `name`, then gives the thread
// back its own name: for a caller that may run a task itself and wait for it.
void run_here(const std::string& name, std::function<void()> fn);

// How the pool starts a detached worker thread running `body`: 0, or the errno
// of the failure. Tests put in one that fails; none restores the system's.
using ThreadStart = int (*)(std::function<void()> body);
void set_thread_start(ThreadStart start);
}  // namespace qm::runtime
