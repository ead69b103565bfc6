#pragma once
// Whether anything is at a path, the target of a symbolic link included.
// stat rather than std::filesystem::exists: it never throws, and a path that
// cannot be looked at (no permission on a folder above it) counts as absent,
// which is how every caller treats it.

#include <sys/stat.h>

#include <filesystem>

namespace qm {

inline bool path_exists(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace qm
