// What an analysis run adds beyond the inference server's own time: a whole
// run on a 30 KB text (one analysis request, three chunk requests, then the
// entity pass) with the pauses at zero, against the same four request bodies
// sent with the curl program to the same llama-server in the same run.
//
//   bench_insights_overhead [runs]   (default 5)
//
// Runs alternate with the curl series so that a change in the machine's load
// touches both alike; medians are reported.

#include "app/config.h"
#include "db/database.h"
#include "services/ai_engine.h"
#include "services/embeddings_service.h"
#include "services/insights_pipeline.h"
#include "support/log.h"
#include "support/rwlock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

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

// Sentences of common words: about 30 KB, so three chunks.
std::string document_text() {
  const char* sentence = "The quarterly report shows that the sales team will grow next year and plans to hire. ";
  std::string out;
  while (out.size() < 30'000) out += sentence;
  out.resize(30'000);
  return out;
}

bool curl_program(const std::string& url, const std::filesystem::path& body) {
  std::string cmd = "curl -s -o /dev/null --noproxy '*' -H 'Content-Type: application/json' --data-binary @" +
                    body.string() + " " + url;
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  qm::log::install(qm::log::Filter{{{"", qm::log::Level::Error}}}, false);
  auto dir = std::filesystem::temp_directory_path() / ("qm-bench-insights-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  uint16_t port = free_port();
  auto created = qm::AiEngine::create(QM_LLAMA_SERVER, QM_SCRIPTED_MODEL, std::nullopt, port);
  if (!created || !created->start()) {
    std::fprintf(stderr, "could not start %s with %s\n", QM_LLAMA_SERVER, QM_SCRIPTED_MODEL);
    return 1;
  }
  qm::RwLock<qm::AiEngine> engine(std::move(*created));
  const std::string base = engine.read()->base_url();
  auto embeddings = qm::EmbeddingsService::create(base);

  auto db = qm::db::open_database(dir / "bench.db", qm::DEFAULT_DATABASE_PASSPHRASE);
  if (!db) {
    std::fprintf(stderr, "could not open the database: %s\n", db.error().display().c_str());
    return 1;
  }
  auto guard = (*db)->lock();
  if (!guard) return 1;
  qm::db::Connection* conn = &**guard;
  const std::string text = document_text();
  (void)conn->execute(
      "INSERT INTO documents (id, filename, file_path, file_type, file_size, status, created_at, updated_at) "
      "VALUES ('doc', 'a.pdf', 'a.pdf', 'application/pdf', 1, 'ready', '2026-01-01T00:00:00+00:00', "
      "'2026-01-01T00:00:00+00:00')");

  // The run's four request bodies, written once for curl.
  std::vector<std::filesystem::path> bodies;
  auto write_body = [&](const std::string& system, const std::string& user) {
    auto p = dir / ("body-" + std::to_string(bodies.size()) + ".json");
    std::ofstream(p, std::ios::binary) << qm::chat_completion_body(system, user);
    bodies.push_back(p);
  };
  write_body(std::string(qm::SUMMARY_SYSTEM_PROMPT),
             qm::fill_prompt(qm::SUMMARY_PROMPT, std::string_view(text).substr(0, qm::SUMMARY_TEXT_LIMIT)));
  for (const auto& c : qm::split_into_chunks(text))
    write_body(std::string(qm::NER_SYSTEM_PROMPT),
               qm::fill_prompt(qm::NER_PROMPT, std::string_view(text).substr(c.start, c.end - c.start)));

  qm::InsightsTimings zero;
  zero.pause_after_summary = zero.pause_between_chunks = std::chrono::milliseconds(0);
  auto run = [&] {
    auto t = Clock::now();
    auto r = qm::run_insights_pipeline(*conn, "doc", text, engine, *embeddings, {}, zero);
    if (!r) {
      std::fprintf(stderr, "run failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    return ms_since(t);
  };
  auto curl_series = [&] {
    auto t = Clock::now();
    for (const auto& b : bodies)
      if (!curl_program(base + "/v1/chat/completions", b)) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
      }
    return ms_since(t);
  };

  run();  // warm-up: the server's prompt cache and our connection
  curl_series();
  std::vector<double> ours, peer, added;
  for (int i = 0; i < runs; ++i) {
    double a = 0, p = 0;
    if (i % 2 == 0) {
      a = run();
      p = curl_series();
    } else {
      p = curl_series();
      a = run();
    }
    ours.push_back(a);
    peer.push_back(p);
    added.push_back((a - p) / static_cast<double>(bodies.size()));
  }
  engine.write()->stop();
  std::filesystem::remove_all(dir);

  std::printf("runs: %d; %zu chat requests per run; medians in milliseconds\n", runs, bodies.size());
  std::printf("%-14s %-14s %-22s\n", "run (ours)", "curl (4 req)", "added per request");
  std::printf("%-14.1f %-14.1f %-22.2f\n", median(ours), median(peer), median(added));
  return 0;
}
