#include "platform/runtime.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace qm::runtime {
namespace {

// Workers kept waiting however long there is no work: enough for the page's
// usual burst of calls without a thread start.
constexpr size_t kKeptWorkers = 4;
// How long a worker beyond those waits for work before it ends.
constexpr auto kIdleEnd = std::chrono::seconds(30);
constexpr const char* kIdleName = "worker";

void set_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

struct Job {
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

  void submit(Job job) {
    bool start_worker = false;
    {
      std::lock_guard l(mutex_);
      jobs_.push_back(std::move(job));
      // Every queued job needs a waiting worker of its own; a worker woken for
      // an earlier job still counts as waiting until it has taken one.
      if (waiting_ >= jobs_.size()) {
        cv_.notify_one();
      } else {
        ++workers_;
        start_worker = true;
      }
    }
    if (!start_worker) return;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the job stays queued for the next worker that frees up.
      std::lock_guard l(mutex_);
      --workers_;
    }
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
      job.fn();
      // The job's captures end here, on its own thread, as a thread of its own would end them.
      job = Job{};
      set_name(kIdleName);
      l.lock();
    }
  }

  std::mutex mutex_;  // guards jobs_, waiting_ and workers_
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  size_t waiting_ = 0;
  size_t workers_ = 0;
};

}  // namespace

void spawn(const std::string& name, std::function<void()> fn) { Pool::instance().submit(Job{name, std::move(fn)}); }

void run_here(const std::string& name, std::function<void()> fn) {
  char own[16] = {};
  pthread_getname_np(pthread_self(), own, sizeof own);
  set_name(name);
  fn();
  pthread_setname_np(pthread_self(), own);
}

}  // namespace qm::runtime
