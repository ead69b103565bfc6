// The engine on a quiet and on a busy machine: embedding and 32-token
// generation latency of llama-server started as the program starts it (its
// argument list and its filtered environment), against the same server with
// other thread settings, for the test model and for a model of a small real
// model's shape, in one run.
//
//   bench_engine_busy [--rounds N] [--only NAME,NAME...] [--build NAME=PATH]...
//
// Rounds alternate between quiet (nothing of ours runs beside the server)
// and busy (as many spinning threads as the machine has cores, started by
// this program). Within a round every configuration takes its turn, in an
// order rotated from round to round, so a change in the machine's own load
// hits all of them alike. A configuration that needs another llama-server
// build names it; without --build for that name it is left out.

#include "platform/http_client.h"
#include "platform/process.h"
#include "services/ai_engine.h"
#include "services/embeddings_service.h"
#include "support/log.h"

#include "support/engine_helpers.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

unsigned cores() { return qm::usable_cores(); }

// The environment the program hands on, filtered, as the engine start does.
std::vector<std::string> parent_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// As many threads as cores, spinning on arithmetic while `busy` is set: a
// compile or a video beside the application.
class BusyLoad {
 public:
  explicit BusyLoad(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(i); });
  }
  ~BusyLoad() {
    {
      std::lock_guard l(mutex_);
      quit_ = true;
      busy_ = false;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void set(bool on) {
    {
      std::lock_guard l(mutex_);
      busy_ = on;
    }
    cv_.notify_all();
  }
  size_t count() const { return threads_.size(); }

 private:
  void run(unsigned seed) {
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (;;) {
      {
        std::unique_lock l(mutex_);
        cv_.wait(l, [&] { return busy_ || quit_; });
        if (quit_) return;
      }
      for (int i = 0; i < 2'000'000; ++i) {  // about a millisecond, then look at the flag again
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
      }
      sink_.fetch_add(x & 1, std::memory_order_relaxed);
    }
  }
  std::mutex mutex_;  // guards busy_, quit_
  std::condition_variable cv_;
  bool busy_ = false;
  bool quit_ = false;
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

double load_average() {
  std::ifstream f("/proc/loadavg");
  double v = 0;
  f >> v;
  return v;
}

// The machine's load while a condition is measured: the 1-minute load
// average and the number of runnable tasks (from /proc/stat), sampled.
class LoadSampler {
 public:
  LoadSampler() : thread_([this] { run(); }) {}
  ~LoadSampler() {
    stop_ = true;
    thread_.join();
  }
  void tag(int condition) { tag_ = condition; }
  struct Summary {
    double loadavg_min = 1e9, loadavg_max = 0, running_mean = 0;
  };
  Summary summary(int condition) {
    std::lock_guard l(mutex_);
    Summary s;
    double sum = 0;
    size_t n = 0;
    for (const auto& [c, la, run] : samples_) {
      if (c != condition) continue;
      s.loadavg_min = std::min(s.loadavg_min, la);
      s.loadavg_max = std::max(s.loadavg_max, la);
      sum += run;
      ++n;
    }
    s.running_mean = n ? sum / static_cast<double>(n) : 0;
    if (!n) s.loadavg_min = 0;
    return s;
  }

 private:
  static double procs_running() {
    std::ifstream f("/proc/stat");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("procs_running ")) return std::atof(line.c_str() + 14);
    return 0;
  }
  void run() {
    while (!stop_) {
      int c = tag_;
      if (c >= 0) {
        std::lock_guard l(mutex_);
        samples_.emplace_back(c, load_average(), procs_running());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> tag_{-1};
  std::mutex mutex_;  // guards samples_
  std::vector<std::tuple<int, double, double>> samples_;
  std::thread thread_;
};

// One way of starting the server: the program's own, or the program's with
// its thread settings replaced by a candidate's.
struct Config {
  std::string name;
  std::string build;  // "" for the installed server, else the name given to --build
  bool as_program = false;  // the program's argument list and environment exactly
  std::vector<std::string> args;  // added to the arguments without the program's thread settings
  std::vector<std::string> env;   // added to the environment without the program's wait policy
};

std::vector<Config> configs(unsigned n) {
  const std::string all = std::to_string(n);
  const std::string half = std::to_string(std::max(1u, n / 2));
  const std::string two = std::to_string(std::min(2u, n));
  auto threads = [](const std::string& t, const std::string& tb) {
    return std::vector<std::string>{"--threads", t, "--threads-batch", tb};
  };
  const std::string passive = "OMP_WAIT_POLICY=passive";
  return {
      {"before", "", false, {}, {}},
      {"program", "", true, {}, {}},
      {"passive", "", false, {}, {passive}},
      {"spin100", "", false, {}, {"GOMP_SPINCOUNT=100"}},
      {"spin300", "", false, {}, {"GOMP_SPINCOUNT=300"}},
      {"spin1k", "", false, {}, {"GOMP_SPINCOUNT=1000"}},
      {"spin3k", "", false, {}, {"GOMP_SPINCOUNT=3000"}},
      {"spin10k", "", false, {}, {"GOMP_SPINCOUNT=10000"}},
      {"spin100k", "", false, {}, {"GOMP_SPINCOUNT=100000"}},
      {"t" + half, "", false, threads(half, half), {}},
      {"t" + half + "-passive", "", false, threads(half, half), {passive}},
      {"t" + half + "-tb" + all + "-passive", "", false, threads(half, all), {passive}},
      {"t" + half + "-spin300", "", false, threads(half, half), {"GOMP_SPINCOUNT=300"}},
      {"t" + half + "-spin1k", "", false, threads(half, half), {"GOMP_SPINCOUNT=1000"}},
      {"t" + half + "-spin3k", "", false, threads(half, half), {"GOMP_SPINCOUNT=3000"}},
      {"t" + half + "-tb" + all + "-spin1k", "", false, threads(half, all), {"GOMP_SPINCOUNT=1000"}},
      {"t" + half + "-spin10k", "", false, threads(half, half), {"GOMP_SPINCOUNT=10000"}},
      {"t" + two, "", false, threads(two, two), {}},
      {"t" + two + "-passive", "", false, threads(two, two), {passive}},
      {"noomp", "noomp", false, {}, {}},
      {"noomp-poll0", "noomp", false, {"--poll", "0"}, {}},
      {"noomp-t" + half + "-poll0", "noomp", false, {"--threads", half, "--threads-batch", half, "--poll", "0"}, {}},
  };
}

// A configuration named on the command line that the list above does not
// hold: "tN" for N threads ("tN-tbM" for M in batches), with "-passive" or
// "-spinK" (K spins, "10k" for 10,000) after it for the wait.
std::optional<Config> parsed_config(const std::string& name) {
  Config c{name, "", false, {}, {}};
  std::string rest = name;
  if (rest.size() > 1 && rest[0] == 't' && std::isdigit(static_cast<unsigned char>(rest[1]))) {
    size_t end = 1;
    while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
    std::string t = rest.substr(1, end - 1), tb = t;
    rest = rest.substr(end);
    if (rest.rfind("-tb", 0) == 0) {
      size_t e = 3;
      while (e < rest.size() && std::isdigit(static_cast<unsigned char>(rest[e]))) ++e;
      tb = rest.substr(3, e - 3);
      rest = rest.substr(e);
    }
    c.args = {"--threads", t, "--threads-batch", tb};
    if (!rest.empty() && rest[0] == '-') rest = rest.substr(1);
  }
  if (rest == "passive") {
    c.env = {"OMP_WAIT_POLICY=passive"};
  } else if (rest.rfind("spin", 0) == 0 && rest.size() > 4) {
    std::string k = rest.substr(4);
    long mult = 1;
    if (k.back() == 'k') mult = 1000, k.pop_back();
    if (k.empty() || !std::all_of(k.begin(), k.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }))
      return std::nullopt;
    c.env = {"GOMP_SPINCOUNT=" + std::to_string(std::stol(k) * mult)};
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  if (c.args.empty() && c.env.empty()) return std::nullopt;
  return c;
}


// `full` without the entries of `added` at its end (the program's thread
// settings); the bench stops when they are not there.
std::vector<std::string> without_suffix(std::vector<std::string> full, const std::vector<std::string>& added) {
  if (added.size() > full.size() || !std::equal(added.begin(), added.end(), full.end() - long(added.size()))) {
    std::fprintf(stderr, "the program's thread settings are not at the end of its list\n");
    std::exit(1);
  }
  full.resize(full.size() - added.size());
  return full;
}

struct Server {
  Config config;
  std::optional<qm::ChildProcess> child;
  std::string base_url;
  std::optional<qm::EmbeddingsService> embeddings;
  // samples[condition][kind]: condition 0 quiet, 1 busy; kind 0 embedding, 1 generation
  std::vector<double> samples[2][2];
};

bool wait_healthy(const qm::HttpClient& client, const std::string& base, qm::ChildProcess& child) {
  const auto deadline = Clock::now() + std::chrono::seconds(180);
  while (Clock::now() < deadline) {
    if (child.has_exited()) return false;
    auto r = client.get(base + "/health", std::chrono::milliseconds(2000));
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

const std::string kGenerationBody = json{{"model", "local"},
                                         {"messages",
                                          json::array({json{{"role", "system"}, {"content", "You are a helpful assistant."}},
                                                       json{{"role", "user"},
                                                            {"content", "Summarise the document in one sentence."}}})},
                                         {"max_tokens", 32},
                                         {"ignore_eos", true},
                                         {"temperature", 0}}
                                        .dump();

enum class Outcome { Done, TimedOut, Failed };

Outcome generate(const qm::HttpClient& client, const std::string& base) {
  auto r = client.post_json(base + "/v1/chat/completions", kGenerationBody);
  if (!r && r.error().kind == qm::HttpError::Kind::Timeout) return Outcome::TimedOut;
  if (!r || r->status != 200) return Outcome::Failed;
  try {
    return json::parse(r->body).at("usage").at("completion_tokens").get<int>() == 32 ? Outcome::Done
                                                                                     : Outcome::Failed;
  } catch (const json::exception&) {
    return Outcome::Failed;
  }
}

// The longest a request is waited for: the embeddings client's own time-out.
// A request cut there counts as taking that long (the server drops a request
// whose connection is closed), and a median that reaches it is shown as a bound.
constexpr double kCapMs = 30'000;

struct Options {
  int rounds = 6;
  std::vector<std::string> only;
  std::string models = "both";  // test, real or both
  std::string model_file;        // a model of its own in place of the real shape's
  bool quiet_only = false;
  std::vector<std::string> add_args;  // experiments: added to every configuration's arguments
  std::map<std::string, std::string> builds;
  int embeds = 20;                  // per configuration and round
  int generations = 5;              // per configuration and round
  double block_budget_ms = 4000;    // a block stops early once it has taken this long
};

void measure_model(const std::string& label, const fs::path& model, std::vector<Config> chosen, const Options& o,
                   BusyLoad& load, LoadSampler& sampler) {
  auto client = qm::HttpClient::create(std::chrono::milliseconds(static_cast<long>(kCapMs)));
  const unsigned n = cores();
  const std::vector<std::string> program_env =
      qm::engine_environment(parent_environment(), fs::temp_directory_path() / "qm-bench-engine-config");
  const std::vector<std::string> program_threads = qm::engine_thread_arguments(n);
  std::vector<Server> servers;
  for (const Config& c : chosen) {
    Server s{c, std::nullopt, "", std::nullopt, {}};
    uint16_t port = qm::test::free_port();
    std::vector<std::string> args = qm::engine_arguments(model, port, std::nullopt);
    std::vector<std::string> env = program_env;
    if (!c.as_program) {
      args = without_suffix(args, program_threads);
      env = without_suffix(env, {qm::ENGINE_WAIT_POLICY});
      args.insert(args.end(), c.args.begin(), c.args.end());
      env.insert(env.end(), c.env.begin(), c.env.end());
    }
    args.insert(args.end(), o.add_args.begin(), o.add_args.end());
    fs::path program = c.build.empty() ? fs::path(QM_LLAMA_SERVER) : fs::path(o.builds.at(c.build));
    auto child = qm::spawn_process(qm::SpawnRequest{program, args, env});
    if (!child) {
      std::fprintf(stderr, "%s: could not start %s\n", c.name.c_str(), program.c_str());
      std::exit(1);
    }
    s.child = std::move(*child);
    s.base_url = "http://127.0.0.1:" + std::to_string(port);
    servers.push_back(std::move(s));
  }
  for (Server& s : servers) {
    if (!wait_healthy(*client, s.base_url, *s.child)) {
      std::fprintf(stderr, "%s: the server did not become healthy\n", s.config.name.c_str());
      std::exit(1);
    }
    s.embeddings.emplace(*qm::EmbeddingsService::create(s.base_url));
    for (int i = 0; i < 2; ++i) {  // warm up: first allocations, the prompt cache
      if (!s.embeddings->embed("Acme Corporation") || generate(*client, s.base_url) == Outcome::Failed) {
        std::fprintf(stderr, "%s: a warm-up request failed\n", s.config.name.c_str());
        std::exit(1);
      }
    }
  }

  for (int round = 0; round < o.rounds * 2; ++round) {
    // Quiet and busy alternate, and which comes first alternates too.
    const int condition = o.quiet_only ? 0 : (round + round / 2) % 2;
    load.set(condition == 1);
    sampler.tag(condition);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t k = 0; k < servers.size(); ++k) {
      Server& s = servers[(k + static_cast<size_t>(round)) % servers.size()];
      // Let the previous server's threads stop spinning before this one is timed.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto block_start = Clock::now();
      for (int i = 0; i < o.embeds && ms_since(block_start) < o.block_budget_ms; ++i) {
        auto t = Clock::now();
        auto v = s.embeddings->embed("Acme Corporation");
        double ms = ms_since(t);
        if (!v && ms < kCapMs * 0.95) {
          std::fprintf(stderr, "%s: an embedding failed: %s\n", s.config.name.c_str(), v.error().display().c_str());
          std::exit(1);
        }
        s.samples[condition][0].push_back(v ? ms : kCapMs);
      }
      const size_t embeds = s.samples[condition][0].size();
      block_start = Clock::now();
      for (int i = 0; i < o.generations && ms_since(block_start) < o.block_budget_ms; ++i) {
        auto t = Clock::now();
        Outcome r = generate(*client, s.base_url);
        if (r == Outcome::Failed) {
          std::fprintf(stderr, "%s: a generation failed\n", s.config.name.c_str());
          std::exit(1);
        }
        s.samples[condition][1].push_back(r == Outcome::Done ? ms_since(t) : kCapMs);
      }
      std::fprintf(stderr, "    %-22s %s: embed %.2f ms (%zu), gen %.1f ms (%zu)\n", s.config.name.c_str(),
                   condition ? "busy " : "quiet", median(s.samples[condition][0]), embeds,
                   median(s.samples[condition][1]), s.samples[condition][1].size());
    }
    std::fprintf(stderr, "  %s round %d/%d (%s) done, load average %.1f\n", label.c_str(), round + 1, o.rounds * 2,
                 condition ? "busy" : "quiet", load_average());
  }
  load.set(false);
  sampler.tag(-1);

  const Server& before = servers.front();
  const double before_q[2] = {median(before.samples[0][0]), median(before.samples[0][1])};
  std::printf("\n%s\n", label.c_str());
  std::printf("%-22s %11s %11s %7s %11s %11s %7s %9s %9s %9s\n", "configuration", "embed quiet", "embed busy", "busy/q",
              "gen quiet", "gen busy", "busy/q", "embed q/b", "gen q/b", "samples");
  for (const Server& s : servers) {
    double eq = median(s.samples[0][0]), eb = median(s.samples[1][0]);
    double gq = median(s.samples[0][1]), gb = median(s.samples[1][1]);
    auto ms = [](double v, int decimals) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%.*f ms", v >= kCapMs ? ">" : "", decimals, v);
      return std::string(b);
    };
    std::printf("%-22s %11s %11s %6.1fx %11s %11s %6.1fx %8.3gx %8.3gx %3zu/%zu/%zu/%zu\n", s.config.name.c_str(),
                ms(eq, 2).c_str(), ms(eb, 2).c_str(), eb / eq, ms(gq, 1).c_str(), ms(gb, 1).c_str(), gb / gq,
                eq / before_q[0], gq / before_q[1], s.samples[0][0].size(), s.samples[1][0].size(),
                s.samples[0][1].size(), s.samples[1][1].size());
  }
  std::fflush(stdout);
  for (Server& s : servers) s.child->kill_and_reap();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--rounds") o.rounds = std::atoi(next().c_str());
    else if (a == "--models") o.models = next();
    else if (a == "--model-file") o.model_file = next();
    else if (a == "--quiet-only") o.quiet_only = true;
    else if (a == "--add-arg") o.add_args.push_back(next());
    else if (a == "--embeds") o.embeds = std::atoi(next().c_str());
    else if (a == "--generations") o.generations = std::atoi(next().c_str());
    else if (a == "--only") {
      std::stringstream ss(next());
      for (std::string name; std::getline(ss, name, ',');) o.only.push_back(name);
    } else if (a == "--build") {
      std::string v = next();
      auto eq = v.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "--build takes NAME=PATH\n");
        return 2;
      }
      o.builds[v.substr(0, eq)] = v.substr(eq + 1);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  qm::log::install(qm::log::Filter{{{"", qm::log::Level::Warn}}}, false);
  const unsigned n = cores();
  std::vector<Config> chosen;
  for (const Config& c : configs(n)) {
    bool wanted = o.only.empty() || c.name == "before" ||
                  std::find(o.only.begin(), o.only.end(), c.name) != o.only.end();
    if (!wanted) continue;
    if (!c.build.empty() && !o.builds.contains(c.build)) {
      std::fprintf(stderr, "%s left out: no --build %s=PATH\n", c.name.c_str(), c.build.c_str());
      continue;
    }
    chosen.push_back(c);
  }
  for (const std::string& name : o.only) {
    if (std::any_of(chosen.begin(), chosen.end(), [&](const Config& c) { return c.name == name; })) continue;
    if (auto c = parsed_config(name)) chosen.push_back(*c);
    else std::fprintf(stderr, "%s: no such configuration\n", name.c_str());
  }
  std::string added;
  for (const auto& a : qm::engine_thread_arguments(n)) added += " " + a;
  added += std::string(" ") + qm::ENGINE_WAIT_POLICY;
  std::printf("cores: %u; busy threads in busy rounds: %u; rounds: %d quiet + %d busy\n", n, n, o.rounds, o.rounds);
  std::printf("the program's thread settings:%s\n", added.empty() ? " none" : added.c_str());
  std::printf("per configuration and round: up to %d embeddings and %d generations of 32 tokens (%.0f s a block)\n",
              o.embeds, o.generations, o.block_budget_ms / 1000);
  std::printf("medians in milliseconds; q/b = quiet against before's quiet; samples: embed quiet/busy, gen "
              "quiet/busy;\na request is cut at %.0f s and counts as that long ('>' when the median reaches it)\n",
              kCapMs / 1000);
  std::fflush(stdout);

  BusyLoad load(n);
  auto run = [&](const char* label, const char* model) {
    LoadSampler sampler;
    measure_model(label, model, chosen, o, load, sampler);
    auto quiet = sampler.summary(0), busy = sampler.summary(1);
    std::printf("load: quiet rounds loadavg %.1f-%.1f, runnable %.1f; busy rounds loadavg %.1f-%.1f, runnable %.1f\n",
                quiet.loadavg_min, quiet.loadavg_max, quiet.running_mean, busy.loadavg_min, busy.loadavg_max,
                busy.running_mean);
    std::fflush(stdout);
  };
  if (o.models != "real") run("test model (tiny-random: 1 block, width 32, F32)", QM_TEST_MODEL);
  if (o.models != "test") {
    if (o.model_file.empty()) run("small real shape (12 blocks, width 512, ff 2048, 8 heads, Q8_0)", QM_REAL_SHAPE_MODEL);
    else run(("model " + o.model_file).c_str(), o.model_file.c_str());
  }
  return 0;
}
