/*
 * Drives the bridge tool as a child process and speaks HTTP to it on the loopback address.
 * Construction starts the child, waits for its ready file and takes the port and token from it;
 * requests and event streams depend on those two values. An event stream runs its blocking GET on
 * a thread of its own, which fills a list under a mutex and wakes waiting callers through a
 * condition variable. Each plain request makes a new client.
 */
#include "support/bridge_process.h"

#include "support/temp_dir.h"

#include <httplib.h>

namespace qm::test {
namespace fs = std::filesystem;

namespace {
httplib::Headers auth_headers(const std::string& token) {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return h;
}

// A request that got no response becomes status 0 with an empty body, so callers need no separate
// error path.
HttpReply to_reply(const httplib::Result& r) {
  if (!r) return {};
  return {r->status, r->body};
}
}  // namespace

EventStream::EventStream(std::string host, int port, std::string token)
    : client_(std::make_unique<httplib::Client>(host, port)) {
  client_->set_read_timeout(scaled(std::chrono::seconds(120)));
  // The token is captured by value because the thread goes on after the constructor's parameters
  // are gone.
  reader_ = std::thread([this, token] {
    client_->Get("/events", auth_headers(token), [this](const char* data, size_t len) {
      std::lock_guard l(mutex_);
      buffer_.append(data, len);
      // A chunk may end in the middle of an event or hold several. With "data: 1", a blank line
      // and then "da", one event is stored and "da" stays in the buffer for the next chunk. Text
      // that is not valid JSON is stored as a discarded value instead of throwing, and counts as
      // an event.
      for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
        std::string block = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        if (block.rfind(": subscribed", 0) == 0) subscribed_ = true;
        else if (block.rfind("data: ", 0) == 0) events_.push_back(json::parse(block.substr(6), nullptr, false));
      }
      cv_.notify_all();
      return true;
    });
    // Reached however the GET ends, so waiters wake at once instead of sitting out their timeout.
    std::lock_guard l(mutex_);
    ended_ = true;
    cv_.notify_all();
  });
}

EventStream::~EventStream() {
  // Stopping the client makes the blocking GET return; the join must follow before the members the
  // thread uses are destroyed.
  client_->stop();
  if (reader_.joinable()) reader_.join();
}

bool EventStream::wait_subscribed(std::chrono::milliseconds timeout) {
  Waiting waiting("the /events stream to be subscribed");
  std::unique_lock l(mutex_);
  // The end of the stream also ends the wait, so the flag itself decides the result.
  return cv_.wait_for(l, scaled(timeout), [&] { return subscribed_ || ended_; }) && subscribed_;
}

std::vector<json> EventStream::wait_for(size_t n, std::chrono::milliseconds timeout) {
  // Locked first because the waiting text reads the event count. On time-out or stream end the
  // result may hold fewer than n events.
  std::unique_lock l(mutex_);
  Waiting waiting(std::to_string(n) + " events on /events (" + std::to_string(events_.size()) + " had arrived)");
  cv_.wait_for(l, scaled(timeout), [&] { return events_.size() >= n || ended_; });
  return events_;
}

// Every early return leaves the port at 0, which is how callers see that the start failed.
BridgeProcess::BridgeProcess(const fs::path& home, std::vector<std::string> extra_args,
                             std::map<std::string, std::string> extra_env)
    : home_(home), output_source_("quillmere-bridge's output (" + home.string() + "/bridge.out)", [this] {
        std::error_code ec;
        return fs::exists(home_ / "bridge.out", ec) ? read_file(home_ / "bridge.out") : std::string();
      }) {
  fs::create_directories(home_);
  fs::path ready = home_ / "bridge.ready";
  // A ready file left by an earlier run on the same home would name a dead port.
  std::error_code ec;
  fs::remove(ready, ec);
  // Free engine ports and a short embeddings probe unless the test says otherwise (a later option wins).
  std::vector<std::string> args = {std::string(QM_BINARY_DIR) + "/quillmere-bridge",
                                   "--port", "0", "--ready-file", ready.string(),
                                   "--main-engine-port", "0", "--embeddings-port", "0",
                                   "--probe-attempts", "2", "--probe-interval-ms", "50"};
  for (auto& a : extra_args) args.push_back(a);
  // emplace keeps an entry the caller already gave, so a test can set its own HOME.
  extra_env.emplace("HOME", home_.string());
  extra_env.emplace("NO_COLOR", std::string(1, '1'));
  child_ = std::make_unique<TestChild>(args, extra_env, home_ / "bridge.out");
  if (!child_->started()) return;

  // The tool writes its ready file whole (renamed into place) once it listens.
  {
    Waiting waiting("quillmere-bridge's ready file");
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
    // Waiting on the child doubles as the 50 ms pause between polls, and ends the start early if
    // the tool exits.
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < until)
      if (child_->wait_exit(std::chrono::milliseconds(50))) return;
  }
  if (!fs::exists(ready)) return;
  ready_text_ = read_file(ready);
  json j = json::parse(ready_text_, nullptr, false);
  if (!j.is_object() || !j.contains("url") || !j.contains("token")) return;
  std::string url = j["url"].get<std::string>();
  token_ = j["token"].get<std::string>();
  port_ = std::stoi(url.substr(url.rfind(':') + 1));
}

HttpReply BridgeProcess::post(const std::string& path, const std::string& body, std::optional<std::string> token) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(scaled(std::chrono::seconds(120)));
  Waiting waiting("the answer to POST " + path);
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
  // Null means a status other than 200; a 200 reply with malformed JSON gives a discarded value
  // instead.
  if (r.status != 200) return json(nullptr);
  return json::parse(r.body, nullptr, false);
}

std::unique_ptr<EventStream> BridgeProcess::events() {
  return std::make_unique<EventStream>("127.0.0.1", port_, token_);
}

std::optional<int> BridgeProcess::wait_exit(std::chrono::milliseconds timeout) {
  Waiting waiting("quillmere-bridge to exit");
  return child_->wait_exit(scaled(timeout));
}

void BridgeProcess::signal(int sig) { child_->signal(sig); }

std::string BridgeProcess::output() const { return read_file(home_ / "bridge.out"); }

}  // namespace qm::test
