#pragma once
// How much of the CPUs this process may run on other programs use: the busy
// time of those CPUs (from /proc/stat) less the time of this process and of
// its children (the engines, the PDF helper), between two readings. The
// engines' own threads, spinning or computing, are never taken for someone
// else's load.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

struct CpuTimes {
  std::chrono::steady_clock::time_point at;
  unsigned cpus = 0;      // the CPUs of the affinity mask that /proc/stat lists
  uint64_t busy = 0;      // their user, nice, system, irq, softirq and steal ticks
  uint64_t total = 0;     // busy plus their idle and iowait ticks
  uint64_t ours = 0;      // user and system ticks of this process and its children, live or reaped
};

// A reading now; none when /proc cannot be read.
std::optional<CpuTimes> read_cpu_times();

// The CPUs' worth of time other programs used between two readings of the
// same CPUs (0 when nothing was measured, never negative).
double others_cpus(const CpuTimes& before, const CpuTimes& after);
// The CPUs' worth of time this process and its children used between them.
double ours_cpus(const CpuTimes& before, const CpuTimes& after);

// One line of /proc/stat ("cpuN ..."): its busy and total ticks; none when it
// is not a per-CPU line. Exposed for tests.
struct CpuLine {
  unsigned cpu = 0;
  uint64_t busy = 0;
  uint64_t total = 0;
};
std::optional<CpuLine> parse_cpu_line(std::string_view line);

// A /proc/PID/stat text's parent id, user plus system ticks and those of its
// children that it has reaped; none when the text is not one. Exposed for tests.
struct ProcessTicks {
  long parent = 0;
  uint64_t ticks = 0;
  uint64_t reaped_children_ticks = 0;
};
std::optional<ProcessTicks> parse_process_stat(std::string_view text);

}  // namespace qm
