#pragma once
// Unicode rules for texts that the user typed: full lower-casing and
// trimming of white space (the Unicode White_Space property).

#include <string>
#include <string_view>

namespace qm::unicode {

std::string to_lower(std::string_view s);
// Removes Unicode white space from both ends.
std::string_view trim(std::string_view s);
// Whether the character starting at byte `pos` is white space; its length in
// bytes goes to `len` (1 for an invalid byte).
bool white_space_at(std::string_view s, size_t pos, size_t& len);

}  // namespace qm::unicode
