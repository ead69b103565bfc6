#pragma once
// Unicode rules for texts that the user typed: full lower-casing and
// trimming of white space (the Unicode White_Space property).

#include <string>
#include <string_view>

namespace qm::unicode {

std::string to_lower(std::string_view s);
// Removes Unicode white space from both ends.
std::string_view trim(std::string_view s);

}  // namespace qm::unicode
