/*
 * Keeps one analysis per document in the `insights` table and rebuilds it on reading. The writer
 * stores the record in two ways: some fields in their own columns, and the whole record as JSON in
 * the `entities` column. The reader joins the two again, letting the columns win and falling back
 * step by step when the JSON can't be read as a whole record. Both writers first ask whether a row
 * exists and then update or insert, which relies on nothing else writing through the connection in
 * between.
 */
#include "services/insights_store.h"

#include "support/time.h"
#include "support/uuid.h"

namespace qm {

namespace {

// EXISTS yields one row holding 0 or 1 even when nothing matches, so an unknown document comes
// back as false and an error means the query itself failed.
Result<bool> insights_row_exists(db::Connection& conn, const std::string& document_id) {
  return conn.query_row("SELECT EXISTS(SELECT 1 FROM insights WHERE document_id = ?)", {document_id},
                        [](db::Statement& st) -> Result<bool> {
                          QM_TRY_ASSIGN(auto v, st.i64(0));
                          return v != 0;
                        });
}

// A REAL narrowed to 32 bits, an INTEGER converted, NULL as 0.0; text or a
// blob is an error.
Result<float> read_confidence(const db::Statement& st, int i) {
  switch (st.column_type(i)) {
    case db::ColumnType::Null: return 0.0f;
    case db::ColumnType::Integer: {
      QM_TRY_ASSIGN(auto v, st.i64(i));
      return static_cast<float>(v);
    }
    default: {
      QM_TRY_ASSIGN(auto v, st.f64(i));
      return static_cast<float>(v);
    }
  }
}

// The topics column as a list; anything but an array of strings is empty.
std::vector<std::string> topics_from(const std::optional<std::string>& text) {
  if (!text) return {};
  auto v = parse_call_json(*text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const json& e : *v) {
    // One wrong element discards the topics already collected: ["tax", 7] gives an empty list, not
    // ["tax"].
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// An update touches only the state and its time, so an earlier analysis stays in the row and can
// still be read while a new run is marked as generating.
VoidResult set_insight_status(db::Connection& conn, const std::string& document_id, InsightStatus status) {
  std::string now = time::now_rfc3339();
  QM_TRY_ASSIGN(auto exists, insights_row_exists(conn, document_id));
  std::string text(insight_status_text(status));
  QM_TRY(exists ? conn.execute("UPDATE insights SET status = ?, updated_at = ? WHERE document_id = ?",
                               {text, now, document_id})
                : conn.execute("INSERT INTO insights (id, document_id, status, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?)",
                               {uuid::new_v4(), document_id, text, now, now}));
  return {};
}

Result<std::optional<StoredInsights>> get_stored_insights(db::Connection& conn, const std::string& document_id) {
  // The column numbers used below (0 for `id` to 12 for `updated_at`) follow the order of this
  // list; a column added in the middle shifts every later one.
  QM_TRY_ASSIGN(auto st, conn.prepare("SELECT id, document_id, summary, document_type, topics, entities,\n"
                                      "  sentiment, confidence, status, model_version, generation_time_ms,\n"
                                      "  created_at, updated_at\n"
                                      "FROM insights\n"
                                      "WHERE document_id = ?"));
  QM_TRY(st.bind_all({document_id}));
  QM_TRY_ASSIGN(auto has, st.step());
  if (!has) return std::optional<StoredInsights>{};

  StoredInsights s;
  QM_TRY_ASSIGN(auto status, st.text(8));
  QM_TRY_ASSIGN(auto topics_text, st.opt_text(4));
  QM_TRY_ASSIGN(auto entities_text, st.opt_text(5));
  QM_TRY_ASSIGN(auto summary, st.opt_text(2));

  // The summary column decides whether there is an analysis. Without it the row still yields its
  // status, times and model, with `insights` left empty.
  if (summary) {
    std::vector<std::string> topics = topics_from(topics_text);
    QM_TRY_ASSIGN(auto document_type, st.opt_text(3));
    QM_TRY_ASSIGN(auto sentiment, st.opt_text(6));
    QM_TRY_ASSIGN(auto confidence, read_confidence(st, 7));

    std::optional<DocumentInsights> whole;
    if (entities_text)
      if (auto r = read_document_insights(*entities_text)) whole = std::move(*r);
    DocumentInsights record;
    if (whole) {
      // The columns are the truth for the fields they hold; the JSON keeps the rest.
      record = std::move(*whole);
    } else {
      // The JSON was absent or not a whole record, so fields without a column get fixed values or
      // stay empty. The text is then tried as a bare entities object: one with just the four lists
      // has no summary, fails the first reader and is picked up here.
      record.business_context = "Daily Operations";
      record.priority = "medium";
      if (entities_text)
        if (auto e = read_extracted_entities(*entities_text)) record.entities = std::move(*e);
    }
    // These overwrite the JSON's values even when the column is NULL: a type of "invoice" in the
    // JSON with a NULL `document_type` reads back as "".
    record.summary = *summary;
    record.document_type = document_type.value_or("");
    record.topics = std::move(topics);
    record.sentiment = sentiment.value_or("");
    record.confidence = confidence;
    s.insights = std::move(record);
  }

  QM_TRY_ASSIGN(s.id, st.text(0));
  QM_TRY_ASSIGN(s.document_id, st.text(1));
  QM_TRY_ASSIGN(s.model_version, st.opt_text(9));
  QM_TRY_ASSIGN(s.generation_time_ms, st.opt_i64(10));
  QM_TRY_ASSIGN(s.created_at, st.text(11));
  QM_TRY_ASSIGN(s.updated_at, st.opt_text(12));
  s.status = parse_insight_status(status);
  return std::optional<StoredInsights>(std::move(s));
}

VoidResult serialize_insights_field(json& object, const std::optional<DocumentInsights>& insights) {
  // A JSON null is refused here as well; in an object, an "insights" member already present is
  // replaced.
  if (!object.is_object()) return std::unexpected(AppError::serialization("the insights member needs an object"));
  object["insights"] = insights ? to_json(*insights) : json(nullptr);
  return {};
}

// Writes the analysis and the ready state in one statement, so a row is not marked ready ahead of
// its content. An existing row keeps its `id` and `created_at`.
VoidResult store_insights_row(db::Connection& conn, const std::string& document_id, const DocumentInsights& r,
                              int64_t generation_time_ms) {
  std::string now = time::now_rfc3339();
  std::string topics = dump_json(string_list_json(r.topics));
  // Despite the column's name this is the whole record, since key points, action items, priority
  // and the like have no column of their own.
  std::string record = to_json_text(r);
  QM_TRY_ASSIGN(auto exists, insights_row_exists(conn, document_id));
  // Widening is exact, so narrowing on reading returns the same float: 0.85f is stored as roughly
  // 0.850000024 and comes back as 0.85f.
  auto confidence = static_cast<double>(r.confidence);
  std::string ready(insight_status_text(InsightStatus::Ready));
  std::string model(INSIGHTS_MODEL_VERSION);
  // Values bind by position, so each list must keep the order of its own statement; `document_id`
  // comes last in the update but second in the insert.
  QM_TRY(exists ? conn.execute("UPDATE insights SET\n"
                               "  summary = ?,\n"
                               "  document_type = ?,\n"
                               "  topics = ?,\n"
                               "  entities = ?,\n"
                               "  sentiment = ?,\n"
                               "  confidence = ?,\n"
                               "  status = ?,\n"
                               "  model_version = ?,\n"
                               "  generation_time_ms = ?,\n"
                               "  updated_at = ?\n"
                               "WHERE document_id = ?",
                               {r.summary, r.document_type, topics, record, r.sentiment, confidence, ready, model,
                                generation_time_ms, now, document_id})
                : conn.execute("INSERT INTO insights (\n"
                               "  id, document_id, summary, document_type, topics, entities,\n"
                               "  sentiment, confidence, status, model_version, generation_time_ms,\n"
                               "  created_at, updated_at\n"
                               ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               {uuid::new_v4(), document_id, r.summary, r.document_type, topics, record, r.sentiment,
                                confidence, ready, model, generation_time_ms, now, now}));
  return {};
}

}  // namespace qm
