#pragma once
// The debug notation that log lines use for texts, lists and optional values:
// a text in double quotes with quotes, backslashes and control characters
// escaped; a list of texts as ["a", "b"]; an optional as None or Some(value).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::debug {

std::string text(std::string_view s);
std::string opt(const std::optional<std::string>& v);
std::string opt(const std::optional<bool>& v);
std::string list(const std::vector<std::string>& texts);

}  // namespace qm::debug
