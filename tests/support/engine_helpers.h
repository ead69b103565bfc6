#pragma once
// What the tests of the inference server share: the real llama-server, the
// generated models, the stand-in executable, free loopback ports, fast engine
// timings and a capture of the log.

#include "services/ai_engine.h"
#include "support/log.h"

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace qm::test {

// The real llama-server that scripts/setup installs.
std::filesystem::path llama_server_binary();
// The stand-in started in place of llama-server; its -m file is its script.
std::filesystem::path engine_stand_in();
// A model generated at build time: "tiny-random.gguf" or "tiny-scripted.gguf".
std::filesystem::path test_model(const std::string& file_name);

// A port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t free_port();

// Short waits so that failing starts and stops finish quickly.
EngineTimings fast_timings();

// An engine record for tests, with fast timings.
AiEngine test_engine(const std::filesystem::path& server, const std::filesystem::path& model, uint16_t port,
                     std::optional<std::filesystem::path> mmproj = std::nullopt);

// The reply of the AI-engine commands, as the page receives it (no projector).
std::string ai_status_envelope(bool running, uint16_t port, bool loaded, const std::string& model_name_json,
                               const std::string& error_json);

// Captures every log line written while it lives (without colours), at
// `level` and above.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Info);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Ends the capture and returns what was written.
  std::string finish();

 private:
  bool active_ = true;
  std::string text_;
};

// A loopback HTTP server with scripted replies, for what the real server
// cannot be made to answer. Every request is recorded.
class ScriptedServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
  };

  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replies to the next requests on `path`, in order; the last one repeats.
  void reply(const std::string& path, Reply r);
  std::vector<Request> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;  // guards replies_ and requests_
  std::vector<std::pair<std::string, std::deque<Reply>>> replies_;
  std::vector<Request> requests_;
};

}  // namespace qm::test
