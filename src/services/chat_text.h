#pragma once
// The chat's text functions: keywords, their counts in a text (a kernel that
// takes the widest vectors the processor has) and the excerpt ranking that
// grounds an answer without any index. Context discovery counts with them too.

#include "db/sqlite.h"
#include "support/error.h"

#include <unicode/umachine.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qm::chat {

// How much of a document's text the ranking and the turn look at, in bytes.
inline constexpr size_t kScanBytes = 80'000;

// One code point at s[i]: the value (negative for an invalid byte) and the
// position after it.
std::pair<UChar32, size_t> next_code_point(std::string_view s, size_t i);

inline constexpr std::array<std::string_view, 32> CHAT_STOP_WORDS = {
    "the",   "and",   "for",  "with",  "that",  "this",   "from",  "what",  "when", "where", "which",
    "about", "into",  "your", "their", "have",  "has",    "were",  "was",   "are",  "but",   "not",
    "can",   "could", "should", "would", "who", "why",    "how",   "does",  "did",  "document"};

using StopSet = std::unordered_set<std::string_view>;

// Lower-cased runs of letters and digits longer than 2 bytes that are not in
// `stop`, in text order, repeats included.
std::vector<std::string> tokenize_keywords(std::string_view text, const StopSet& stop);
std::vector<std::string> extract_keywords(std::string_view question);
// Non-overlapping occurrences of every keyword in the lower-cased first
// `max_bytes` of `text`, summed (a keyword listed twice counts twice).
uint64_t keyword_score(std::string_view text, const std::vector<std::string>& keywords);
uint64_t count_occurrences(std::string_view text, const std::vector<std::string>& keywords, size_t max_bytes);
// The same count over a text the caller gives up, lower-cased where it lies.
uint64_t count_occurrences(std::string&& text, const std::vector<std::string>& keywords, size_t max_bytes);
// The first `max_bytes` bytes of a document's text and the byte after them
// (where a cut looks for its character boundary), with the whole text's size,
// given the row's rowid and typeof(extracted_text): a NULL text is empty, any
// storage class but TEXT an error. The rest of a longer text is never read.
Result<db::Connection::ValuePrefix> read_text_prefix(db::Connection& conn, int64_t rowid, std::string_view type,
                                                     size_t max_bytes);
// The best sentences of the text's first 80,000 bytes for the question, best
// first, each at most 320 bytes (then cut at white space and ended with "...").
std::vector<std::string> find_relevant_excerpts(std::string_view text, std::string_view question,
                                                size_t max_count);

}  // namespace qm::chat
