#pragma once
// The PDF text extractor: the text and page count of a PDF file.
//
// A PDF is outside input, and the PDF library can crash, hang or exhaust
// memory on a hostile or damaged file. The work therefore runs in the helper
// executable quillmere-pdf-text, a child process with limits on memory, CPU
// time and wall time; whatever the helper does, the caller gets a result or a
// reason.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::pdf {

inline constexpr const char* kHelperName = "quillmere-pdf-text";

struct Limits {
  std::chrono::milliseconds wall_time = std::chrono::minutes(10);
  uint64_t cpu_seconds = 600;
  uint64_t address_space_bytes = 8ULL << 30;
  // Far beyond any real document's text. A small PDF can repeat one page's
  // content over tens of thousands of pages; its text would fill the memory
  // and every reply that carries it.
  uint64_t max_text_bytes = 128ULL << 20;
};

struct Extracted {
  std::string text;  // valid UTF-8; the pages one after the other, without form feeds
  int32_t page_count = 0;
};

// Extracts the text of every page of `pdf`. The error is the reason, in words.
std::expected<Extracted, std::string> extract_text(const std::filesystem::path& helper,
                                                   const std::filesystem::path& pdf, const Limits& limits = {});

// The helper beside the running executable, or in one of the three folders
// above it (the build tree keeps test and benchmark executables in sub-folders).
std::optional<std::filesystem::path> find_helper(const std::optional<std::filesystem::path>& executable);

}  // namespace qm::pdf
