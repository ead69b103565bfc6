#include "services/insights_service.h"

namespace qm {

Result<std::optional<StoredInsights>> get_stored_insights(db::Connection& conn, const std::string& document_id) {
  auto st = conn.prepare(
      "SELECT id, document_id, summary, document_type, topics, entities,\n"
      "  sentiment, confidence, status, model_version, generation_time_ms,\n"
      "  created_at, updated_at\n"
      "FROM insights\n"
      "WHERE document_id = ?");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all({document_id}); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<StoredInsights>{};

  StoredInsights s;
  auto status = st->text(8);
  if (!status) return std::unexpected(status.error());
  auto summary = st->opt_text(2);
  if (!summary) return std::unexpected(summary.error());
  auto record = st->opt_text(5);
  if (!record) return std::unexpected(record.error());
  // The entities column holds the whole analysis record; a row without a
  // summary carries only a state, and text that is not a JSON object is no
  // record.
  if (*summary && *record) {
    json j = json::parse(**record, nullptr, false);
    if (!j.is_discarded() && j.is_object()) s.insights = std::move(j);
  }
  auto id = st->text(0);
  if (!id) return std::unexpected(id.error());
  auto doc = st->text(1);
  if (!doc) return std::unexpected(doc.error());
  auto model = st->opt_text(9);
  if (!model) return std::unexpected(model.error());
  auto gen = st->opt_i64(10);
  if (!gen) return std::unexpected(gen.error());
  auto created = st->text(11);
  if (!created) return std::unexpected(created.error());
  auto updated = st->opt_text(12);
  if (!updated) return std::unexpected(updated.error());
  s.id = std::move(*id);
  s.document_id = std::move(*doc);
  s.status = std::move(*status);
  s.model_version = std::move(*model);
  s.generation_time_ms = *gen;
  s.created_at = std::move(*created);
  s.updated_at = std::move(*updated);
  return std::optional<StoredInsights>(std::move(s));
}

void serialize_insights_field(json& object, const std::optional<json>& insights) {
  object["insights"] = insights ? *insights : json(nullptr);
}

}  // namespace qm
