#pragma once
// Copying a file into a folder of the library, all or nothing.

#include "support/error.h"

#include <cstdint>
#include <filesystem>

namespace qm::files {

// Copies the regular file `source` to `dest` (replacing a file of that name):
// the bytes go to a temporary file beside `dest`, which is renamed into place
// once complete, so a failed copy leaves nothing behind. Clones the file where
// the file system allows. The source's permission bits are copied.
//
// The source is opened without blocking and must be a regular file (else
// `Validation` "Path is not a regular file"); the copy stops with
// `FileTooLarge` as soon as more than `max_bytes` have been read, so a file
// that grows while it is copied cannot fill the disk. Other failures are `Io`.
// Returns the number of bytes copied.
Result<uint64_t> copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& dest,
                                   uint64_t max_bytes);

}  // namespace qm::files
