/*
 * Renders strings, optional values and string lists for log lines; the optional-string and list
 * forms go through text, so their strings get the same escaping.
 */
#include "support/debug.h"

#include <fmt/format.h>

namespace qm::debug {

std::string text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // The unsigned copy keeps UTF-8 bytes from 0x80 up out of the control range where char is
    // signed.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(ch);
    }
  }
  out += "\"";
  return out;
}

std::string opt(const std::optional<std::string>& v) { return v ? "Some(" + text(*v) + ")" : "None"; }

std::string opt(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

std::string list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += text(texts[i]);
  }
  return out + "]";
}

}  // namespace qm::debug
