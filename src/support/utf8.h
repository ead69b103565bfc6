#pragma once
#include <string>
#include <string_view>

namespace qm::utf8 {
bool is_valid(std::string_view s);
// Replaces every invalid sequence with U+FFFD.
std::string sanitize(std::string_view s);
// The largest character boundary at or below `pos` (the text's length when
// `pos` is past it): a byte cut that never splits a character.
size_t floor_char_boundary(std::string_view s, size_t pos);
// The first max_bytes bytes of `s`, cut back to a character boundary.
std::string_view prefix(std::string_view s, size_t max_bytes);
}  // namespace qm::utf8
