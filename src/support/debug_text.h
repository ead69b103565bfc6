#pragma once
// The debug form of values in log lines: None / Some("text") with the text
// quoted and escaped, so that an identifier with quotes or line breaks cannot
// forge a log line.

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// "text" with \" \\ \n \r \t \0 and other control characters as \u{..}.
std::string debug_quoted(std::string_view text);
// None, or Some("text").
std::string debug_option(const std::optional<std::string>& value);

}  // namespace qm
