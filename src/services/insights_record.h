#pragma once
// The analysis record of a document: its members, its JSON form (the reply
// member and what the `entities` column holds), the strict readers of that
// form, and the states of the insights row.

#include "support/json.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct ExtractedEntities {
  std::vector<std::string> people;
  std::vector<std::string> organizations;
  std::vector<std::string> dates;
  std::vector<std::string> amounts;

  bool operator==(const ExtractedEntities&) const = default;
};

struct DocumentInsights {
  std::string summary;
  std::vector<std::string> key_points;
  std::vector<std::string> action_items;
  std::string document_type;
  std::string business_context;
  std::string priority;
  std::vector<std::string> topics;
  ExtractedEntities entities;
  std::string sentiment;
  std::vector<std::string> risk_factors;
  std::vector<std::string> opportunities;
  float confidence = 0.0f;

  bool operator==(const DocumentInsights&) const = default;
};

// The strings as a JSON array, in order (the record's lists and the `topics` column).
json string_list_json(const std::vector<std::string>& v);

// The JSON forms: every member, in field order; `confidence` in its shortest
// 32-bit form, null when not finite.
json to_json(const ExtractedEntities& e);
json to_json(const DocumentInsights& r);
// Compact text of the JSON form (what the `entities` column holds).
std::string to_json_text(const DocumentInsights& r);

// Strict readers: one object (or an array of the field values in order) and
// nothing after it. A member given twice, of the wrong type or null, an
// array with too many elements, or no summary fails; unknown keys are skipped.
std::expected<DocumentInsights, std::string> read_document_insights(std::string_view text);
std::expected<ExtractedEntities, std::string> read_extracted_entities(std::string_view text);

enum class InsightStatus { Pending, Generating, Ready, Failed, Skipped };

std::string_view insight_status_text(InsightStatus s);
// Lower-cased, then one of the five texts; anything else is pending.
InsightStatus parse_insight_status(std::string_view text);

}  // namespace qm
