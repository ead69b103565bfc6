#include "platform/cpu_load.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qm {
namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The whitespace-separated numbers of `s`, as far as they go. Some fields of
// a process's stat are signed (no terminal is -1): a negative one reads as 0.
std::vector<uint64_t> numbers(std::string_view s) {
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    int64_t v = 0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), v);
    if (r.ec != std::errc()) break;
    out.push_back(v < 0 ? 0 : static_cast<uint64_t>(v));
    i = static_cast<size_t>(r.ptr - s.data());
  }
  return out;
}

}  // namespace

std::optional<CpuLine> parse_cpu_line(std::string_view line) {
  if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') return std::nullopt;
  unsigned cpu = 0;
  auto r = std::from_chars(line.data() + 3, line.data() + line.size(), cpu);
  if (r.ec != std::errc()) return std::nullopt;
  // user nice system idle iowait irq softirq steal (guest time is inside user)
  std::vector<uint64_t> f = numbers(line.substr(static_cast<size_t>(r.ptr - line.data())));
  if (f.size() < 4) return std::nullopt;
  auto at = [&](size_t i) { return i < f.size() ? f[i] : 0; };
  CpuLine out;
  out.cpu = cpu;
  out.busy = at(0) + at(1) + at(2) + at(5) + at(6) + at(7);
  out.total = out.busy + at(3) + at(4);
  return out;
}

std::optional<ProcessTicks> parse_process_stat(std::string_view text) {
  // The command name stands in parentheses and may hold anything, spaces and
  // parentheses included: the fields start after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 > text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 2);
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::vector<uint64_t> f = numbers(rest.substr(space + 1));
  if (f.size() < 14) return std::nullopt;
  return ProcessTicks{static_cast<long>(f[0]), f[10] + f[11], f[12] + f[13]};
}

std::optional<CpuTimes> read_cpu_times() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  const bool masked = ::sched_getaffinity(0, sizeof mask, &mask) == 0;
  auto stat = read_text("/proc/stat");
  if (!stat) return std::nullopt;
  CpuTimes t;
  t.at = std::chrono::steady_clock::now();
  std::istringstream lines(*stat);
  for (std::string line; std::getline(lines, line);) {
    auto c = parse_cpu_line(line);
    if (!c || (masked && (c->cpu >= CPU_SETSIZE || !CPU_ISSET(c->cpu, &mask)))) continue;
    ++t.cpus;
    t.busy += c->busy;
    t.total += c->total;
  }
  if (t.cpus == 0) return std::nullopt;

  const long self = ::getpid();
  if (auto own = read_text("/proc/self/stat")) {
    // Children that have ended and been reaped leave their ticks here.
    if (auto p = parse_process_stat(*own)) t.ours += p->ticks + p->reaped_children_ticks;
  }
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      auto text = read_text(std::string("/proc/") + e->d_name + "/stat");
      if (!text) continue;  // ended meanwhile
      if (auto p = parse_process_stat(*text); p && p->parent == self) t.ours += p->ticks;
    }
    ::closedir(proc);
  }
  return t;
}

double others_cpus(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.cpus != before.cpus) return 0;
  const double total = static_cast<double>(after.total - before.total);
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0;
  // A child's ticks move to ours when it is reaped; between its end and that
  // they are briefly nowhere, so ours may shrink: then nothing is taken off.
  const double ours = after.ours >= before.ours ? static_cast<double>(after.ours - before.ours) : 0;
  const double others = (busy - ours) / total * after.cpus;
  return others > 0 ? others : 0;
}

double ours_cpus(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.cpus != before.cpus || after.ours < before.ours) return 0;
  return static_cast<double>(after.ours - before.ours) / static_cast<double>(after.total - before.total) * after.cpus;
}

}  // namespace qm
