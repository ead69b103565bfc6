#pragma once
// A loopback HTTPS server for download tests, on 127.0.0.1 and a free port,
// with a certificate from make_test_pki. Each path is given a behaviour: a
// whole body, a body cut off after some bytes, a body that stalls, a body
// held at a gate until the test opens it, a slow body, a bare status or a
// redirect.

#include "support/test_pki.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
struct Response;
}

namespace qm::test {

// Deterministic pseudo-random bytes for served files (differs per seed).
std::string generated_bytes(size_t n, unsigned seed);

class TestHttpsServer {
 public:
  explicit TestHttpsServer(const TestPki& pki);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", the form a download host setting takes.
  std::string host() const;
  // "https://127.0.0.1:PORT" + path (path starts with "/").
  std::string url(const std::string& path) const;

  void serve(const std::string& path, std::string body);
  // The whole body in chunked encoding: no Content-Length.
  void serve_chunked(const std::string& path, std::string body);
  // Announces the whole length, sends `sent` bytes and closes the connection.
  void serve_cut(const std::string& path, std::string body, size_t sent);
  // Sends `sent` bytes, then nothing more until the server stops.
  void serve_stall(const std::string& path, std::string body, size_t sent);
  // Sends `sent` bytes, then waits until open_gate() before sending the rest.
  void serve_gated(const std::string& path, std::string body, size_t sent);
  // Sends the body slowly, kSlowStepBytes at a time with a pause between,
  // holding after `held` bytes until open_gate(); the bytes the client took
  // and whether it closed the connection before the end are kept per path.
  void serve_slow(const std::string& path, std::string body, size_t held);
  static constexpr size_t kSlowStepBytes = 65536;
  void serve_status(const std::string& path, int status);
  void serve_redirect(const std::string& path, std::string location);

  void open_gate();
  // Requests received so far, for any path.
  size_t request_count() const;

  // What the latest slow transfer of a path came to.
  struct Transfer {
    size_t sent = 0;
    bool closed_early = false;  // by the client, before the body's end
  };
  Transfer transfer(const std::string& path) const;

 private:
  enum class Kind { Whole, Chunked, Cut, Stall, Gated, Slow, Status, Redirect };
  struct Route {
    Kind kind = Kind::Whole;
    std::string body;
    size_t sent = 0;
    int status = 200;
    std::string location;
  };
  void add(const std::string& path, Route r);
  void serve_slowly(const std::string& path, Route route, httplib::Response& res);
  static constexpr std::chrono::milliseconds kSlowPause{10};
  // Waits until `pred` or the server stops; true when `pred` came first.
  template <class Pred>
  bool wait_for(Pred pred);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, Route> routes_;
  std::map<std::string, Transfer> transfers_;
  size_t requests_ = 0;
  bool gate_open_ = false;
  bool stopping_ = false;
};

}  // namespace qm::test
