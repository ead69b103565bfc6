#pragma once
// UTF-8 text: validity, safe cuts, and the Unicode rules for texts that the
// user typed (full lower-casing, trimming of Unicode White_Space).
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
// Full Unicode lower-casing, the same in every locale.
std::string to_lower(std::string_view s);
// Removes Unicode white space from both ends.
std::string_view trim(std::string_view s);
// Whether the character starting at byte `pos` is white space; its length in
// bytes goes to `len` (1 for an invalid byte).
bool white_space_at(std::string_view s, size_t pos, size_t& len);
}  // namespace qm::utf8
