#pragma once
// When an engine was last used, and how many of our requests run on it now:
// what the idle monitor needs to leave an engine in use alone. The engine
// record and the embeddings service that talks to the same server share one,
// because embedding requests do not go through the record. A restart of the
// server holds it while no request runs: requests that begin meanwhile wait
// for the restart to end instead of meeting a server that is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

class EngineActivity {
 public:
  using Clock = std::chrono::steady_clock;

  struct Snapshot {
    // The latest use: an engine start or the start or end of a request.
    std::optional<Clock::time_point> last;
    // The latest start or end of a request alone.
    std::optional<Clock::time_point> last_request;
    size_t in_flight = 0;
  };

  // Held while the server restarts; requests that begin meanwhile wait for its release.
  class Hold {
   public:
    explicit Hold(EngineActivity& a) : a_(&a) {}
    Hold(Hold&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (a_) a_->release();
    }

   private:
    EngineActivity* a_;
  };

  // One request of ours: its start and its end both count as use, and while
  // it runs the engine is in use whatever the time.
  class Request {
   public:
    explicit Request(EngineActivity& a) : a_(a) { a_.begin(); }
    ~Request() { a_.end(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    EngineActivity& a_;
  };

  // Counts as use now (an engine start).
  void record() {
    std::lock_guard l(mutex_);
    last_ = Clock::now();
  }
  // Forgets the times (the engine stopped); requests still running keep their count.
  void clear() {
    std::lock_guard l(mutex_);
    last_.reset();
    last_request_.reset();
  }
  // The times of `other`, for a record that takes the place of another: those
  // who count on this one (an embeddings service) go on counting.
  void take_times_of(const EngineActivity& other) {
    Snapshot s = other.snapshot();
    std::lock_guard l(mutex_);
    last_ = s.last;
    last_request_ = s.last_request;
  }
  Snapshot snapshot() const {
    std::lock_guard l(mutex_);
    return Snapshot{last_, last_request_, in_flight_};
  }
  // Puts back the times of a snapshot (a restart is no use of the engine).
  void restore(const Snapshot& s) {
    std::lock_guard l(mutex_);
    last_ = s.last;
    last_request_ = s.last_request;
  }
  // A hold when no request runs now and nobody else holds it; none otherwise.
  std::optional<Hold> hold_if_idle() {
    std::lock_guard l(mutex_);
    if (in_flight_ > 0 || held_) return std::nullopt;
    held_ = true;
    return std::optional<Hold>(std::in_place, *this);
  }

 private:
  void begin() {
    std::unique_lock l(mutex_);
    released_.wait(l, [&] { return !held_; });
    last_ = last_request_ = Clock::now();
    ++in_flight_;
  }
  void release() {
    {
      std::lock_guard l(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  void end() {
    std::lock_guard l(mutex_);
    last_ = last_request_ = Clock::now();
    --in_flight_;
  }

  mutable std::mutex mutex_;  // guards the members below; a leaf lock, never held across a request
  std::condition_variable released_;
  std::optional<Clock::time_point> last_;
  std::optional<Clock::time_point> last_request_;
  size_t in_flight_ = 0;
  bool held_ = false;  // a restart holds the server
};

}  // namespace qm
