#pragma once
// Finds other ready documents of the library that may help answer a chat
// message: those sharing entities with the chat's document and those linked to
// entities whose names contain the message's words, kept only when their text
// mentions those words at least twice.

#include "db/sqlite.h"
#include "support/error.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::context_discovery {

enum class DiscoveryReason { SharedEntities, KeywordEntityMatch };
std::string_view reason_name(DiscoveryReason r);

struct DiscoveredContext {
  std::string document_id;
  std::string filename;
  std::vector<std::string> shared_entities;
  uint64_t score = 0;
  DiscoveryReason reason = DiscoveryReason::SharedEntities;
};

inline constexpr std::array<std::string_view, 52> DISCOVERY_STOP_WORDS = {
    "the",   "and",    "for",    "with",  "that",     "this",      "from",  "what",  "when", "where", "which",
    "about", "into",   "your",   "their", "have",     "has",       "were",  "was",   "are",  "but",   "not",
    "can",   "could",  "should", "would", "who",      "why",       "how",   "does",  "did",  "document",
    "documents", "tell", "show", "find",  "give",     "get",       "any",   "all",   "some", "more",  "other",
    "also",  "there",  "these",  "those", "than",     "then",      "just",  "only",  "very"};

std::vector<std::string> extract_discovery_keywords(std::string_view query);
// Keyword occurrences in the first 50,000 bytes of the document's text; 0
// when it cannot be read.
uint64_t count_keyword_occurrences(db::Connection& conn, const std::string& document_id,
                                   const std::vector<std::string>& keywords);
// At most `max` documents, best first; equal scores keep the order in which
// they were found. Fails only when a listing statement cannot run.
Result<std::vector<DiscoveredContext>> discover_context(db::Connection& conn, const std::string& document_id,
                                                        std::string_view query, size_t max);

}  // namespace qm::context_discovery
