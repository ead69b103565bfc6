#pragma once
// The insights row of a document: its state, the finished record written into
// its columns and JSON form, and the row read back. The caller holds the
// connection mutex for every call.

#include "db/sqlite.h"
#include "services/insights_record.h"
#include "support/error.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct StoredInsights {
  std::string id;
  std::string document_id;
  std::optional<DocumentInsights> insights;
  InsightStatus status = InsightStatus::Pending;
  std::optional<std::string> model_version;
  std::optional<int64_t> generation_time_ms;
  std::string created_at;
  std::optional<std::string> updated_at;
};

inline constexpr std::string_view INSIGHTS_MODEL_VERSION = "qwen2.5-vl-7b-instruct-q4_k_m";

// Records a state, creating a state-only row when the document has none.
VoidResult set_insight_status(db::Connection& conn, const std::string& document_id, InsightStatus status);

// None when the document has no row. Unreadable JSON only selects fallbacks;
// a column of the wrong storage class is an error.
Result<std::optional<StoredInsights>> get_stored_insights(db::Connection& conn, const std::string& document_id);

// Writes the member "insights" (the record or null) into `object`; fails
// when `object` is not an object.
VoidResult serialize_insights_field(json& object, const std::optional<DocumentInsights>& insights);

// Writes a finished record into the document's row, ready, with
// INSIGHTS_MODEL_VERSION and the run's time; creates the row when there is none.
VoidResult store_insights_row(db::Connection& conn, const std::string& document_id, const DocumentInsights& r,
                              int64_t generation_time_ms);

}  // namespace qm
