#pragma once
// When an engine was last used, and how many of our requests run on it now:
// what the idle monitor needs to leave an engine in use alone. The engine
// record and the embeddings service that talks to the same server share one,
// because embedding requests do not go through the record.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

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

 private:
  void begin() {
    std::lock_guard l(mutex_);
    last_ = last_request_ = Clock::now();
    ++in_flight_;
  }
  void end() {
    std::lock_guard l(mutex_);
    last_ = last_request_ = Clock::now();
    --in_flight_;
  }

  mutable std::mutex mutex_;  // guards the members below; a leaf lock, never held across a request
  std::optional<Clock::time_point> last_;
  std::optional<Clock::time_point> last_request_;
  size_t in_flight_ = 0;
};

}  // namespace qm
