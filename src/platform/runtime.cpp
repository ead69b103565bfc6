#include "platform/runtime.h"

#include "support/error.h"
#include "support/log.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace qm::runtime {
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib";
// Workers kept waiting however long there is no work: enough for the page's
// usual burst of calls without a thread start.
constexpr size_t kKeptWorkers = 4;
// How long a worker beyond those waits for work before it ends.
constexpr auto kIdleEnd = std::chrono::seconds(30);
constexpr const char* kIdleName = "worker";

void set_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

int start_system_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
}

std::atomic<ThreadStart> thread_start{&start_system_thread};

struct Job {
  uint64_t id = 0;
  std::string name;
  std::function<void()> fn;
};

class Pool {
 public:
  static Pool& instance() {
    // Never destroyed: detached workers may still wait on it as the process ends.
    static Pool* pool = new Pool();
    return *pool;
  }

  std::expected<void, std::string> submit(std::string name, std::function<void()> fn) {
    bool start_worker = false;
    uint64_t id = 0;
    {
      std::lock_guard l(mutex_);
      id = ++last_id_;
      jobs_.push_back(Job{id, std::move(name), std::move(fn)});
      // Every queued job needs a waiting worker of its own; a worker woken for
      // an earlier job still counts as waiting until it has taken one.
      if (waiting_ >= jobs_.size()) {
        cv_.notify_one();
      } else {
        ++workers_;
        start_worker = true;
      }
    }
    if (!start_worker) return {};
    const int err = thread_start.load()([this] { work(); });
    if (err == 0) return {};
    // No thread to be had. A worker that freed up meanwhile may have taken the
    // job; otherwise it is taken back, its captures ended outside the lock.
    Job unrun;
    {
      std::lock_guard l(mutex_);
      --workers_;
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->id != id) continue;
        unrun = std::move(*it);
        jobs_.erase(it);
        break;
      }
    }
    if (!unrun.fn) return {};
    return std::unexpected(os_error_text(err));
  }

 private:
  void work() {
    set_name(kIdleName);
    std::unique_lock l(mutex_);
    while (true) {
      ++waiting_;
      const bool got = cv_.wait_for(l, kIdleEnd, [&] { return !jobs_.empty(); });
      --waiting_;
      if (!got && workers_ > kKeptWorkers) {
        --workers_;
        return;
      }
      if (jobs_.empty()) continue;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      set_name(job.name);
      try {
        job.fn();
      } catch (const std::exception& e) {
        QM_ERROR(kTarget, "Task {} failed: {}", job.name, e.what());
      } catch (...) {
        QM_ERROR(kTarget, "Task {} failed", job.name);
      }
      // The job's captures end here, on its own thread, as a thread of its own would end them.
      job = Job{};
      set_name(kIdleName);
      l.lock();
    }
  }

  std::mutex mutex_;  // guards jobs_, waiting_, workers_ and last_id_
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  size_t waiting_ = 0;
  size_t workers_ = 0;
  uint64_t last_id_ = 0;
};

}  // namespace

std::expected<void, std::string> spawn(const std::string& name, std::function<void()> fn) {
  return Pool::instance().submit(name, std::move(fn));
}

void run_here(const std::string& name, std::function<void()> fn) {
  char own[16] = {};
  pthread_getname_np(pthread_self(), own, sizeof own);
  set_name(name);
  fn();
  pthread_setname_np(pthread_self(), own);
}

void set_thread_start(ThreadStart start) { thread_start.store(start ? start : &start_system_thread); }

}  // namespace qm::runtime
