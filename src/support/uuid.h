#pragma once
#include <cstddef>
#include <string>

namespace qm::uuid {
// A random (version 4) UUID in lower-case hyphenated form.
std::string new_v4();
// `bytes` random bytes from the system's source, as lower-case hexadecimal
// (per-run secrets such as the bridge token and the page's style nonce).
std::string random_hex(size_t bytes);
}  // namespace qm::uuid
