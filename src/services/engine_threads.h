#pragma once
// How many threads the server computes with and how they wait for each other
// at the end of every step of a model's graph, for the load other programs
// put on the machine. Spinning threads pass the hundreds of barriers of a
// token at once while a CPU is theirs each, and collapse as soon as they are
// more than the CPUs the other programs leave free: one of them is always off
// its CPU at some barrier while the others burn their share waiting for it.
// Sleeping threads hold up beside other programs but pay a wake-up at every
// barrier, more of them the more threads there are. So a quiet machine gets
// every CPU spinning; one where others use a CPU or more but less than half
// of them, half the CPUs for a token, sleeping; a busy one a single thread
// for a token, which no barrier holds up. A machine of 2 CPUs keeps its
// quiet setting whatever the load: there one thread's share of a CPU beside
// the others is small enough that a second one spinning briefly adds more
// than its waits cost. Prompts and embeddings have long
// steps between their barriers, so every CPU helps them whatever the load.
// The engine is started with the setting the load calls for, and restarted
// with another when the load has changed for a while (app/engine_tuning).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class MachineLoad { Quiet, PartlyBusy, Busy };
std::string_view machine_load_name(MachineLoad load);

struct EngineThreads {
  MachineLoad load = MachineLoad::Quiet;
  unsigned threads = 1;        // "--threads": a token at a time
  unsigned threads_batch = 1;  // "--threads-batch": prompts and embeddings
  std::string wait;            // the environment entry that sets how they wait

  // "--threads", N, "--threads-batch", M.
  std::vector<std::string> arguments() const;
  // Whether a server started with `other` runs as one started with this,
  // whatever load each was chosen for.
  bool runs_like(const EngineThreads& other) const;
  bool operator==(const EngineThreads&) const = default;
};

// The setting for a process that may run on `cores` CPUs.
EngineThreads engine_threads(unsigned cores, MachineLoad load);

// What other programs keeping `others_cpus` CPUs' worth busy make of a
// machine of `cores` CPUs for the engine.
MachineLoad judge_machine_load(double others_cpus, unsigned cores);

// The load other programs put on this process's CPUs now, from a short
// sample; Quiet when it cannot be read.
MachineLoad machine_load_now();

// Test builds only: the load QUILLMERE_ENGINE_LOAD ("quiet", "partly-busy" or "busy") fixes
// for every engine, so that a suite running beside itself gets the same
// engines whatever the machine does; machine_load_now then answers it and
// nothing retunes. None otherwise.
std::optional<MachineLoad> fixed_machine_load();

}  // namespace qm
