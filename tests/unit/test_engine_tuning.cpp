// The engine's threads following the machine's load: what counts as other
// programs' use of the CPUs, when the load counts as settled, and the restart
// of a running engine between requests, with the real llama-server.

#include "app/engine_tuning.h"
#include "platform/cpu_load.h"
#include "platform/process.h"
#include "services/embeddings_service.h"
#include "support/engine_helpers.h"
#include "support/time_limits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// User plus system ticks of a process now; 0 when it is gone.
uint64_t ticks_of(pid_t pid) {
  auto p = parse_process_stat(read_text("/proc/" + std::to_string(pid) + "/stat"));
  return p ? p->ticks : 0;
}

std::vector<std::string> cmdline_of(pid_t pid) {
  std::string all = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') out.push_back(std::exchange(cur, {}));
    else cur.push_back(c);
  }
  return out;
}

// A process spinning on the CPU until it is killed.
ChildProcess spinner(const std::string& script) {
  auto child = spawn_process(SpawnRequest{"/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}});
  if (!child) std::abort();
  return std::move(*child);
}

}  // namespace

TEST(CpuLoad, ProcStatLines) {
  struct Case {
    const char* line;
    bool per_cpu;
    unsigned cpu;
    uint64_t busy, total;
  };
  // user nice system idle iowait irq softirq steal guest guest_nice
  for (const Case& c : {Case{"cpu3 10 1 5 100 7 2 3 4 0 0", true, 3, 25, 132},
                        Case{"cpu12 1 2 3 4", true, 12, 6, 10},
                        Case{"cpu  10 1 5 100 7 2 3 4 0 0", false, 0, 0, 0},  // the sum of all CPUs
                        Case{"intr 12345 0 0", false, 0, 0, 0}, Case{"cpu7", false, 0, 0, 0}}) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_cpu_line(c.line);
    ASSERT_EQ(parsed.has_value(), c.per_cpu);
    if (!parsed) continue;
    EXPECT_EQ(parsed->cpu, c.cpu);
    EXPECT_EQ(parsed->busy, c.busy);
    EXPECT_EQ(parsed->total, c.total);
  }
  // The command name may hold spaces and parentheses of its own.
  const std::string tail = " S 41 42 42 0 -1 4194560 100 0 0 0 250 30 7 3 20 0 1 0";
  for (const char* comm : {"(llama-server)", "(a (b) c)", "(x) y)"}) {
    SCOPED_TRACE(comm);
    auto p = parse_process_stat(std::string("1234 ") + comm + tail);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->parent, 41);
    EXPECT_EQ(p->ticks, 280u);
    EXPECT_EQ(p->reaped_children_ticks, 10u);
  }
  EXPECT_FALSE(parse_process_stat("1234 (cut) S 41 42"));
}

// The CPU time of this process's children (the engines) is ours; that of any
// other process, a grandchild included, is someone else's. Each side is
// checked against the ticks the spinning processes themselves were given, so
// a busy machine changes nothing.
TEST(CpuLoad, ChildrenAreOursEverythingElseIsOthers) {
  ChildProcess child = spinner("while :; do :; done");
  // The shell is our child and sleeps; the loop it starts is not.
  ChildProcess shell = spinner("sh -c 'while :; do :; done' & echo $! > /dev/null; wait");
  pid_t grandchild = 0;
  // Not ours to reap: it is killed on every way out of the test.
  struct Kill {
    pid_t& pid;
    ~Kill() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_grandchild{grandchild};
  ASSERT_TRUE(wait_until("the grandchild to run", 10s, [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      auto p = parse_process_stat(read_text(e.path() / "stat"));
      if (p && p->parent == shell.pid()) grandchild = static_cast<pid_t>(std::stol(name));
    }
    return grandchild != 0;
  }));

  auto before = read_cpu_times();
  ASSERT_TRUE(before);
  const uint64_t child_before = ticks_of(child.pid()), grandchild_before = ticks_of(grandchild);
  ASSERT_TRUE(wait_until("each spinner to run for half a second", 60s, [&] {
    return ticks_of(child.pid()) >= child_before + 50 && ticks_of(grandchild) >= grandchild_before + 50;
  }));
  auto after = read_cpu_times();
  const uint64_t child_ticks = ticks_of(child.pid()) - child_before;
  const uint64_t grandchild_ticks = ticks_of(grandchild) - grandchild_before;
  ASSERT_TRUE(after);
  child.kill_and_reap();
  shell.kill_and_reap();

  // Ticks are read a moment apart from each process: a few either way.
  const int64_t ours = static_cast<int64_t>(after->ours - before->ours);
  const int64_t others = static_cast<int64_t>(after->busy - before->busy) - ours;
  EXPECT_GE(ours, static_cast<int64_t>(child_ticks) - 5);
  EXPECT_GE(others, static_cast<int64_t>(grandchild_ticks) - 5);
  EXPECT_GT(others_cpus(*before, *after), 0.0);
  EXPECT_GT(ours_cpus(*before, *after), 0.0);
  EXPECT_EQ(others_cpus(*after, *before), 0.0);
}

// The load counts as settled at a level once every reading for the hold has
// been at it; a reading at another level starts the count again, one taken
// while our engines computed counts for nothing.
TEST(EngineTuning, LoadSettlesAfterTheHold) {
  using Clock = std::chrono::steady_clock;
  struct Reading {
    double others;
    double ours;
    std::optional<MachineLoad> settled;
  };
  const std::vector<Reading> readings = {
      {0.0, 0, std::nullopt},   {0.2, 0, std::nullopt},      {0.1, 0.4, MachineLoad::Quiet},
      {4.0, 0, std::nullopt},   {0.0, 0, std::nullopt},      {5.0, 0, std::nullopt},
      {6.0, 0, std::nullopt},   {8.0, 0, MachineLoad::Busy}, {7.0, 0, MachineLoad::Busy},
      {3.0, 5.0, MachineLoad::Busy},  // the busy programs crowded by our engines
      {1.0, 0, std::nullopt},   {3.0, 0, std::nullopt},      {0.5, 0, MachineLoad::PartlyBusy},
      {0.0, 8.0, MachineLoad::PartlyBusy},  // a quiet machine our engines fill
      {0.4, 0, std::nullopt},   {0.0, 0, std::nullopt},      {0.0, 0, MachineLoad::Quiet}};
  Clock::time_point now{};
  size_t next = 0;
  TuningClock clock;
  clock.interval = 2s;
  clock.hold = 4s;
  clock.now = [&] { return now; };
  clock.sleep = [&](std::chrono::milliseconds d) {
    now += d;
    return next < readings.size();
  };
  clock.read_load = [&]() -> std::optional<LoadReading> {
    if (now == Clock::time_point{}) return LoadReading{0.0, 0.0, 8};  // the watch's first reading
    const Reading& r = readings[next++];
    return LoadReading{r.others, r.ours, 8};
  };
  LoadWatch watch(clock);
  for (size_t i = 0; watch.next(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(watch.settled(), readings[i].settled);
  }
  EXPECT_EQ(next, readings.size());
}

// A request that begins while a restart holds the server waits for it.
TEST(EngineTuning, RequestsWaitForAHold) {
  EngineActivity activity;
  auto hold = activity.hold_if_idle();
  ASSERT_TRUE(hold);
  EXPECT_FALSE(activity.hold_if_idle());
  std::atomic<bool> calling{false};
  std::chrono::steady_clock::time_point released{};
  std::thread request([&] {
    calling = true;
    EngineActivity::Request r(activity);
  });
  ASSERT_TRUE(wait_until("the request to begin", 10s, [&] { return calling.load(); }));
  released = std::chrono::steady_clock::now();
  hold.reset();
  request.join();
  auto use = activity.snapshot();
  ASSERT_TRUE(use.last_request);
  EXPECT_GE(*use.last_request, released);
  // With a request running there is no hold.
  EngineActivity::Request running(activity);
  EXPECT_FALSE(activity.hold_if_idle());
}

// A running engine set for the other load is restarted with the threads for
// this one, keeps its last use and answers as before; while its lock is held
// or one of our requests runs on it, it is left alone.
TEST(EngineTuning, RestartsBetweenRequestsOnly) {
  RwLock<AiEngine> slot(test_engine(llama_server_binary(), test_model("tiny-scripted.gguf"), free_port()));
  {
    auto e = slot.write();
    e->load_at_start = [] { return MachineLoad::Quiet; };
    ASSERT_TRUE(e->start()) << e->last_error.value_or("");
  }
  const pid_t first = slot.read()->process->pid();
  EXPECT_FALSE(retune_engine(slot, MachineLoad::Quiet));

  {
    auto reading = slot.read();  // an analysis holds the engine
    EXPECT_FALSE(retune_engine(slot, MachineLoad::Busy));
  }
  {
    EngineActivity::Request embedding(*slot.read()->activity());
    EXPECT_FALSE(retune_engine(slot, MachineLoad::Busy));
  }
  EXPECT_EQ(slot.read()->process->pid(), first);

  const auto last_use = slot.read()->last_activity();
  const EngineThreads busy = engine_threads(usable_cores(), MachineLoad::Busy);
  const EngineThreads quiet = engine_threads(usable_cores(), MachineLoad::Quiet);
  if (busy.runs_like(quiet)) {
    // Two CPUs or fewer: both loads take one setting, so the engine stays.
    EXPECT_FALSE(retune_engine(slot, MachineLoad::Busy));
    auto e = slot.read();
    EXPECT_EQ(e->process->pid(), first);
    EXPECT_EQ(e->threads, busy);
    EXPECT_FALSE(retune_engine(slot, MachineLoad::Busy));
    return;
  }
  ASSERT_TRUE(retune_engine(slot, MachineLoad::Busy));
  auto e = slot.read();
  ASSERT_TRUE(e->running) << e->last_error.value_or("");
  EXPECT_NE(e->process->pid(), first);
  EXPECT_EQ(e->threads, busy);
  std::vector<std::string> expected = {llama_server_binary().string()};
  for (auto& a : engine_arguments(e->model_path, e->port, std::nullopt, busy)) expected.push_back(a);
  EXPECT_EQ(cmdline_of(e->process->pid()), expected);
  EXPECT_NE(read_text("/proc/" + std::to_string(e->process->pid()) + "/environ").find(busy.wait), std::string::npos);
  EXPECT_EQ(e->last_activity(), last_use);
  auto reply = e->chat_completion("You are a helpful assistant.", "Hello?");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply, "Scripted reply from the test model.");
}
