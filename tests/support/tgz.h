#pragma once
// Update packages and signatures made by tests: gzip tar archives with exactly
// the entries asked for (hostile ones included), and Base64.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qm::test {

struct TarEntry {
  enum Type { File, Dir, Link, HardLink, Device, Fifo };
  std::string name;
  Type type = File;
  std::string content;  // File
  std::string link;     // Link: target; HardLink: the entry it repeats
  mode_t perm = 0644;
};

std::string tgz(const std::vector<TarEntry>& entries);

std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);
std::string replace_all(std::string s, const std::string& from, const std::string& to);

}  // namespace qm::test
