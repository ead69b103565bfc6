#include "support/bridge_process.h"

#include "support/temp_dir.h"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace qm::test {
namespace fs = std::filesystem;

namespace {
httplib::Headers auth_headers(const std::string& token) {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return h;
}

HttpReply to_reply(const httplib::Result& r) {
  if (!r) return {};
  return {r->status, r->body};
}
}  // namespace

EventStream::EventStream(std::string host, int port, std::string token)
    : client_(std::make_unique<httplib::Client>(host, port)) {
  client_->set_read_timeout(std::chrono::seconds(120));
  reader_ = std::thread([this, token] {
    client_->Get("/events", auth_headers(token), [this](const char* data, size_t len) {
      std::lock_guard l(mutex_);
      buffer_.append(data, len);
      for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
        std::string block = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        if (block.rfind(": subscribed", 0) == 0) subscribed_ = true;
        else if (block.rfind("data: ", 0) == 0) events_.push_back(json::parse(block.substr(6), nullptr, false));
      }
      cv_.notify_all();
      return true;
    });
    std::lock_guard l(mutex_);
    ended_ = true;
    cv_.notify_all();
  });
}

EventStream::~EventStream() {
  client_->stop();
  if (reader_.joinable()) reader_.join();
}

bool EventStream::wait_subscribed(std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  return cv_.wait_for(l, timeout, [&] { return subscribed_ || ended_; }) && subscribed_;
}

std::vector<json> EventStream::wait_for(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  cv_.wait_for(l, timeout, [&] { return events_.size() >= n || ended_; });
  return events_;
}

BridgeProcess::BridgeProcess(const fs::path& home, std::vector<std::string> extra_args,
                             std::map<std::string, std::string> extra_env)
    : home_(home) {
  fs::create_directories(home_);
  fs::path ready = home_ / "bridge.ready";
  fs::path out = home_ / "bridge.out";
  std::vector<std::string> args = {std::string(QM_BINARY_DIR) + "/quillmere-bridge", "--port", "0", "--ready-file",
                                   ready.string()};
  for (auto& a : extra_args) args.push_back(a);

  // The caller's environment, with HOME, NO_COLOR and the extra variables replaced.
  extra_env.emplace("HOME", home_.string());
  extra_env.emplace("NO_COLOR", std::string(1, '1'));
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    if (!extra_env.contains(std::string(kv.substr(0, kv.find('='))))) env_strings.emplace_back(kv);
  }
  for (const auto& [k, v] : extra_env) env_strings.push_back(k + '=' + v);

  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // The tool writes its ready file whole (renamed into place) once it listens.
  for (int i = 0; i < 600 && !fs::exists(ready); ++i) {
    if (wait_exit(std::chrono::milliseconds(50))) return;
  }
  if (!fs::exists(ready)) return;
  ready_text_ = read_file(ready);
  json j = json::parse(ready_text_, nullptr, false);
  if (!j.is_object() || !j.contains("url") || !j.contains("token")) return;
  std::string url = j["url"].get<std::string>();
  token_ = j["token"].get<std::string>();
  port_ = std::stoi(url.substr(url.rfind(':') + 1));
}

BridgeProcess::~BridgeProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

HttpReply BridgeProcess::post(const std::string& path, const std::string& body, std::optional<std::string> token) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(120));
  return to_reply(c.Post(path.c_str(), auth_headers(token.value_or(token_)), body, "application/json"));
}

HttpReply BridgeProcess::get(const std::string& path, std::optional<std::string> token) {
  httplib::Client c("127.0.0.1", port_);
  return to_reply(c.Get(path.c_str(), auth_headers(token.value_or(token_))));
}

json BridgeProcess::invoke(const std::string& cmd, const json& args) {
  json body = json::object();
  body["cmd"] = cmd;
  body["args"] = args;
  HttpReply r = post("/invoke", dump_json(body));
  if (r.status != 200) return json(nullptr);
  return json::parse(r.body, nullptr, false);
}

std::unique_ptr<EventStream> BridgeProcess::events() {
  return std::make_unique<EventStream>("127.0.0.1", port_, token_);
}

std::optional<int> BridgeProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return st;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BridgeProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string BridgeProcess::output() const { return read_file(home_ / "bridge.out"); }

}  // namespace qm::test
