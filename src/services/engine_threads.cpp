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

std::string_view machine_load_name(MachineLoad load) { return load == MachineLoad::Quiet ? "quiet" : "busy"; }

std::vector<std::string> EngineThreads::arguments() const {
  return {"--threads", std::to_string(threads), "--threads-batch", std::to_string(threads_batch)};
}

EngineThreads engine_threads(unsigned cores, MachineLoad load) {
  const unsigned n = std::max(1u, cores);
  if (load == MachineLoad::Quiet) return {load, n, n, "GOMP_SPINCOUNT=10000"};
  return {load, std::max(1u, n / 8), n, "OMP_WAIT_POLICY=passive"};
}

MachineLoad judge_machine_load(double others_cpus, unsigned cores) {
  const double threshold = std::max(1.0, 0.25 * std::max(1u, cores));
  return others_cpus >= threshold ? MachineLoad::Busy : MachineLoad::Quiet;
}

std::optional<MachineLoad> fixed_machine_load() {
#ifdef QUILLMERE_TEST_BUILD
  if (const char* v = std::getenv("QUILLMERE_ENGINE_LOAD")) {
    std::string_view load(v);
    if (load == "quiet") return MachineLoad::Quiet;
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
