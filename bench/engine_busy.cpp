// The engine on a quiet and on a busy machine, with models of a real size:
// generation, a long prompt, a short embedding and a batch of 16 entity
// texts, for llama-server started as the program starts it against the same
// server with other thread settings, in one run.
//
//   bench_engine_busy --model-file GGUF [--model-file GGUF]... [--rounds N] [--only NAME,...]
//                     [--group N] [--warm-busy SECONDS] [--cap SECONDS] [--quiet-only]
//                     [--workloads [analysis,chat,resolve300]]
//                     [--busy N]
//
// --workloads times what a user waits for instead: an analysis's model call
// (a 2,000-token prompt, 400 tokens of reply), a chat answer (3,000 in, 200
// out) and the resolution of 300 new names (resolve_document_entities on a
// fresh encrypted library, the server answering its embeddings), in seconds.
// The configuration "before" is the program's setting until now: a token on
// one thread per eight CPUs, batches on all, passive waits.
//
// Run it under taskset to give it a number of CPUs: the servers and the busy
// threads inherit the mask. Rounds alternate between quiet (nothing of ours
// runs beside the server) and busy (as many spinning threads as the process
// has CPUs, started by this program); busy figures are taken once that load
// has lasted --warm-busy seconds (30). Configurations are started a group at
// a time (the servers of a group stay loaded through its rounds), and within
// a round every configuration takes its turn, in an order rotated from round
// to round.

#include "app/engine_tuning.h"
#include "db/database.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "services/ai_engine.h"
#include "services/embeddings_service.h"
#include "services/entity_resolution.h"
#include "support/log.h"

#include "support/engine_helpers.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> parent_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// ---- The model file ------------------------------------------------------------

// What the header of a GGUF file tells about the work of a token: the bytes
// of weights read for it (every tensor but the token embeddings, of which one
// row is read), the whole weights and the size of the 8,192-token cache.
struct ModelShape {
  double weight_bytes = 0;
  double bytes_per_token = 0;
  double kv_cache_bytes = 0;
  uint64_t parameters = 0;
  std::string types;  // tensor types and their counts
};

double type_bytes_per_value(uint32_t t) {
  switch (t) {
    case 0: return 4;                // F32
    case 1: return 2;                // F16
    case 2: return 18.0 / 32;        // Q4_0
    case 3: return 20.0 / 32;        // Q4_1
    case 6: return 22.0 / 32;        // Q5_0
    case 7: return 24.0 / 32;        // Q5_1
    case 8: return 34.0 / 32;        // Q8_0
    case 10: return 84.0 / 256;      // Q2_K
    case 11: return 110.0 / 256;     // Q3_K
    case 12: return 144.0 / 256;     // Q4_K
    case 13: return 176.0 / 256;     // Q5_K
    case 14: return 210.0 / 256;     // Q6_K
    case 30: return 2;               // BF16
    default: return -1;
  }
}

const char* type_name(uint32_t t) {
  switch (t) {
    case 0: return "F32"; case 1: return "F16"; case 2: return "Q4_0"; case 3: return "Q4_1";
    case 6: return "Q5_0"; case 7: return "Q5_1"; case 8: return "Q8_0"; case 10: return "Q2_K";
    case 11: return "Q3_K"; case 12: return "Q4_K"; case 13: return "Q5_K"; case 14: return "Q6_K";
    case 30: return "BF16"; default: return "?";
  }
}

std::optional<ModelShape> read_model_shape(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  auto get = [&](auto& v) { in.read(reinterpret_cast<char*>(&v), sizeof v); };
  uint32_t magic = 0, version = 0;
  uint64_t tensors = 0, kvs = 0;
  get(magic), get(version), get(tensors), get(kvs);
  if (!in || magic != 0x46554747) return std::nullopt;
  auto read_string = [&] {
    uint64_t n = 0;
    get(n);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s;
  };
  const size_t scalar[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
  std::map<std::string, uint64_t> numbers;
  std::function<void(uint32_t, const std::string&)> skip = [&](uint32_t type, const std::string& key) {
    if (type == 8) {
      read_string();
    } else if (type == 9) {
      uint32_t et = 0;
      uint64_t n = 0;
      get(et), get(n);
      for (uint64_t i = 0; i < n && in; ++i) skip(et, "");
    } else if (type < 13) {
      uint64_t v = 0;
      in.read(reinterpret_cast<char*>(&v), static_cast<std::streamsize>(scalar[type]));
      if (!key.empty()) numbers[key] = v;
    } else {
      in.setstate(std::ios::failbit);
    }
  };
  for (uint64_t i = 0; i < kvs && in; ++i) {
    std::string key = read_string();
    uint32_t type = 0;
    get(type);
    skip(type, key);
  }
  ModelShape shape;
  std::map<std::string, int> counts;
  for (uint64_t i = 0; i < tensors && in; ++i) {
    std::string name = read_string();
    uint32_t dims = 0;
    get(dims);
    uint64_t n = 1, first = 1;
    for (uint32_t d = 0; d < dims; ++d) {
      uint64_t v = 0;
      get(v);
      if (d == 0) first = v;
      n *= v;
    }
    uint32_t type = 0;
    uint64_t offset = 0;
    get(type), get(offset);
    double per = type_bytes_per_value(type);
    if (per < 0) return std::nullopt;
    double bytes = per * static_cast<double>(n);
    shape.weight_bytes += bytes;
    shape.parameters += n;
    shape.bytes_per_token += name == "token_embd.weight" ? per * static_cast<double>(first) : bytes;
    ++counts[type_name(type)];
  }
  if (!in) return std::nullopt;
  for (const auto& [t, c] : counts) shape.types += (shape.types.empty() ? "" : ", ") + std::to_string(c) + " " + t;
  uint64_t layers = numbers["llama.block_count"], embd = numbers["llama.embedding_length"];
  uint64_t heads = numbers["llama.attention.head_count"], kv = numbers["llama.attention.head_count_kv"];
  if (layers && embd && heads) shape.kv_cache_bytes = 2.0 * 2 * 8192 * double(layers) * double(embd / heads * (kv ? kv : heads));
  return shape;
}

// ---- The machine ----------------------------------------------------------------

// Read bandwidth of this process's CPUs: every one of them sums its share of
// a buffer far larger than the caches, the best of a few passes.
double memory_read_gbps(unsigned threads) {
  const size_t bytes = size_t(2) << 30;
  const size_t n = bytes / sizeof(uint64_t);
  auto* data = static_cast<uint64_t*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (data == MAP_FAILED) return 0;
  std::vector<std::thread> fill;
  for (unsigned t = 0; t < threads; ++t)
    fill.emplace_back([&, t] {
      for (size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) data[i] = i;
    });
  for (auto& th : fill) th.join();
  double best = 0;
  std::atomic<uint64_t> sink{0};
  for (int pass = 0; pass < 5; ++pass) {
    std::vector<std::thread> readers;
    auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t)
      readers.emplace_back([&, t] {
        uint64_t a = 0, b = 0, c = 0, d = 0;
        size_t lo = n * t / threads, hi = n * (t + 1) / threads;
        for (size_t i = lo; i + 4 <= hi; i += 4) a += data[i], b += data[i + 1], c += data[i + 2], d += data[i + 3];
        sink += a + b + c + d;
      });
    for (auto& th : readers) th.join();
    best = std::max(best, double(bytes) / seconds_since(start) / 1e9);
  }
  ::munmap(data, bytes);
  return best;
}

// As many spinning processes as CPUs while it is on: a compile or a video
// beside the application. They are grandchildren of this process, as another
// program's processes would be: the program's own load reading takes this
// process and its children for its own and would not see them otherwise.
class BusyLoad {
 public:
  explicit BusyLoad(unsigned n) : n_(n) {}
  ~BusyLoad() { set(false); }
  void set(bool on) {
    if (on == (keeper_ > 0)) return;
    if (!on) {
      ::kill(-keeper_, SIGKILL);
      ::waitpid(keeper_, nullptr, 0);
      keeper_ = -1;
      return;
    }
    since_ = Clock::now();
    pid_t keeper = ::fork();
    if (keeper == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (unsigned i = 0; i < n_; ++i) {
        if (::fork() == 0) {
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          volatile uint64_t x = 0x9E3779B97F4A7C15ull ^ i;
          for (;;) {
            x = x ^ (x << 13);
            x = x ^ (x >> 7);
            x = x ^ (x << 17);
          }
        }
      }
      for (;;) ::pause();
    }
    ::setpgid(keeper, keeper);
    keeper_ = keeper;
  }
  // Waits until the load has been on, or off, for `seconds`.
  void settle(double seconds) const {
    double left = seconds - seconds_since(since_);
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
  }
  void mark_off() { since_ = Clock::now(); }

 private:
  unsigned n_;
  pid_t keeper_ = -1;
  Clock::time_point since_ = Clock::now();
};

// ---- Configurations ------------------------------------------------------------

// One way of starting the server: the program's own (which follows the
// machine's load), or the program's argument list with its thread settings
// replaced by a fixed candidate's.
struct Config {
  std::string name;
  bool as_program = false;
  std::vector<std::string> args;  // added after the arguments without the program's thread settings
  std::vector<std::string> env;   // added to the environment without the program's wait policy
};

// "tN" for N threads (tokens and batches; "tN-tbM" for M in batches), with
// "-passive" or "-spinK" (K rounds, "10k" for 10,000) for the wait and
// "+norepack" for the server's --no-repack; "default" is the server's own.
std::optional<Config> parsed_config(const std::string& name) {
  Config c{name, false, {}, {}};
  std::string rest = name;
  if (auto plus = rest.find("+norepack"); plus != std::string::npos && plus + 9 == rest.size()) {
    c.args = {"--no-repack"};
    rest.resize(plus);
  }
  if (rest == "default") return c;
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
    c.args.insert(c.args.end(), {"--threads", t, "--threads-batch", tb});
    if (!rest.empty() && rest[0] == '-') rest = rest.substr(1);
  } else {
    return std::nullopt;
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
  return c;
}

// The program, the server's default, and thread counts 1, 2, half and all by
// wait: sleeping at once, or spinning 1,000, 10,000 or 100,000 rounds first.
std::vector<Config> grid(unsigned n) {
  std::vector<Config> out = {{"program", true, {}, {}}, *parsed_config("default")};
  std::vector<unsigned> counts;
  for (unsigned t : {1u, 2u, std::max(1u, n / 2), n})
    if (t <= n && std::find(counts.begin(), counts.end(), t) == counts.end()) counts.push_back(t);
  for (unsigned t : counts)
    for (const char* wait : {"passive", "spin1k", "spin10k", "spin100k"})
      out.push_back(*parsed_config("t" + std::to_string(t) + "-" + wait));
  return out;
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

// ---- Requests -------------------------------------------------------------------

struct Options {
  std::vector<std::string> model_files;
  int rounds = 1;
  std::vector<std::string> only;
  size_t group = 0;  // servers loaded at once; 0: as many as the memory holds
  double warm_busy_s = 30;
  double cap_s = 90;
  bool quiet_only = false;
  int gen_tokens = 32;
  bool workloads = false;
  std::vector<std::string> workload_names;  // those --workloads named; all when none
  unsigned busy = 0;  // spinning processes in busy rounds; 0: one per CPU
};

// Words of ordinary prose, so that the test vocabulary makes about a token of
// each; a text of them with a number in front that differs from call to call,
// so that no earlier prompt is reused from the server's cache.
std::string prose(size_t words, uint64_t seed) {
  static const char* kWords[] = {"the", "company", "agreed", "to", "deliver", "the", "equipment", "before", "the",
                                 "end", "of", "March", "and", "the", "board", "approved", "a", "budget", "for",
                                 "the", "new", "office", "in", "Berlin", "while", "the", "auditors", "asked",
                                 "for", "more", "detail", "on", "the", "lease"};
  std::mt19937_64 rng(seed);
  std::string s = std::to_string(seed) + ".";
  for (size_t i = 0; i < words; ++i) s += std::string(" ") + kWords[rng() % std::size(kWords)];
  return s;
}

std::string chat_body(const std::string& user, int max_tokens, bool ignore_eos) {
  return json{{"model", "local"},
              {"messages", json::array({json{{"role", "system"}, {"content", "You are a helpful assistant."}},
                                        json{{"role", "user"}, {"content", user}}})},
              {"max_tokens", max_tokens},
              {"ignore_eos", ignore_eos},
              {"cache_prompt", false},
              {"temperature", 0}}
      .dump();
}

// One measurement: a value (tokens a second or milliseconds), or a bound when
// the request was cut at the cap.
struct Sample {
  double value = 0;
  bool bound = false;
};

enum class Kind { Generation, Prompt, Embedding, Batch, Analysis, Chat, Resolution };
constexpr int kKindCount = 7;
const char* kind_name(Kind k);
std::vector<Kind> kinds_of(const Options& o) {
  if (o.workloads) {
    std::vector<Kind> out;
    for (Kind k : {Kind::Analysis, Kind::Chat, Kind::Resolution})
      if (o.workload_names.empty() || std::find(o.workload_names.begin(), o.workload_names.end(),
                                                kind_name(k)) != o.workload_names.end())
        out.push_back(k);
    return out;
  }
  return {Kind::Generation, Kind::Prompt, Kind::Embedding, Kind::Batch};
}
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Generation: return "gen";
    case Kind::Prompt: return "prompt";
    case Kind::Embedding: return "embed";
    case Kind::Batch: return "batch16";
    case Kind::Analysis: return "analysis";
    case Kind::Chat: return "chat";
    case Kind::Resolution: return "resolve300";
  }
  return "";
}
bool higher_is_better(Kind k) { return k == Kind::Generation || k == Kind::Prompt; }

// The program's engine: the record as the program starts it, and the
// program's tuning of it, on a thread of its own while it runs.
struct ProgramEngine {
  qm::RwLock<qm::AiEngine> engine;
  std::atomic<bool> stop{false};
  std::thread tuner;

  explicit ProgramEngine(qm::AiEngine e) : engine(std::move(e)) {}
  ~ProgramEngine() {
    stop = true;
    if (tuner.joinable()) tuner.join();
    engine.write()->stop();
  }
  void tune() {
    tuner = std::thread([this] {
      qm::TuningClock clock;
      clock.sleep = [this](std::chrono::milliseconds d) {
        for (auto end = Clock::now() + d; Clock::now() < end && !stop;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !stop.load();
      };
      qm::LoadWatch watch(clock);
      while (watch.next())
        if (auto load = watch.settled()) qm::retune_engine(engine, *load);
    });
  }
  // How long a switch of setting keeps the engine away, its model in the
  // page cache: to the other setting and back, the tuning stopped meanwhile.
  void time_restarts() {
    stop = true;
    if (tuner.joinable()) tuner.join();
    auto e = engine.write();
    const qm::MachineLoad from = e->threads->load;
    for (qm::MachineLoad to : {from == qm::MachineLoad::Quiet ? qm::MachineLoad::Busy : qm::MachineLoad::Quiet, from}) {
      auto t = Clock::now();
      auto r = e->restart_for(to);
      std::printf("the program's engine restarted for a %s machine in %.1f s%s\n", std::string(qm::machine_load_name(to)).c_str(),
                  seconds_since(t), r ? "" : " (and failed)");
    }
    std::fflush(stdout);
  }
};

std::string describe(const qm::EngineThreads& t) {
  return "--threads " + std::to_string(t.threads) + " --threads-batch " + std::to_string(t.threads_batch) + " " + t.wait;
}

struct Server {
  Config config;
  std::optional<qm::ChildProcess> child;
  std::unique_ptr<ProgramEngine> program;
  std::string base_url;
  std::string setting;  // the thread arguments and wait it runs with
  std::string settings_seen[2];  // the program's, as each condition found it
  // samples[condition][kind]: condition 0 quiet, 1 busy
  std::vector<Sample> samples[2][kKindCount];
  int prompt_tokens = 0;
};

bool wait_healthy(const qm::HttpClient& client, const std::string& base, qm::ChildProcess& child) {
  const auto deadline = Clock::now() + std::chrono::seconds(600);
  while (Clock::now() < deadline) {
    if (child.has_exited()) return false;
    auto r = client.get(base + "/health", std::chrono::milliseconds(2000));
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Distinct names with first words of their own, so every name runs every
// step and ends as a new entity with its vector.
void resolution_names(size_t count, std::vector<std::string>& people, std::vector<std::string>& orgs) {
  std::mt19937 rng(42);
  auto word = [&](size_t len) {
    std::string w(1, static_cast<char>('A' + rng() % 26));
    for (size_t i = 1; i < len; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
    return w;
  };
  std::unordered_set<std::string> first_words;
  while (people.size() + orgs.size() < count) {
    std::string first = word(8);
    if (!first_words.insert(first).second) continue;
    if (people.size() < count / 2) people.push_back(first + " " + word(7));
    else orgs.push_back(first + " " + word(6) + " Ltd");
  }
}

class Bench {
 public:
  Bench(const Options& o, unsigned cores)
      : o_(o), cores_(cores), client_(*qm::HttpClient::create(std::chrono::milliseconds(long(o.cap_s * 1000)))) {
    for (int i = 0; i < 16; ++i)
      batch_texts_.push_back((i % 2 ? "organization: " : "person: ") + std::string(i % 2 ? "Northwind Trading " : "Maria Jensen ") +
                             std::to_string(i) + " in context: " + prose(90, 1000 + uint64_t(i)).substr(0, 500));
    resolution_names(300, people_, orgs_);
    context_ = prose(2'000, 7).substr(0, 12'000);
  }

  // Starts the server of `s` with the model; false when it does not come up.
  bool start(Server& s, const fs::path& model) {
    uint16_t port = qm::test::free_port();
    s.base_url = "http://127.0.0.1:" + std::to_string(port);
    if (s.config.as_program) {
      auto e = qm::AiEngine::create(QM_LLAMA_SERVER, model, std::nullopt, port);
      if (!e) return false;
      e->timings.start_deadline = std::chrono::minutes(10);
      s.program = std::make_unique<ProgramEngine>(std::move(*e));
      if (!s.program->engine.write()->start()) return false;
      s.setting = describe(*s.program->engine.read()->threads);
      s.program->tune();
    } else {
      const qm::EngineThreads any = qm::engine_threads(cores_, qm::MachineLoad::Quiet);
      std::vector<std::string> args = without_suffix(qm::engine_arguments(model, port, std::nullopt, any), any.arguments());
      std::vector<std::string> env = without_suffix(
          qm::engine_environment(parent_environment(), fs::temp_directory_path() / "qm-bench-engine-config", any),
          {any.wait});
      args.insert(args.end(), s.config.args.begin(), s.config.args.end());
      env.insert(env.end(), s.config.env.begin(), s.config.env.end());
      s.setting.clear();
      for (auto it = args.begin(); it != args.end(); ++it)
        if (*it == "--threads" || *it == "--threads-batch" || *it == "--no-repack")
          s.setting += (s.setting.empty() ? "" : " ") + *it + (*it == "--no-repack" ? "" : " " + *(it + 1));
      for (const std::string& e : env)
        if (e.starts_with("OMP_") || e.starts_with("GOMP_")) s.setting += " " + e;
      auto child = qm::spawn_process(qm::SpawnRequest{QM_LLAMA_SERVER, args, env});
      if (!child) return false;
      s.child = std::move(*child);
      if (!wait_healthy(client_, s.base_url, *s.child)) return false;
    }
    // Warm up: first allocations and the graphs of each kind of request.
    measure(s, Kind::Generation);
    measure(s, Kind::Embedding);
    return true;
  }

  void stop(Server& s) {
    if (s.child) s.child->kill_and_reap();
    s.child.reset();
    s.program.reset();
  }

  void restart(Server& s, const fs::path& model) {
    stop(s);
    if (!start(s, model)) {
      std::fprintf(stderr, "%s: the server did not come back\n", s.config.name.c_str());
      std::exit(1);
    }
  }

  // One request of `kind`; none when the server answered with an error.
  std::optional<Sample> measure(Server& s, Kind kind) {
    // The program's tuning restarts its engine only while none of its requests runs.
    std::optional<qm::EngineActivity::Request> in_use;
    if (s.program) in_use.emplace(*s.program->engine.read()->activity());
    auto t = Clock::now();
    std::optional<qm::HttpResponse> r;
    bool timed_out = false;
    auto post = [&](const std::string& path, const std::string& body) {
      auto resp = client_.post_json(s.base_url + path, body);
      if (!resp) timed_out = resp.error().kind == qm::HttpError::Kind::Timeout;
      else r = std::move(*resp);
    };
    switch (kind) {
      case Kind::Generation: post("/v1/chat/completions", chat_body("Summarise the lease in one line.", o_.gen_tokens, true)); break;
      case Kind::Prompt: post("/v1/chat/completions", chat_body(prose(1'400, ++seed_), 1, false)); break;
      case Kind::Embedding: post("/v1/embeddings", json{{"model", "local"}, {"input", "Acme Corporation"}}.dump()); break;
      case Kind::Batch: post("/v1/embeddings", json{{"model", "local"}, {"input", batch_texts_}}.dump()); break;
      case Kind::Analysis: post("/v1/chat/completions", chat_body(prose(1'900, ++seed_), 400, true)); break;
      case Kind::Chat: post("/v1/chat/completions", chat_body(prose(2'850, ++seed_), 200, true)); break;
      case Kind::Resolution: return resolve(s);
    }
    const double ms = seconds_since(t) * 1000;
    if (timed_out) {
      // The cap as a bound: a rate below what the cap allows, a time above it.
      if (kind == Kind::Generation) return Sample{o_.gen_tokens / o_.cap_s, true};
      if (kind == Kind::Prompt) return Sample{1'500 / o_.cap_s, true};
      if (kind == Kind::Analysis || kind == Kind::Chat) return Sample{o_.cap_s, true};
      return Sample{o_.cap_s * 1000, true};
    }
    if (!r || r->status != 200) return std::nullopt;
    if (kind == Kind::Embedding || kind == Kind::Batch) return Sample{ms, false};
    if (kind == Kind::Analysis || kind == Kind::Chat) return Sample{ms / 1000, false};
    try {
      json timings = json::parse(r->body).at("timings");
      if (kind == Kind::Prompt) {
        s.prompt_tokens = timings.at("prompt_n").get<int>();
        return Sample{timings.at("prompt_per_second").get<double>(), false};
      }
      if (timings.at("predicted_n").get<int>() != o_.gen_tokens) return std::nullopt;
      return Sample{timings.at("predicted_per_second").get<double>(), false};
    } catch (const json::exception&) {
      return std::nullopt;
    }
  }

  // One of each kind for `s` in `condition`; a request cut at the cap leaves
  // the server at work, so it is started again.
  void measure_all(Server& s, int condition, const fs::path& model) {
    for (Kind k : kinds_of(o_)) {
      int repeat = k == Kind::Embedding ? 5 : 1;
      for (int i = 0; i < repeat; ++i) {
        auto v = measure(s, k);
        if (!v) {
          std::fprintf(stderr, "%s: a %s request failed\n", s.config.name.c_str(), kind_name(k));
          std::exit(1);
        }
        s.samples[condition][int(k)].push_back(*v);
        if (v->bound) {
          restart(s, model);
          break;
        }
      }
    }
  }

  // The resolution of the 300 names into a fresh library, in seconds.
  std::optional<Sample> resolve(const Server& s) {
    fs::path dir = fs::temp_directory_path() / ("qm-bench-resolve-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto db = qm::db::open_database(dir / "library.db", "bench passphrase");
    if (!db) return std::nullopt;
    std::optional<qm::db::ConnectionGuard> guard;
    if (auto g = (*db)->lock()) guard.emplace(std::move(*g));
    else return std::nullopt;
    qm::db::Connection& conn = **guard;
    const std::string doc = "11111111-1111-4111-8111-111111111111";
    if (!conn.execute("INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, "
                      "created_at, updated_at) VALUES (?1, 'd.pdf', 'd.pdf', 'pdf', 1, 1, 'ready', 't', 't')",
                      {doc}))
      return std::nullopt;
    auto service = qm::EmbeddingsService::create(s.base_url);
    if (!service) return std::nullopt;
    auto t = Clock::now();
    auto r = qm::resolve_document_entities(conn, *service, doc, people_, orgs_, {}, {}, context_);
    double seconds = seconds_since(t);
    guard.reset();
    db->reset();
    fs::remove_all(dir);
    if (!r || r->created != people_.size() + orgs_.size()) return std::nullopt;
    return Sample{seconds, false};
  }

  const Options& o_;
  unsigned cores_;
  qm::HttpClient client_;
  std::vector<std::string> batch_texts_;
  std::vector<std::string> people_, orgs_;
  std::string context_;
  uint64_t seed_ = 0;
};

Sample summary(const std::vector<Sample>& v, Kind k) {
  std::vector<double> values;
  bool bound = false;
  for (const Sample& s : v) values.push_back(s.value), bound = bound || s.bound;
  double m = median(values);
  // A median that reaches a bound is itself one.
  bool is_bound = bound && (higher_is_better(k) ? m <= std::min_element(v.begin(), v.end(), [](auto& a, auto& b) {
                                                    return a.value < b.value;
                                                  })->value
                                                : m >= std::max_element(v.begin(), v.end(), [](auto& a, auto& b) {
                                                    return a.value < b.value;
                                                  })->value);
  return Sample{m, is_bound};
}

const char* unit(Kind k) {
  switch (k) {
    case Kind::Generation: case Kind::Prompt: return "(t/s)";
    case Kind::Embedding: case Kind::Batch: return "(ms)";
    default: return "(s)";
  }
}

std::string shown(const Sample& s, Kind k) {
  char b[48];
  const bool seconds = k == Kind::Analysis || k == Kind::Chat || k == Kind::Resolution;
  if (higher_is_better(k)) std::snprintf(b, sizeof b, "%s%.1f", s.bound ? "<" : "", s.value);
  else std::snprintf(b, sizeof b, seconds ? "%s%.1f" : "%s%.0f", s.bound ? ">" : "", s.value);
  return b;
}

void run_model(const fs::path& model, const std::vector<Config>& chosen, const Options& o, unsigned cores,
               double bandwidth, BusyLoad& load) {
  auto shape = read_model_shape(model);
  if (!shape) {
    std::fprintf(stderr, "%s: not a GGUF model this bench can read\n", model.c_str());
    std::exit(1);
  }
  const double limit = bandwidth * 1e9 / shape->bytes_per_token;
  std::printf("\nmodel %s: %.2f B parameters (%s), %.2f GB of weights, %.2f GB read a token; at %.1f GB/s at most "
              "%.1f tokens/s\n",
              model.filename().c_str(), double(shape->parameters) / 1e9, shape->types.c_str(), shape->weight_bytes / 1e9,
              shape->bytes_per_token / 1e9, bandwidth, limit);
  std::fflush(stdout);

  size_t group = o.group;
  if (!group) {
    std::ifstream mem("/proc/meminfo");
    std::string key;
    double kb = 0, available = 8e9;
    while (mem >> key >> kb) {
      if (key == "MemAvailable:") available = kb * 1024;
      mem.ignore(64, '\n');
    }
    // Repacked weights are a copy of their own per server.
    group = std::max<size_t>(1, size_t(available * 0.75 / (shape->weight_bytes * 1.15 + shape->kv_cache_bytes + 0.3e9)));
  }

  Bench bench(o, cores);
  std::vector<Server> all;
  for (const Config& c : chosen) {
    all.emplace_back();
    all.back().config = c;
  }

  for (size_t first = 0; first < all.size(); first += group) {
    const size_t last = std::min(all.size(), first + group);
    for (size_t i = first; i < last; ++i) {
      auto t = Clock::now();
      if (!bench.start(all[i], model)) {
        std::fprintf(stderr, "%s: the server did not become healthy\n", all[i].config.name.c_str());
        std::exit(1);
      }
      std::fprintf(stderr, "  %s started in %.1f s (%s)\n", all[i].config.name.c_str(), seconds_since(t),
                   all[i].setting.c_str());
    }
    for (int round = 0; round < o.rounds * 2; ++round) {
      // Quiet and busy alternate, and which comes first alternates too.
      const int condition = o.quiet_only ? 0 : (round + round / 2) % 2;
      if (o.quiet_only && round % 2) continue;
      const bool was_busy = condition == 0 && round > 0;
      load.set(condition == 1);
      if (was_busy) load.mark_off();
      // The program's engine follows the load: give it the time it takes.
      const bool program_here = std::any_of(all.begin() + long(first), all.begin() + long(last),
                                            [](const Server& s) { return s.config.as_program; });
      if (condition == 1 || (program_here && was_busy)) load.settle(o.warm_busy_s);
      else std::this_thread::sleep_for(std::chrono::seconds(2));
      for (size_t k = 0; k < last - first; ++k) {
        Server& s = all[first + (k + size_t(round)) % (last - first)];
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto t = Clock::now();
        if (s.program) s.settings_seen[condition] = describe(*s.program->engine.read()->threads);
        bench.measure_all(s, condition, model);
        std::string line;
        for (Kind kind : kinds_of(o))
          line += std::string(line.empty() ? "" : ", ") + kind_name(kind) + " " +
                  shown(summary(s.samples[condition][int(kind)], kind), kind);
        if (s.program) line += " [" + s.settings_seen[condition] + "]";
        std::fprintf(stderr, "    %-16s %s: %s (%.0f s)\n", s.config.name.c_str(), condition ? "busy " : "quiet",
                     line.c_str(), seconds_since(t));
      }
    }
    load.set(false);
    for (size_t i = first; i < last; ++i)
      if (all[i].program) all[i].program->time_restarts();
    for (size_t i = first; i < last; ++i) bench.stop(all[i]);
  }

  // The best of each kind and condition, against which every row is read.
  const std::vector<Kind> kinds = kinds_of(o);
  std::map<Kind, double> best[2];
  for (int c = 0; c < 2; ++c)
    for (Kind k : kinds)
      for (const Server& s : all) {
        if (s.samples[c][int(k)].empty()) continue;
        double v = summary(s.samples[c][int(k)], k).value;
        auto it = best[c].find(k);
        if (it == best[c].end() || (higher_is_better(k) ? v > it->second : v < it->second)) best[c][k] = v;
      }
  const bool generation = std::find(kinds.begin(), kinds.end(), Kind::Generation) != kinds.end();
  std::string header = "| configuration | setting |";
  for (Kind k : kinds) {
    header += std::string(" ") + kind_name(k) + " quiet " + unit(k) + " | " + kind_name(k) + " busy " + unit(k) + " |";
    if (k == Kind::Generation) header += " of limit |";
  }
  std::printf("%s\n", header.c_str());
  for (const Server& s : all) {
    auto cell = [&](int c, Kind k) {
      if (s.samples[c][int(k)].empty()) return std::string("-");
      Sample v = summary(s.samples[c][int(k)], k);
      double share = higher_is_better(k) ? v.value / best[c][k] : best[c][k] / v.value;
      return shown(v, k) + (share >= 0.995 ? "*" : "");
    };
    std::string setting = s.setting;
    if (s.config.as_program) setting = "quiet: " + s.settings_seen[0] + "; busy: " + s.settings_seen[1];
    std::string row = "| " + s.config.name + " | " + setting + " |";
    for (Kind k : kinds) {
      row += " " + cell(0, k) + " | " + cell(1, k) + " |";
      if (k == Kind::Generation) {
        double gq = s.samples[0][int(k)].empty() ? 0 : summary(s.samples[0][int(k)], k).value;
        char b[16];
        std::snprintf(b, sizeof b, " %.0f%% |", 100 * gq / limit);
        row += b;
      }
    }
    std::printf("%s\n", row.c_str());
  }
  // Each row against the best of the same run, in each condition.
  std::printf("\nagainst the best of the run (quiet; busy):\n");
  for (const Server& s : all) {
    std::string line;
    for (int c = 0; c < 2; ++c) {
      line += c ? "; " : "";
      for (Kind k : kinds) {
        if (s.samples[c][int(k)].empty()) continue;
        double v = summary(s.samples[c][int(k)], k).value;
        double share = higher_is_better(k) ? v / best[c][k] : best[c][k] / v;
        char b[48];
        std::snprintf(b, sizeof b, " %s %.0f%%", kind_name(k), 100 * share);
        line += b;
      }
    }
    std::printf("  %-16s%s\n", s.config.name.c_str(), line.c_str());
  }
  if (generation)
    std::printf("prompt: %d tokens; gen: %d tokens; * the best of its column\n", all.front().prompt_tokens, o.gen_tokens);
  std::fflush(stdout);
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
    if (a == "--model-file") o.model_files.push_back(next());
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--group") o.group = size_t(std::atoi(next().c_str()));
    else if (a == "--warm-busy") o.warm_busy_s = std::atof(next().c_str());
    else if (a == "--cap") o.cap_s = std::atof(next().c_str());
    else if (a == "--gen-tokens") o.gen_tokens = std::max(1, std::atoi(next().c_str()));
    else if (a == "--quiet-only") o.quiet_only = true;
    else if (a == "--workloads") {
      o.workloads = true;
      // An optional list: analysis, chat, resolve300.
      if (i + 1 < argc && std::string_view(argv[i + 1]).substr(0, 2) != "--") {
        std::stringstream ss(next());
        for (std::string name; std::getline(ss, name, ',');) o.workload_names.push_back(name);
      }
    }
    else if (a == "--busy") o.busy = unsigned(std::max(0, std::atoi(next().c_str())));
    else if (a == "--only") {
      std::stringstream ss(next());
      for (std::string name; std::getline(ss, name, ',');) o.only.push_back(name);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  for (const std::string& name : o.workload_names)
    if (name != "analysis" && name != "chat" && name != "resolve300") {
      std::fprintf(stderr, "%s: no such workload (analysis, chat, resolve300)\n", name.c_str());
      return 2;
    }
  if (o.model_files.empty()) {
    std::fprintf(stderr, "usage: bench_engine_busy --model-file GGUF [--model-file GGUF]... [options]\n");
    return 2;
  }
  qm::log::install(qm::log::Filter{{{"", qm::log::Level::Warn}}}, false);
  const unsigned n = qm::usable_cores();
  std::vector<Config> chosen;
  if (o.only.empty()) {
    chosen = grid(n);
  } else {
    for (const std::string& name : o.only) {
      if (name == "program") chosen.push_back({"program", true, {}, {}});
      else if (name == "before")
        chosen.push_back({"before", false,
                          {"--threads", std::to_string(std::max(1u, n / 8)), "--threads-batch", std::to_string(n)},
                          {"OMP_WAIT_POLICY=passive"}});
      else if (auto c = parsed_config(name)) chosen.push_back(*c);
      else std::fprintf(stderr, "%s: no such configuration\n", name.c_str());
    }
  }
  const double bandwidth = memory_read_gbps(n);
  std::string program;
  for (qm::MachineLoad load : {qm::MachineLoad::Quiet, qm::MachineLoad::PartlyBusy, qm::MachineLoad::Busy})
    program += std::string(program.empty() ? " " : "; ") + std::string(qm::machine_load_name(load)) + " " +
               describe(qm::engine_threads(n, load));
  std::printf("%u CPUs, memory read %.1f GB/s on them; busy rounds: %u spinning processes, measured after %.0f s of "
              "load; %d round(s); requests cut at %.0f s\n",
              n, bandwidth, o.busy ? o.busy : n, o.warm_busy_s, o.rounds, o.cap_s);
  std::printf("the program's settings:%s\n", program.c_str());
  std::printf("medians: gen and prompt in tokens/s (higher is better), embed (one short text) and batch16 (16 entity "
              "texts of ~130 tokens) in ms; of lim = quiet generation as a share of the memory bandwidth's limit\n");
  std::fflush(stdout);
  BusyLoad load(o.busy ? o.busy : n);
  for (const std::string& m : o.model_files) run_model(m, chosen, o, n, bandwidth, load);
  return 0;
}
