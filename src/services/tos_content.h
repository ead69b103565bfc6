#pragma once
// The shipped terms of service: their sections, version and checksum.

#include "support/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The terms commands and the checksum log under one target.
inline constexpr std::string_view kTosLogTarget = "quillmere_desktop_lib::commands::tos";

inline constexpr std::string_view CURRENT_TOS_VERSION = "1.0.0-beta";
inline constexpr std::string_view TOS_LAST_UPDATED = "2025-01-25";

struct TosContentSection {
  std::string id;
  std::string title;
  std::string content;
  bool is_critical = false;
};

struct TosContent {
  std::string version;
  std::string last_updated;
  std::vector<TosContentSection> sections;
  std::string checksum;

  json to_json() const;
};

// The ten shipped sections, in order.
std::vector<TosContentSection> tos_sections();
// SHA-256 over each section's id, title and content, in order, with nothing
// between them; 64 lower-case hexadecimal digits.
std::string tos_checksum(const std::vector<TosContentSection>& sections);
// The content, built and hashed afresh on every call.
TosContent current_tos_content();

}  // namespace qm
