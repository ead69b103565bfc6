/*
 * Takes the last component of a path, splits off its extension and lower-cases it. The functions
 * build on each other: lower_extension calls text_extension, which calls final_name and then
 * extension. They work on the path's characters and do not touch the file system.
 */
#include "support/file_names.h"

#include "support/utf8.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qm::file_names {

std::optional<std::string> final_name(const std::filesystem::path& path) {
  std::string s = path.native();
  // Repeats because each cut can expose the other ending: "a/b.pdf/./" loses its slash, then "/.",
  // and ends as "a/b.pdf".
  while (true) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // "a/b.pdf/." names b.pdf: a trailing "." component adds nothing.
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
      s.resize(s.size() - 2);
      continue;
    }
    break;
  }
  // The empty case also covers "/.", which the loop cuts down to nothing.
  if (s.empty() || s == "/" || s == ".") return std::nullopt;
  size_t slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name == "..") return std::nullopt;
  return name;
}

std::optional<std::string> extension(const std::string& name) {
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz", while "a." gives an extension that is present but empty.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> text_extension(const std::filesystem::path& path) {
  auto name = final_name(path);
  if (!name) return std::nullopt;
  auto ext = extension(*name);
  if (!ext || !utf8::is_valid(*ext)) return std::nullopt;
  return ext;
}

std::string to_lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string lower_extension(const std::filesystem::path& path) {
  auto ext = text_extension(path);
  return ext ? to_lower(*ext) : std::string();
}

}  // namespace qm::file_names
