#pragma once
#include <string>
#include <string_view>

namespace qm::utf8 {
bool is_valid(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string sanitize(std::string_view s);
}  // namespace qm::utf8
