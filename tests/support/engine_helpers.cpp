#include "support/engine_helpers.h"

#include "support/log.h"

#include "support/time_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace qm::test {

std::filesystem::path llama_server_binary() {
#if defined(__aarch64__)
  return std::filesystem::path(QM_SOURCE_DIR) / "binaries" / "llama-server-aarch64-unknown-linux-gnu";
#else
  return std::filesystem::path(QM_SOURCE_DIR) / "binaries" / "llama-server-x86_64-unknown-linux-gnu";
#endif
}

std::filesystem::path engine_stand_in() { return QM_ENGINE_STAND_IN; }

std::filesystem::path test_model(const std::string& file_name) {
  return std::filesystem::path(QM_TEST_MODELS_DIR) / file_name;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "no free port";
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

EngineTimings fast_timings() {
  EngineTimings t;
  t.start_deadline = std::chrono::milliseconds(1500);
  t.health_poll_interval = std::chrono::milliseconds(20);
  t.start_health_request_timeout = std::chrono::milliseconds(300);
  // A child that exits at once on SIGTERM still needs the scheduler to run it
  // first: on a loaded machine 300 ms is not enough to tell it from a deaf one.
  t.stop_grace = scaled(std::chrono::milliseconds(300));
  return t;
}

AiEngine test_engine(const std::filesystem::path& server, const std::filesystem::path& model, uint16_t port,
                     std::optional<std::filesystem::path> mmproj) {
  auto e = AiEngine::create(server, model, std::move(mmproj), port);
  if (!e) std::abort();
  e->timings = fast_timings();
  // The real server loads the tiny models in well under a second; a slow
  // shared machine gets room all the same.
  e->timings.start_deadline = scaled(std::chrono::seconds(30));
  return std::move(*e);
}

std::string ai_status_envelope(bool running, uint16_t port, bool loaded, const std::string& model_name_json,
                               const std::string& error_json) {
  return std::string(R"({"success":true,"data":{"status":{"running":)") + (running ? "true" : "false") +
         R"(,"port":)" + std::to_string(port) + R"(,"modelLoaded":)" + (loaded ? "true" : "false") +
         R"(,"modelName":)" + model_name_json + R"(,"hasVision":false,"error":)" + error_json + "}}}";
}

LogCapture::LogCapture(log::Level level) {
  log::install(log::Filter{{{"", level}}}, false);
  testing::internal::CaptureStdout();
}

LogCapture::~LogCapture() {
  if (active_) finish();
}

std::string LogCapture::finish() {
  if (active_) {
    text_ = testing::internal::GetCapturedStdout();
    active_ = false;
    // The test's failure messages went into the capture too: give them back.
    if (testing::Test::HasFailure()) std::fputs(text_.c_str(), stdout);
  }
  return text_;
}

ScriptedServer::ScriptedServer() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Reply> r;
    {
      std::lock_guard l(mutex_);
      requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
      for (auto& [path, queue] : replies_) {
        if (path != req.path || queue.empty()) continue;
        r = queue.front();
        if (queue.size() > 1) queue.pop_front();
        break;
      }
    }
    if (!r) {
      res.status = 404;
      return;
    }
    if (r->before) r->before();
    res.status = r->status;
    res.set_content(r->body, r->content_type);
  };
  // One request per connection: a kept-alive connection would hold up stop() for seconds.
  server_->set_keep_alive_max_count(1);
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  int port = server_->bind_to_any_port("127.0.0.1");
  port_ = static_cast<uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop runs would be lost and the join would hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() {
  server_->stop();
  thread_.join();
}

void ScriptedServer::reply(const std::string& path, Reply r) {
  std::lock_guard l(mutex_);
  for (auto& [p, queue] : replies_) {
    if (p == path) {
      queue.push_back(std::move(r));
      return;
    }
  }
  replies_.emplace_back(path, std::deque<Reply>{std::move(r)});
}

std::vector<ScriptedServer::Request> ScriptedServer::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}

}  // namespace qm::test
