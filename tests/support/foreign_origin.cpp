/*
 * Runs an httplib server on a thread of its own from construction to destruction; its handler
 * bumps an atomic counter, which a test can read without a lock.
 */
#include "support/foreign_origin.h"

#include <httplib.h>

#include <chrono>

namespace qm::test {

ForeignOrigin::ForeignOrigin() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request&, httplib::Response& res) {
    ++requests_;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("<html><body>foreign</body></html>", "text/html");
  });
  // Binding comes before the thread starts, so the port is known, and url() usable, once the
  // constructor returns.
  port_ = static_cast<uint16_t>(server_->bind_to_any_port("127.0.0.1"));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop runs would be lost and the join would hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ForeignOrigin::~ForeignOrigin() {
  server_->stop();
  thread_.join();
}

std::string ForeignOrigin::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace qm::test
