#pragma once
// A writer-preferring read-write lock around a value. glibc's default rwlock
// (and std::shared_mutex) lets a stream of readers starve a writer, so status
// polling could hold off an engine stop or the factory reset forever.

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

namespace qm {

template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  class ReadGuard {
   public:
    explicit ReadGuard(RwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (l_) pthread_rwlock_unlock(&l_->lock_);
    }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }

   private:
    RwLock* l_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(RwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (l_) pthread_rwlock_unlock(&l_->lock_);
    }
    T& operator*() const { return l_->value_; }
    T* operator->() const { return &l_->value_; }

   private:
    RwLock* l_;
  };

  ReadGuard read() {
    pthread_rwlock_rdlock(&lock_);
    return ReadGuard(this);
  }
  WriteGuard write() {
    pthread_rwlock_wrlock(&lock_);
    return WriteGuard(this);
  }
  // The deadline is on the monotonic clock: a step of the wall clock neither
  // lengthens nor cuts the wait.
  std::optional<WriteGuard> try_write_for(std::chrono::milliseconds timeout) {
    const timespec deadline = deadline_after(timeout);
    if (pthread_rwlock_clockwrlock(&lock_, CLOCK_MONOTONIC, &deadline) != 0) return std::nullopt;
    return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read_for(std::chrono::milliseconds timeout) {
    const timespec deadline = deadline_after(timeout);
    if (pthread_rwlock_clockrdlock(&lock_, CLOCK_MONOTONIC, &deadline) != 0) return std::nullopt;
    return ReadGuard(this);
  }

 private:
  static timespec deadline_after(std::chrono::milliseconds timeout) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    auto ns = static_cast<long long>(ts.tv_nsec) + static_cast<long long>(timeout.count()) * 1000000LL;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return ts;
  }

  pthread_rwlock_t lock_;
  T value_;
};

}  // namespace qm
