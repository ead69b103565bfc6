/*
 * Answers each request from a table of routes that the serve functions fill, copying the route
 * under the mutex and then either replying at once or handing httplib a content provider, which it
 * calls again with a growing offset. Providers that must hold back wait on one condition variable,
 * woken by open_gate() or by the destructor. The destructor raises the stop flag before it stops
 * the server, so that blocked handlers return and the thread can be joined.
 */
#include "support/https_server.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace qm::test {

std::string generated_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The low bit of this generator merely alternates, so each byte is taken from the top eight
    // bits: seed 0 starts at x = 7, steps to 1025555898 and gives 61.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TestHttpsServer::TestHttpsServer(const TestPki& pki)
    : server_(std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: certificate not accepted");
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // A copy, so that the lock is gone before a body is sent: the slow and gated paths lock mutex_
    // again, and it is not recursive.
    Route route;
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      route = it->second;
    }
    switch (route.kind) {
      case Kind::Status: res.status = route.status; return;
      case Kind::Redirect:
        res.status = 302;
        res.set_header("Location", route.location);
        return;
      case Kind::Whole: res.set_content(route.body, "application/octet-stream"); return;
      case Kind::Chunked: {
        auto whole = std::make_shared<std::string>(std::move(route.body));
        res.set_chunked_content_provider("application/octet-stream", [whole](size_t offset, httplib::DataSink& sink) {
          if (offset >= whole->size()) {
            sink.done();
            return true;
          }
          return sink.write(whole->data() + offset, std::min(whole->size() - offset, size_t{65536}));
        });
        return;
      }
      case Kind::Slow: serve_slowly(req.path, std::move(route), res); return;
      default: break;
    }
    auto body = std::make_shared<std::string>(std::move(route.body));
    // A `sent` beyond the body is cut to its size, and the whole body then goes out with no stop.
    size_t stop_at = std::min(route.sent, body->size());
    Kind kind = route.kind;
    res.set_content_provider(
        body->size(), "application/octet-stream",
        [this, body, stop_at, kind](size_t offset, size_t length, httplib::DataSink& sink) {
          // With a body of 100000 bytes and `sent` 70000, the calls write 65536 and 4464 bytes,
          // and the call at offset 70000 cuts, stalls or waits; once the gate is open it writes
          // the last 30000. Returning false ends the response short of the announced length.
          if (offset >= stop_at && offset < body->size()) {
            if (kind == Kind::Cut) return false;
            if (kind == Kind::Stall) {
              // The predicate is never true, so only the destructor ends this wait.
              wait_for([] { return false; });
              return false;
            }
            if (kind == Kind::Gated && !wait_for([this] { return gate_open_; })) return false;
          }
          size_t limit = offset < stop_at ? stop_at : body->size();
          size_t n = std::min({length, limit - offset, size_t{65536}});
          return sink.write(body->data() + offset, n);
        });
  });
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("test HTTPS server: cannot bind");
  port_ = static_cast<uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

TestHttpsServer::~TestHttpsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestHttpsServer::serve_slowly(const std::string& path, Route route, httplib::Response& res) {
  {
    std::lock_guard lock(mutex_);
    // Each request starts the record afresh, so a retry does not add to the earlier count.
    transfers_[path] = Transfer{};
  }
  auto body = std::make_shared<std::string>(std::move(route.body));
  const size_t held = route.sent;
  res.set_content_provider(
      body->size(), "application/octet-stream",
      [this, path, body, held](size_t offset, size_t length, httplib::DataSink& sink) {
        // The hold falls on a step boundary: with `held` 100000, two steps (131072 bytes) go out
        // before the wait.
        if (offset >= held && !wait_for([this] { return gate_open_; })) return false;
        // The pause between steps; a stopping server ends the transfer.
        {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, kSlowPause, [this] { return stopping_; })) return false;
        }
        size_t n = std::min({length, body->size() - offset, kSlowStepBytes});
        bool written = sink.is_writable() && sink.write(body->data() + offset, n);
        std::lock_guard lock(mutex_);
        Transfer& t = transfers_[path];
        if (!written) {
          t.closed_early = true;
          return false;
        }
        t.sent += n;
        return true;
      });
}

TestHttpsServer::Transfer TestHttpsServer::transfer(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = transfers_.find(path);
  return it == transfers_.end() ? Transfer{} : it->second;
}

template <class Pred>
bool TestHttpsServer::wait_for(Pred pred) {
  std::unique_lock lock(mutex_);
  // `pred` runs with mutex_ held, so it can read the guarded fields but must not lock. While the
  // server is stopping the result is false even if `pred` holds too.
  cv_.wait(lock, [&] { return stopping_ || pred(); });
  return !stopping_;
}

std::string TestHttpsServer::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string TestHttpsServer::url(const std::string& path) const { return "https://" + host() + path; }

void TestHttpsServer::add(const std::string& path, Route r) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier route of the path; a transfer under way keeps its own copy.
  routes_[path] = std::move(r);
}

void TestHttpsServer::serve(const std::string& path, std::string body) {
  add(path, Route{Kind::Whole, std::move(body), 0, 200, {}});
}

void TestHttpsServer::serve_chunked(const std::string& path, std::string body) {
  add(path, Route{Kind::Chunked, std::move(body), 0, 200, {}});
}
void TestHttpsServer::serve_cut(const std::string& path, std::string body, size_t sent) {
  add(path, Route{Kind::Cut, std::move(body), sent, 200, {}});
}
void TestHttpsServer::serve_stall(const std::string& path, std::string body, size_t sent) {
  add(path, Route{Kind::Stall, std::move(body), sent, 200, {}});
}
void TestHttpsServer::serve_gated(const std::string& path, std::string body, size_t sent) {
  add(path, Route{Kind::Gated, std::move(body), sent, 200, {}});
}
void TestHttpsServer::serve_slow(const std::string& path, std::string body, size_t held) {
  add(path, Route{Kind::Slow, std::move(body), held, 200, {}});
}
void TestHttpsServer::serve_status(const std::string& path, int status) {
  add(path, Route{Kind::Status, {}, 0, status, {}});
}
void TestHttpsServer::serve_redirect(const std::string& path, std::string location) {
  add(path, Route{Kind::Redirect, {}, 0, 302, std::move(location)});
}

void TestHttpsServer::open_gate() {
  {
    std::lock_guard lock(mutex_);
    // One gate serves the gated and slow paths alike and stays open, so later requests pass
    // without waiting.
    gate_open_ = true;
  }
  cv_.notify_all();
}

size_t TestHttpsServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace qm::test
