// Model verification throughput: our file hashing (the code verify_model runs)
// against `sha256sum` on the same file, in the same run.
//
//   bench_verify [FILE]   (default: a 1 GiB file made in $TMPDIR and removed afterwards)
//
// Both read the file from the page cache: it is read once before timing.
#include "models/download_fetch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDefaultSize = 1ull << 30;
constexpr int kRounds = 5;

// Fills the file from a fixed seed, so it has the same content on each run. The generator wraps
// modulo 2^32, where the low bits repeat after short periods, hence the top byte. x carries on
// from block to block, and the last write is trimmed to the bytes still due.
void make_file(const fs::path& p, uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::vector<char> block(1 << 20);
  uint32_t x = 12345;
  for (uint64_t done = 0; done < size; done += block.size()) {
    for (auto& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
  }
}

std::string run_sha256sum(const fs::path& p) {
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {};
  std::array<char, 256> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), f)) out += buf.data();
  pclose(f);
  // A SHA-256 digest is 64 hex digits, printed ahead of the file name. If the command printed
  // nothing the result is empty, which main reports as a mismatch.
  return out.substr(0, 64);
}

// Takes the minimum, since other work on the machine can only add time to a round.
template <class F>
double best_seconds(F&& f) {
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path file;
  bool made = false;
  if (argc > 1) {
    file = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    file = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("qm-bench-verify-{}.bin", getpid());
    make_file(file, kDefaultSize);
    made = true;
  }
  uint64_t size = fs::file_size(file);

  std::string ours, theirs;
  ours = qm::downloads::sha256_file(file).value_or("");  // warms the page cache
  double t_ours = best_seconds([&] { ours = qm::downloads::sha256_file(file).value_or(""); });
  double t_theirs = best_seconds([&] { theirs = run_sha256sum(file); });
  // A file named on the command line belongs to the caller and stays.
  if (made) fs::remove(file);

  double mib = static_cast<double>(size) / (1 << 20);
  fmt::print("file: {} MiB, best of {} rounds each\n", mib, kRounds);
  fmt::print("verify_model hashing: {:.3f} s  {:.0f} MiB/s\n", t_ours, mib / t_ours);
  fmt::print("sha256sum:            {:.3f} s  {:.0f} MiB/s\n", t_theirs, mib / t_theirs);
  // Both sides hash the same bytes, so the throughput ratio is the inverse of the times: 1.0 s for
  // ours against 0.9 s gives 0.90x.
  fmt::print("ratio (ours / sha256sum throughput): {:.2f}x (target >= 0.9x)\n", t_theirs / t_ours);
  // The check for empty is needed because two failed hashes would compare as equal. Exit code 1
  // means wrong digests, 2 means correct but below the target.
  if (ours.empty() || ours != theirs) {
    fmt::print("DIGESTS DIFFER: {} vs {}\n", ours, theirs);
    return 1;
  }
  return t_theirs / t_ours >= 0.9 ? 0 : 2;
}
