#pragma once
// Names and extensions of paths, as the library reads them.

#include <filesystem>
#include <optional>
#include <string>

namespace qm::file_names {

// The final name component of a path (trailing separators and "." components
// ignored); none for a root, an empty path or one that ends in "..".
std::optional<std::string> final_name(const std::filesystem::path& path);

// The extension of a file name: the text after its last dot; none when the
// name has no dot or its only dot is its first character.
std::optional<std::string> extension(const std::string& name);

// The extension of a path's final name as written, when it has one and it is
// valid UTF-8.
std::optional<std::string> text_extension(const std::filesystem::path& path);

// Full Unicode lower-casing (locale-independent).
std::string to_lower(const std::string& s);

// The lower-case extension of a path's final name; empty when it has none or
// it is not valid UTF-8.
std::string lower_extension(const std::filesystem::path& path);

}  // namespace qm::file_names
