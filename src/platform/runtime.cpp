#include "platform/runtime.h"

#include <pthread.h>

#include <thread>

namespace qm::runtime {
void spawn(const std::string& name, std::function<void()> fn) {
  std::thread t([name, fn = std::move(fn)]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    fn();
  });
  t.detach();
}
}  // namespace qm::runtime
