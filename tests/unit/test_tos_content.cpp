// What the terms checksum covers: every byte of every id, title and body in
// order, and nothing else.

#include "commands/tos.h"
#include "support/sha256.h"

#include <gtest/gtest.h>

#include <functional>

using namespace qm;
using namespace qm::commands;

// Takes the current terms as a base, applies one edit at a time to a fresh copy and compares the
// recomputed checksum with the base's. The base is first shown to be lower-case hex and equal on a
// second call, since the cases lean on it. The edits index directly, so the terms need at least
// ten sections.
TEST(TosContent, ChecksumProperties) {
  const TosContent base = current_tos_content();
  ASSERT_EQ(base.checksum.size(), 64u);
  EXPECT_EQ(base.checksum.find_first_not_of("0123456789abcdef"), std::string::npos) << base.checksum;
  EXPECT_EQ(current_tos_content().checksum, base.checksum);

  struct Case {
    const char* what;
    std::function<void(TosContent&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"one character of an id", [](TosContent& c) { c.sections[2].id[0] = 'D'; }, false},
      {"one character of a title", [](TosContent& c) { c.sections[9].title.back() = '!'; }, false},
      {"one character of a body", [](TosContent& c) { c.sections[5].content[10] ^= 1; }, false},
      {"a body one byte longer", [](TosContent& c) { c.sections[0].content += " "; }, false},
      {"two sections swapped", [](TosContent& c) { std::swap(c.sections[3], c.sections[4]); }, false},
      {"the version", [](TosContent& c) { c.version = "2.0.0"; }, true},
      {"the date", [](TosContent& c) { c.last_updated = "2030-01-01"; }, true},
      {"a critical flag", [](TosContent& c) { c.sections[0].is_critical = !c.sections[0].is_critical; }, true},
      {"end of a body moved into the next id",
       [](TosContent& c) {
         char last = c.sections[0].content.back();
         c.sections[0].content.pop_back();
         // The checksum runs over joined bytes with no separators: "ab" then "c" gives the same
         // input as "a" then "bc". A body is followed directly by the next section's id.
         c.sections[1].id.insert(c.sections[1].id.begin(), last);
       },
       true},
      {"start of a body moved onto its title",
       [](TosContent& c) {
         c.sections[7].title += c.sections[7].content.substr(0, 5);
         c.sections[7].content.erase(0, 5);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TosContent changed = base;
    c.change(changed);
    // Only the sections are passed in, so version and date cannot influence the result.
    EXPECT_EQ(tos_checksum(changed.sections) == base.checksum, c.same);
  }
  // Nothing at all hashes to the digest of the empty input.
  EXPECT_EQ(tos_checksum({}), sha256_hex(""));
}
