#pragma once
#include <string>
#include <string_view>

namespace qm::utf8 {
bool is_valid(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string sanitize(std::string_view s);
// The largest position <= max_bytes that does not fall inside a multi-byte
// character of `s` (s.size() when it is shorter).
size_t floor_boundary(std::string_view s, size_t max_bytes);
// The first max_bytes bytes of `s`, cut back to a character boundary.
std::string_view prefix(std::string_view s, size_t max_bytes);
}  // namespace qm::utf8
