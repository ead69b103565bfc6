// What our chat-completion client and embeddings service add per request,
// against the same requests sent to the same llama-server with plain libcurl
// (no JSON building or reading) and with the curl program, in one run.
//
//   bench_engine_overhead [requests]   (default 50)
//
// Requests alternate between the clients so that a change in the machine's
// load affects all of them alike; medians are reported. Besides the wall time
// the CPU time of the calling thread is measured: on a busy machine the
// server's own time swamps the wall figures, while the client's CPU time is
// exactly the work a client adds (building, sending, reading the reply).

#include "services/ai_engine.h"
#include "services/embeddings_service.h"
#include "support/log.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and thread CPU milliseconds of one call.
struct Sample {
  double wall;
  double cpu;
};
template <class F>
Sample measure(F&& f) {
  double c = thread_cpu_ms();
  auto t = Clock::now();
  if (!f()) {
    std::fprintf(stderr, "request failed\n");
    std::exit(1);
  }
  return {ms_since(t), thread_cpu_ms() - c};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

size_t sink(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, ' ');
  return size * n;
}

// One POST with a kept-alive handle: the floor any client pays.
bool raw_post(CURL* c, const std::string& url, const std::string& body) {
  std::string out;
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  bool ok = curl_easy_perform(c) == CURLE_OK;
  curl_slist_free_all(h);
  return ok && !out.empty();
}

bool curl_program(const std::string& url, const std::string& body) {
  std::string cmd = "curl -s -o /dev/null --noproxy '*' -H 'Content-Type: application/json' -d '" + body + "' " + url;
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 50;
  qm::log::install(qm::log::Filter{{{"", qm::log::Level::Warn}}}, false);
  uint16_t port = free_port();
  auto engine = qm::AiEngine::create(QM_LLAMA_SERVER, QM_SCRIPTED_MODEL, std::nullopt, port);
  if (!engine || !engine->start()) {
    std::fprintf(stderr, "could not start %s with %s\n", QM_LLAMA_SERVER, QM_SCRIPTED_MODEL);
    return 1;
  }
  auto service = qm::EmbeddingsService::create(engine->base_url());
  const std::string system_prompt = "You are a helpful assistant.";
  const std::string user_prompt = "Summarise the document in one sentence.";
  const std::string chat_url = engine->base_url() + "/v1/chat/completions";
  const std::string embed_url = engine->base_url() + "/v1/embeddings";
  const std::string chat_body = qm::chat_completion_body(system_prompt, user_prompt);
  const std::string embed_body = qm::embedding_body("Acme Corporation");
  CURL* raw = curl_easy_init();

  // Warm up the server's prompt cache and our connections.
  for (int i = 0; i < 3; ++i) {
    (void)engine->chat_completion(system_prompt, user_prompt);
    (void)service->embed("Acme Corporation");
    raw_post(raw, chat_url, chat_body);
    raw_post(raw, embed_url, embed_body);
  }

  struct Series {
    std::vector<double> wall, cpu;
    void add(Sample x) {
      wall.push_back(x.wall);
      cpu.push_back(x.cpu);
    }
  };
  Series ours_chat, raw_chat, cli_chat, ours_embed, raw_embed, cli_embed;
  std::vector<double> diff_chat, diff_embed;
  // Chat requests first, then embeddings: the server keeps the last prompt
  // of a slot, so mixing the two kinds would charge a prompt evaluation to
  // whichever client follows a change of kind. Within a block the clients
  // take turns going first.
  auto block = [&](const std::vector<std::function<Sample()>>& clients, std::vector<Series*> out,
                   std::vector<double>& diff) {
    for (int i = 0; i < n; ++i) {
      for (size_t k = 0; k < clients.size(); ++k) {
        size_t who = (k + static_cast<size_t>(i)) % clients.size();
        out[who]->add(clients[who]());
      }
      diff.push_back(out[0]->wall.back() - out[1]->wall.back());
    }
  };
  block({[&] { return measure([&] { return engine->chat_completion(system_prompt, user_prompt).has_value(); }); },
         [&] { return measure([&] { return raw_post(raw, chat_url, chat_body); }); },
         [&] { return measure([&] { return curl_program(chat_url, chat_body); }); }},
        {&ours_chat, &raw_chat, &cli_chat}, diff_chat);
  block({[&] { return measure([&] { return service->embed("Acme Corporation").has_value(); }); },
         [&] { return measure([&] { return raw_post(raw, embed_url, embed_body); }); },
         [&] { return measure([&] { return curl_program(embed_url, embed_body); }); }},
        {&ours_embed, &raw_embed, &cli_embed}, diff_embed);
  curl_easy_cleanup(raw);
  engine->stop();

  std::printf("requests per client: %d; medians in milliseconds per request\n", n);
  std::printf("%-16s %10s %12s %14s %13s %13s %13s\n", "request", "ours wall", "libcurl wall", "curl prog wall",
              "ours-raw wall", "ours cpu", "libcurl cpu");
  auto row = [](const char* name, const Series& o, const Series& r, const Series& c, const std::vector<double>& d) {
    std::printf("%-16s %10.2f %12.2f %14.2f %13.2f %13.3f %13.3f\n", name, median(o.wall), median(r.wall),
                median(c.wall), median(d), median(o.cpu), median(r.cpu));
  };
  row("chat completion", ours_chat, raw_chat, cli_chat, diff_chat);
  row("embedding", ours_embed, raw_embed, cli_embed, diff_embed);
  return 0;
}
