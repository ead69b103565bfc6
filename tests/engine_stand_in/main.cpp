// Started in place of llama-server for what the real server cannot be made to
// do. It takes the server's arguments; the file given with -m is its script, a
// JSON object:
//   "record":  path   write {"args": [...], "env": [...]} there before serving
//   "exit_code": n    exit at once with status n
//   "ignore_sigterm": true
//   "health": "ok" | "loading" (503 "Loading model") | "status_loading"
//             (200 {"status":"loading"}) | "not_json" (200 text) | "silent"
//             (accepts connections, never answers)
//   "chat_reply": text  every chat completion answers this text...
//   "chat_delay_ms": n  ...after holding the request n milliseconds
//   "props": value      GET /props answers this JSON value
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string model;
  int port = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-m") model = args[i + 1];
    if (args[i] == "--port") port = std::stoi(args[i + 1]);
  }
  nlohmann::json script = nlohmann::json::object();
  {
    std::ifstream in(model);
    if (in) script = nlohmann::json::parse(in, nullptr, false);
    if (!script.is_object()) script = nlohmann::json::object();
  }
  if (script.contains("record")) {
    nlohmann::json rec = {{"args", args}, {"env", nlohmann::json::array()}};
    for (char** e = environ; *e; ++e) rec["env"].push_back(*e);
    std::string path = script["record"].get<std::string>();
    std::ofstream(path + ".part") << rec.dump();
    std::rename((path + ".part").c_str(), path.c_str());
  }
  if (script.contains("exit_code")) return script["exit_code"].get<int>();
  if (script.value("ignore_sigterm", false)) std::signal(SIGTERM, SIG_IGN);

  std::string health = script.value("health", "ok");
  if (health == "silent") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) return 1;
    while (true) pause();
  }

  httplib::Server server;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (health == "loading") {
      res.status = 503;
      res.set_content(R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})",
                      "application/json");
    } else if (health == "status_loading") {
      res.set_content(R"({"status":"loading"})", "application/json");
    } else if (health == "not_json") {
      res.set_content("ready", "text/plain");
    } else {
      res.set_content(R"({"status":"ok"})", "application/json");
    }
  });
  if (script.contains("props")) {
    const std::string props = script["props"].dump();
    server.Get("/props", [props](const httplib::Request&, httplib::Response& res) {
      res.set_content(props, "application/json");
    });
  }
  if (script.contains("chat_reply")) {
    const std::string reply = script["chat_reply"].get<std::string>();
    const int delay = script.value("chat_delay_ms", 0);
    server.Post("/v1/chat/completions", [reply, delay](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      nlohmann::json body = {
          {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", reply}}}, {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
      res.set_content(body.dump(), "application/json");
    });
  }
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
