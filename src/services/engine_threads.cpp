#include "services/engine_threads.h"

#include "platform/cpu_load.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace qm {
namespace {
// Long enough that a sample sees the other programs' steady use, short
// against an engine start.
constexpr auto kStartSample = std::chrono::milliseconds(250);
}  // namespace

std::string_view machine_load_name(MachineLoad load) {
  switch (load) {
    case MachineLoad::Quiet: return "quiet";
    case MachineLoad::PartlyBusy: return "partly busy";
    case MachineLoad::Busy: return "busy";
  }
  return "busy";
}

std::vector<std::string> EngineThreads::arguments() const {
  return {"--threads", std::to_string(threads), "--threads-batch", std::to_string(threads_batch)};
}

bool EngineThreads::runs_like(const EngineThreads& other) const {
  return threads == other.threads && threads_batch == other.threads_batch && wait == other.wait;
}

EngineThreads engine_threads(unsigned cores, MachineLoad load) {
  const unsigned n = std::max(1u, cores);
  constexpr const char* spin = "GOMP_SPINCOUNT=10000";
  constexpr const char* sleeping = "OMP_WAIT_POLICY=passive";
  // Beside busy threads one thread of ours gets n/(n+1) of a CPU. On 2 CPUs
  // that share is small, and a second thread spinning briefly adds more than
  // its waits cost; on more, spinning batch threads beside busy ones slow the
  // long prompts more than a second token thread gains, and from 8 CPUs on
  // one thread has nearly a CPU to itself.
  if (load == MachineLoad::Quiet || n <= 2) return {load, n, n, spin};
  if (load == MachineLoad::PartlyBusy) return {load, n / 2, n, sleeping};
  return {load, 1, n, sleeping};
}

MachineLoad judge_machine_load(double others_cpus, unsigned cores) {
  // Below half a CPU is what a desktop does at rest; from half the CPUs on,
  // more than one thread a token waits for a CPU at its barriers.
  if (others_cpus < 0.5) return MachineLoad::Quiet;
  if (others_cpus < 0.5 * std::max(1u, cores)) return MachineLoad::PartlyBusy;
  return MachineLoad::Busy;
}

std::optional<MachineLoad> fixed_machine_load() {
#ifdef QUILLMERE_TEST_BUILD
  if (const char* v = std::getenv("QUILLMERE_ENGINE_LOAD")) {
    std::string_view load(v);
    if (load == "quiet") return MachineLoad::Quiet;
    if (load == "partly-busy") return MachineLoad::PartlyBusy;
    if (load == "busy") return MachineLoad::Busy;
  }
#endif
  return std::nullopt;
}

MachineLoad machine_load_now() {
  if (auto fixed = fixed_machine_load()) return *fixed;
  auto before = read_cpu_times();
  if (!before) return MachineLoad::Quiet;
  std::this_thread::sleep_for(kStartSample);
  auto after = read_cpu_times();
  if (!after) return MachineLoad::Quiet;
  return judge_machine_load(others_cpus(*before, *after), after->cpus);
}

}  // namespace qm
