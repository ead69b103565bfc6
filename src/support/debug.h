#pragma once
// The debug notation that log lines use for texts and optional values:
// a text in double quotes with quotes, backslashes and control characters
// escaped; an optional as None or Some(value).

#include <optional>
#include <string>
#include <string_view>

namespace qm::debug {

std::string text(std::string_view s);
std::string opt(const std::optional<std::string>& v);
std::string opt(const std::optional<bool>& v);

}  // namespace qm::debug
