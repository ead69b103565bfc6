#pragma once
// The stored analysis of a document: reading its insights row and writing it
// into a reply.

#include "db/sqlite.h"
#include "error.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// One insights row as read back. `insights` is the stored analysis record in
// its JSON form, none when the row carries only a state.
struct StoredInsights {
  std::string id;
  std::string document_id;
  std::optional<json> insights;
  std::string status;
  std::optional<std::string> model_version;
  std::optional<int64_t> generation_time_ms;
  std::string created_at;
  std::optional<std::string> updated_at;
};

// None when the document has no insights row.
Result<std::optional<StoredInsights>> get_stored_insights(db::Connection& conn, const std::string& document_id);

// Writes the member "insights" into `object`: the record, or null.
void serialize_insights_field(json& object, const std::optional<json>& insights);

}  // namespace qm
