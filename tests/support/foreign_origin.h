#pragma once
// A loopback HTTP server of an origin other than the page's, for the tests of
// what the window refuses: every request that reaches it is counted, and
// answered with a small page that any origin may read, so that a fetch, a
// frame or a navigation the window failed to refuse would succeed and show.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace qm::test {

class ForeignOrigin {
 public:
  ForeignOrigin();
  ~ForeignOrigin();
  ForeignOrigin(const ForeignOrigin&) = delete;
  ForeignOrigin& operator=(const ForeignOrigin&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path = "/") const;
  // How many requests have reached it.
  int requests() const { return requests_.load(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
};

}  // namespace qm::test
