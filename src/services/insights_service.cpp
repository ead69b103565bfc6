/*
 * Runs the document analysis and keeps its row. The run marks the row as generating, asks the
 * model for a record from the start of the text, then asks for names chunk by chunk, merges and
 * bounds them, writes the row, and last links the names to the library. Model replies go through
 * lenient parsers that fill in defaults, while stored JSON goes through strict readers that fail
 * on a wrong type. The engine's read lock covers the model calls only and is released before the
 * results are stored. A failed chunk or failed name resolution does not fail the run; a failed
 * summary call or row write does.
 */
#include "services/insights_service.h"

#include "services/entity_resolution.h"
#include "services/entity_service.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"
#include "support/uuid.h"

#include <array>
#include <initializer_list>
#include <thread>
#include <unordered_set>

namespace qm {

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::services::insights_service";
// fill_prompt looks for exactly this text, so the other braces in the prompts, which show the JSON
// layout, are left alone.
constexpr std::string_view kPlaceholder = "{document_text}";
}  // namespace

// The extern is needed because a const at namespace scope is otherwise private to its source file.
// The keys shown in the layout are the ones parse_insights_response looks up, so renaming one here
// means renaming it there. No confidence is asked for; the parser sets a fixed one.
extern const std::string_view SUMMARY_PROMPT = R"PROMPT(You are an AI assistant specialized in document analysis. Analyze the following document and provide structured insights.

Document Content:
---
{document_text}
---

Please provide the following in JSON format:
1. A concise executive summary (2-3 sentences)
2. 3-5 key points from the document
3. Any action items or next steps mentioned
4. Extract entities: people names, organization names, important dates, and monetary amounts
5. Classify the document type (e.g., "Contract", "Invoice", "Report", "Proposal", "Memo", "Policy", "Strategic Report", etc.)
6. Determine business context: one of "Contracts & Agreements", "Financial Documents", "Daily Operations", or "Compliance & Legal"
7. Assess priority level: "high" (urgent/important), "medium" (routine business), or "low" (informational)
8. Overall sentiment of the document
9. Main topics/themes (3-5 topics)
10. Any risk factors mentioned (if applicable)
11. Any opportunities identified (if applicable)

Return a valid JSON object with the following structure:
{
  "summary": "Executive summary string",
  "keyPoints": ["key point 1", "key point 2", "key point 3"],
  "actionItems": ["action item 1", "action item 2"],
  "entities": {
    "people": ["Person Name"],
    "organizations": ["Company Name"],
    "dates": ["January 15, 2025"],
    "amounts": ["$1,000.00"]
  },
  "documentType": "Report",
  "businessContext": "Daily Operations",
  "priority": "medium",
  "sentiment": "neutral",
  "topics": ["topic1", "topic2"],
  "riskFactors": ["risk factor 1"],
  "opportunities": ["opportunity 1"]
}

Respond with ONLY the JSON object, no other text.)PROMPT";

// The four keys must stay the ones extract_entities_chunked reads from each reply; a renamed key
// would give an empty list without any error.
extern const std::string_view NER_PROMPT = R"PROMPT(Extract ALL named entities from the following text. Be exhaustive - find every single entity mentioned.

Text:
---
{document_text}
---

Instructions:
1. Extract EVERY person name mentioned (full names, partial names, titles with names)
2. Extract EVERY organization name (companies, agencies, institutions, teams, departments)
3. Extract EVERY date and time reference (specific dates, relative dates, time periods)
4. Extract EVERY monetary amount (prices, costs, revenues, budgets, salaries)

Be thorough:
- Include company names even if abbreviated (e.g., "IBM", "AWS", "CBTS")
- Include subsidiaries, partners, vendors, and competitors mentioned
- Include dates in any format (MM/DD/YY, January 1, 2025, Q1 2025, FY2024)
- Include currency amounts in any format ($1M, $1,000,000, 1 million dollars)

Return a JSON object:
{
  "people": ["Person Name 1", "Person Name 2"],
  "organizations": ["Company A", "Company B", "Agency C"],
  "dates": ["January 15, 2025", "Q1 2025", "FY2024"],
  "amounts": ["$1,000,000", "$50M", "2.5 billion"]
}

Respond with ONLY the JSON object, no other text.)PROMPT";

// ---- Records ---------------------------------------------------------------

namespace {

// The value is an array from the start, so no strings give [] and not null.
json string_list_json(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

using ReadFail = std::unexpected<std::string>;

// Gives back the error wrapper alone, which converts to the result type of whichever reader
// returns it.
ReadFail invalid_type(std::string_view field, std::string_view wanted) {
  return ReadFail(fmt::format("invalid type for field `{}`: expected {}", field, wanted));
}

std::expected<std::string, std::string> read_text(const json& v, std::string_view field) {
  if (!v.is_string()) return invalid_type(field, "a string");
  return v.get<std::string>();
}

// All or nothing: ["a", 1] fails as a whole. Compare json_string_list, which would keep "a" and
// skip the number.
std::expected<std::vector<std::string>, std::string> read_list(const json& v, std::string_view field) {
  if (!v.is_array()) return invalid_type(field, "a list of strings");
  std::vector<std::string> out;
  for (const json& e : v) {
    if (!e.is_string()) return invalid_type(field, "a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<float, std::string> read_float(const json& v, std::string_view field) {
  if (!v.is_number()) return invalid_type(field, "a number");
  return static_cast<float>(v.get<double>());
}

// Reads a record's members by field index, from an object (by key, each at
// most once, unknown keys skipped) or from an array (in field order).
// `set(i, value)` reads field i. Returns which fields were given.
template <size_t N, class Set>
std::expected<std::array<bool, N>, std::string> read_fields(const json& v, const std::array<std::string_view, N>& keys,
                                                            std::string_view record, Set&& set) {
  // All flags start false, so a field that never turns up can be told from one given with an empty
  // value.
  std::array<bool, N> given{};
  if (v.is_object()) {
    for (const auto& [k, value] : v.get_ref<const json::object_t&>()) {
      for (size_t i = 0; i < N; ++i) {
        if (k != keys[i]) continue;
        // Two members with the same key both reach this loop because the parser keeps them; the
        // second finds its flag set and ends the read.
        if (given[i]) return ReadFail(fmt::format("duplicate field `{}`", keys[i]));
        given[i] = true;
        if (auto r = set(i, value); !r) return ReadFail(r.error());
      }
    }
    return given;
  }
  if (v.is_array()) {
    // Too many elements is an error, too few is not: missing trailing fields stay unmarked and
    // keep their defaults.
    if (v.size() > N) return ReadFail(fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, N));
    for (size_t i = 0; i < v.size(); ++i) {
      given[i] = true;
      if (auto r = set(i, v[i]); !r) return ReadFail(r.error());
    }
    return given;
  }
  return ReadFail(fmt::format("invalid type: expected {}", record));
}

constexpr std::array<std::string_view, 4> kEntityKeys = {"people", "organizations", "dates", "amounts"};

std::expected<ExtractedEntities, std::string> entities_from(const json& v) {
  ExtractedEntities e;
  // Pointers in kEntityKeys order, so one callback can serve the four lists by index.
  std::array<std::vector<std::string>*, 4> fields = {&e.people, &e.organizations, &e.dates, &e.amounts};
  auto given = read_fields(v, kEntityKeys, "struct ExtractedEntities",
                           [&](size_t i, const json& value) -> std::expected<void, std::string> {
                             auto list = read_list(value, kEntityKeys[i]);
                             if (!list) return ReadFail(list.error());
                             *fields[i] = std::move(*list);
                             return {};
                           });
  if (!given) return ReadFail(given.error());
  return e;
}

// Order matters twice: it numbers the cases in insights_from and fixes the meaning of each place
// in the array form.
constexpr std::array<std::string_view, 12> kInsightKeys = {
    "summary", "keyPoints", "actionItems", "documentType", "businessContext", "priority",
    "topics",  "entities",  "sentiment",   "riskFactors",  "opportunities",   "confidence"};

std::expected<DocumentInsights, std::string> insights_from(const json& v) {
  DocumentInsights r;
  auto text = [](std::string& out, const json& value, std::string_view key) -> std::expected<void, std::string> {
    auto t = read_text(value, key);
    if (!t) return ReadFail(t.error());
    out = std::move(*t);
    return {};
  };
  auto list = [](std::vector<std::string>& out, const json& value,
                 std::string_view key) -> std::expected<void, std::string> {
    auto l = read_list(value, key);
    if (!l) return ReadFail(l.error());
    out = std::move(*l);
    return {};
  };
  auto given = read_fields(v, kInsightKeys, "struct DocumentInsights",
                           [&](size_t i, const json& value) -> std::expected<void, std::string> {
                             std::string_view key = kInsightKeys[i];
                             switch (i) {
                               case 0: return text(r.summary, value, key);
                               case 1: return list(r.key_points, value, key);
                               case 2: return list(r.action_items, value, key);
                               case 3: return text(r.document_type, value, key);
                               case 4: return text(r.business_context, value, key);
                               case 5: return text(r.priority, value, key);
                               case 6: return list(r.topics, value, key);
                               case 7: {
                                 // The nested record goes through the same strict reading, so one
                                 // bad list inside it fails the whole record.
                                 auto e = entities_from(value);
                                 if (!e) return ReadFail(e.error());
                                 r.entities = std::move(*e);
                                 return {};
                               }
                               case 8: return text(r.sentiment, value, key);
                               case 9: return list(r.risk_factors, value, key);
                               case 10: return list(r.opportunities, value, key);
                               // What is left is index 11, "confidence"; a null there is not a
                               // number and fails, so a record written with a non-finite
                               // confidence cannot be read back whole.
                               default: {
                                 auto f = read_float(value, key);
                                 if (!f) return ReadFail(f.error());
                                 r.confidence = *f;
                                 return {};
                               }
                             }
                           });
  if (!given) return ReadFail(given.error());
  // Checked after the walk, since members may come in any order. An empty array also ends here, as
  // it marks no field.
  if (!(*given)[0]) return ReadFail(std::string("missing field `summary`"));
  return r;
}

// One JSON value and nothing after it but white space; members given twice stay visible.
std::expected<json, std::string> parse_record_text(std::string_view text) {
  auto v = parse_call_json(text);
  if (!v) return ReadFail(std::string("not a JSON value"));
  return std::move(*v);
}

}  // namespace

json to_json(const ExtractedEntities& e) {
  json j = json::object();
  j["people"] = string_list_json(e.people);
  j["organizations"] = string_list_json(e.organizations);
  j["dates"] = string_list_json(e.dates);
  j["amounts"] = string_list_json(e.amounts);
  return j;
}

json to_json(const DocumentInsights& r) {
  json j = json::object();
  j["summary"] = r.summary;
  j["keyPoints"] = string_list_json(r.key_points);
  j["actionItems"] = string_list_json(r.action_items);
  j["documentType"] = r.document_type;
  j["businessContext"] = r.business_context;
  j["priority"] = r.priority;
  j["topics"] = string_list_json(r.topics);
  j["entities"] = to_json(r.entities);
  j["sentiment"] = r.sentiment;
  j["riskFactors"] = string_list_json(r.risk_factors);
  j["opportunities"] = string_list_json(r.opportunities);
  // Keeps the shortest 32-bit form; 0.7 widened to a double would otherwise be written as
  // 0.699999988079071.
  j["confidence"] = json_float(r.confidence);
  return j;
}

std::string to_json_text(const DocumentInsights& r) { return dump_json(to_json(r)); }

std::expected<DocumentInsights, std::string> read_document_insights(std::string_view text) {
  auto v = parse_record_text(text);
  if (!v) return ReadFail(v.error());
  return insights_from(*v);
}

std::expected<ExtractedEntities, std::string> read_extracted_entities(std::string_view text) {
  auto v = parse_record_text(text);
  if (!v) return ReadFail(v.error());
  return entities_from(*v);
}

std::string_view insight_status_text(InsightStatus s) {
  switch (s) {
    case InsightStatus::Pending: return "pending";
    case InsightStatus::Generating: return "generating";
    case InsightStatus::Ready: return "ready";
    case InsightStatus::Failed: return "failed";
    case InsightStatus::Skipped: return "skipped";
  }
  // For a value outside the enumerators only; the states themselves all return above.
  return "pending";
}

InsightStatus parse_insight_status(std::string_view text) {
  std::string lower = utf8::to_lower(text);
  // Going through insight_status_text keeps reading and writing in step: "Ready" is lowered to
  // "ready" and matches. A state left out of this list would read back as pending.
  for (InsightStatus s : {InsightStatus::Pending, InsightStatus::Generating, InsightStatus::Ready,
                          InsightStatus::Failed, InsightStatus::Skipped})
    if (lower == insight_status_text(s)) return s;
  return InsightStatus::Pending;
}

// Gives the enumerator's own spelling; a value outside the enumerators reads as the first step.
std::string_view insights_step_name(InsightsStep s) {
  switch (s) {
    case InsightsStep::Summary: return "Summary";
    case InsightsStep::NerExtraction: return "NerExtraction";
    case InsightsStep::EntityResolution: return "EntityResolution";
  }
  return "Summary";
}

// ---- Store -----------------------------------------------------------------

namespace {

// SELECT EXISTS yields one row holding 0 or 1 even when the document has no insights, so a missing
// row is an answer here and not an error.
Result<bool> insights_row_exists(db::Connection& conn, const std::string& document_id) {
  return conn.query_row("SELECT EXISTS(SELECT 1 FROM insights WHERE document_id = ?)", {document_id},
                        [](db::Statement& st) -> Result<bool> {
                          auto v = st.i64(0);
                          QM_TRY(v);
                          return *v != 0;
                        });
}

// A REAL narrowed to 32 bits, an INTEGER converted, NULL as 0.0; text or a
// blob is an error.
Result<float> read_confidence(const db::Statement& st, int i) {
  // Dispatches on the type of the stored value, because SQLite lets one column hold different
  // types from row to row.
  switch (st.column_type(i)) {
    case db::ColumnType::Null: return 0.0f;
    case db::ColumnType::Integer: {
      auto v = st.i64(i);
      QM_TRY(v);
      return static_cast<float>(*v);
    }
    default: {
      auto v = st.f64(i);
      QM_TRY(v);
      return static_cast<float>(*v);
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
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// Touches only the status and the update time, so a document analysed before keeps its summary and
// lists while a new run is going or after it fails. The lookup and the write are two statements;
// they rely on nobody else adding the row in between.
VoidResult set_insight_status(db::Connection& conn, const std::string& document_id, InsightStatus status) {
  std::string now = time::now_rfc3339();
  auto exists = insights_row_exists(conn, document_id);
  QM_TRY(exists);
  std::string text(insight_status_text(status));
  Result<int64_t> r = *exists
                          ? conn.execute("UPDATE insights SET status = ?, updated_at = ? WHERE document_id = ?",
                                         {text, now, document_id})
                          : conn.execute(
                                "INSERT INTO insights (id, document_id, status, created_at, updated_at) "
                                "VALUES (?, ?, ?, ?, ?)",
                                {uuid::new_v4(), document_id, text, now, now});
  QM_TRY(r);
  return {};
}

// Rebuilds the record from the columns and the JSON together. No row gives an empty optional; a
// row without a summary gives the metadata with no insights. A column that cannot be read fails
// the call, but unreadable JSON in topics or entities only falls back to defaults.
Result<std::optional<StoredInsights>> get_stored_insights(db::Connection& conn, const std::string& document_id) {
  auto st = conn.prepare(
      "SELECT id, document_id, summary, document_type, topics, entities,\n"
      "  sentiment, confidence, status, model_version, generation_time_ms,\n"
      "  created_at, updated_at\n"
      "FROM insights\n"
      "WHERE document_id = ?");
  QM_TRY(st);
  QM_TRY(st->bind_all({document_id}));
  auto has = st->step();
  QM_TRY(has);
  if (!*has) return std::optional<StoredInsights>{};

  StoredInsights s;
  auto status = st->text(8);
  QM_TRY(status);
  auto topics_text = st->opt_text(4);
  QM_TRY(topics_text);
  auto entities_text = st->opt_text(5);
  QM_TRY(entities_text);
  auto summary = st->opt_text(2);
  QM_TRY(summary);

  // The summary decides whether there is a record at all, not the status, so an earlier analysis
  // still shows while the row says "generating" or "failed". An empty but non-null summary counts
  // as a record.
  if (*summary) {
    std::vector<std::string> topics = topics_from(*topics_text);
    auto document_type = st->opt_text(3);
    QM_TRY(document_type);
    auto sentiment = st->opt_text(6);
    QM_TRY(sentiment);
    auto confidence = read_confidence(*st, 7);
    QM_TRY(confidence);

    std::optional<DocumentInsights> whole;
    // The entities column can hold the whole record or just the four name lists. The whole record
    // is tried first because the second reader skips unknown keys: given a whole record, it would
    // succeed with four empty lists.
    if (*entities_text)
      if (auto r = read_document_insights(**entities_text)) whole = std::move(*r);
    DocumentInsights record;
    if (whole) {
      // The columns are the truth for the fields they hold; the JSON keeps the rest.
      record = std::move(*whole);
    } else {
      // These two fields have no column of their own, so without the whole record they get the
      // same defaults the reply parsers use.
      record.business_context = "Daily Operations";
      record.priority = "medium";
      if (*entities_text)
        if (auto e = read_extracted_entities(**entities_text)) record.entities = std::move(*e);
    }
    // Set after either branch, so an edited column wins over the copy in the JSON; a null type or
    // sentiment becomes an empty string even if the JSON has one.
    record.summary = **summary;
    record.document_type = document_type->value_or("");
    record.topics = std::move(topics);
    record.sentiment = sentiment->value_or("");
    record.confidence = *confidence;
    s.insights = std::move(record);
  }

  auto id = st->text(0);
  QM_TRY(id);
  auto doc = st->text(1);
  QM_TRY(doc);
  auto model = st->opt_text(9);
  QM_TRY(model);
  auto gen = st->opt_i64(10);
  QM_TRY(gen);
  auto created = st->text(11);
  QM_TRY(created);
  auto updated = st->opt_text(12);
  QM_TRY(updated);
  s.id = std::move(*id);
  s.document_id = std::move(*doc);
  // An unknown status text reads as pending and does not fail the row.
  s.status = parse_insight_status(*status);
  s.model_version = std::move(*model);
  s.generation_time_ms = *gen;
  s.created_at = std::move(*created);
  s.updated_at = std::move(*updated);
  return std::optional<StoredInsights>(std::move(s));
}

// The member is written even when there is no record, as null, so a reader of the object finds the
// key either way.
VoidResult serialize_insights_field(json& object, const std::optional<DocumentInsights>& insights) {
  if (!object.is_object()) return std::unexpected(AppError::serialization("the insights member needs an object"));
  // The cast to json makes both arms of the conditional one type; a bare nullptr would not match.
  object["insights"] = insights ? to_json(*insights) : json(nullptr);
  return {};
}

// ---- Model calls and replies -------------------------------------------------

std::string fill_prompt(std::string_view prompt, std::string_view text) {
  std::string out;
  out.reserve(prompt.size() + text.size());
  size_t from = 0;
  for (size_t at = prompt.find(kPlaceholder); at != std::string_view::npos; at = prompt.find(kPlaceholder, from)) {
    out.append(prompt.substr(from, at - from));
    out.append(text);
    // Continues after the placeholder, so the next piece starts with the prompt text that follows
    // it.
    from = at + kPlaceholder.size();
  }
  out.append(prompt.substr(from));
  return out;
}

// Recognised by the wording of the error, and both parts must be present, so another 503 is not
// retried. If the engine's wording changes, loading errors turn into plain failures and the
// document is marked failed instead of pending.
bool is_model_loading_error(const AppError& e) {
  std::string text = e.display();
  return text.find("503 Service Unavailable") != std::string::npos && text.find("Loading model") != std::string::npos;
}

// Retries only while the model is loading; other errors come back at once. The wait grows by one
// step per attempt: with a step of 1000 ms it is 1000, then 2000, then 3000. The calling thread
// sleeps here, so whatever locks the caller holds stay held.
Result<std::string> call_model_with_retry(const AiEngine& engine, const std::string& system_prompt,
                                          const std::string& user_prompt, std::chrono::milliseconds retry_delay_step) {
  for (int attempt = 1;; ++attempt) {
    auto reply = engine.chat_completion(system_prompt, user_prompt);
    if (reply) return reply;
    // The limit is tested before the sleep, so the last attempt returns its error without a
    // useless wait.
    if (!is_model_loading_error(reply.error()) || attempt >= MODEL_LOADING_MAX_ATTEMPTS) return reply;
    auto delay = retry_delay_step * attempt;
    QM_WARN(kTarget, "AI model still loading (attempt {}/{}), retrying in {}ms", attempt, MODEL_LOADING_MAX_ATTEMPTS,
            delay.count());
    std::this_thread::sleep_for(delay);
  }
}

namespace {

// The text from the first "{" to the last "}", when the last comes after the first.
std::optional<std::string_view> braced_span(std::string_view reply) {
  // Models often wrap the object in prose or code fences. From "Sure: {"a":1} Done" this keeps
  // {"a":1}. The view points into the reply, which must outlive it.
  size_t open = reply.find('{');
  size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
  return reply.substr(open, close - open + 1);
}

// A missing member, a null or a value of another type all give the fallback, so a caller cannot
// tell these cases apart.
std::string string_member(const json& obj, std::string_view key, std::string_view fallback) {
  auto it = obj.is_object() ? obj.find(key) : obj.end();
  if (obj.is_object() && it != obj.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

std::string normalise_sentiment(std::string_view text) {
  // Limits the field to three values: "Positive" becomes "positive", while "mixed" or a whole
  // phrase becomes "neutral".
  std::string lower = utf8::to_lower(text);
  if (lower == "positive" || lower == "negative" || lower == "neutral") return lower;
  return "neutral";
}

}  // namespace

// Lenient counterpart of read_document_insights: it fails only when there is no braced span or the
// span is not JSON. A missing or mistyped member takes a default, so even {} gives a record with
// an empty summary and type "Other".
Result<DocumentInsights> parse_insights_response(std::string_view reply) {
  auto span = braced_span(reply);
  if (!span) return std::unexpected(AppError::inference_failed("No JSON object found in response"));
  std::string error;
  auto v = parse_json(*span, &error);
  if (!v) return std::unexpected(AppError::inference_failed(fmt::format("Invalid JSON: {}", error)));

  DocumentInsights r;
  r.summary = string_member(*v, "summary", "");
  r.key_points = json_field_string_list(*v, "keyPoints");
  r.action_items = json_field_string_list(*v, "actionItems");
  // The inner call is worked out first and serves as the fallback: "documentType" wins, then
  // "document_type", then "Other".
  r.document_type = string_member(*v, "documentType", string_member(*v, "document_type", "Other"));
  r.business_context = string_member(*v, "businessContext", "Daily Operations");
  auto priority = v->is_object() ? v->find("priority") : v->end();
  // Lower-cased so that "High" and "high" are stored alike. The word is not checked against the
  // three levels named in the prompt.
  r.priority = v->is_object() && priority != v->end() && priority->is_string()
                   ? utf8::to_lower(priority->get<std::string>())
                   : "medium";
  r.topics = json_field_string_list(*v, "topics");
  if (v->is_object()) {
    // An "entities" value that is not an object gives four empty lists, because
    // json_field_string_list checks for that itself.
    if (auto e = v->find("entities"); e != v->end()) {
      r.entities.people = json_field_string_list(*e, "people");
      r.entities.organizations = json_field_string_list(*e, "organizations");
      r.entities.dates = json_field_string_list(*e, "dates");
      r.entities.amounts = json_field_string_list(*e, "amounts");
    }
  }
  r.sentiment = normalise_sentiment(string_member(*v, "sentiment", "neutral"));
  r.risk_factors = json_field_string_list(*v, "riskFactors");
  r.opportunities = json_field_string_list(*v, "opportunities");
  // A fixed value that marks how the record was obtained; the fallback uses a different constant.
  // It does not come from the model.
  r.confidence = PARSED_INSIGHTS_CONFIDENCE;
  return r;
}

// Finds a string member without parsing, for replies that are cut off or broken elsewhere. It
// looks for the quoted key, a colon and an opening quote, with white space allowed between, and
// copies the characters as they stand up to the next quote mark. In {"summary": "Short note",
// "topics": [ it returns Short note although the object never closes.
std::optional<std::string> extract_json_string_field(std::string_view text, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\"";
  auto skip_space = [&](size_t p) {
    size_t len = 0;
    while (p < text.size() && utf8::white_space_at(text, p, len)) p += len;
    return p;
  };
  // A quoted key can also occur as a value: in "kind": "summary", a comma and not a colon follows,
  // so the search moves on to the next occurrence.
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    size_t p = skip_space(at + needle.size());
    if (p >= text.size() || text[p] != ':') continue;
    p = skip_space(p + 1);
    if (p >= text.size() || text[p] != '"') continue;
    // The value starts after the opening quote, so the next quote mark found is the closing one.
    size_t value_start = p + 1;
    size_t value_end = text.find('"', value_start);
    // An empty value does not count, nor one that is never closed.
    if (value_end == std::string_view::npos || value_end == value_start) continue;
    return std::string(text.substr(value_start, value_end - value_start));
  }
  return std::nullopt;
}

// Works on the whole reply, not the braced span, since a missing brace may be why parsing failed.
// Only single strings are recovered; the lists stay empty, so the names of such a document come
// from pass 2 alone. It cannot fail: with nothing found, the record has an empty summary and the
// defaults.
DocumentInsights extract_insights_fallback(std::string_view reply) {
  DocumentInsights r;
  r.summary = extract_json_string_field(reply, "summary").value_or("");
  auto type = extract_json_string_field(reply, "documentType");
  // Same key order as in parse_insights_response, so both paths pick the same type.
  if (!type) type = extract_json_string_field(reply, "document_type");
  r.document_type = type.value_or("Other");
  auto sentiment = extract_json_string_field(reply, "sentiment");
  r.sentiment = sentiment ? normalise_sentiment(*sentiment) : "neutral";
  r.business_context = extract_json_string_field(reply, "businessContext").value_or("Daily Operations");
  r.priority = extract_json_string_field(reply, "priority").value_or("medium");
  r.confidence = FALLBACK_INSIGHTS_CONFIDENCE;
  return r;
}

// ---- Pass 2 ----------------------------------------------------------------

std::vector<TextChunk> split_into_chunks(std::string_view text) {
  const size_t len = text.size();
  // Also covers the empty text, which gives one chunk of length 0, so there is at least one chunk
  // and callers may divide by the count.
  if (len <= CHUNK_SIZE) return {{0, len}};
  std::vector<TextChunk> chunks;
  size_t start = 0;
  while (true) {
    size_t end = std::min(len, start + CHUNK_SIZE);
    // The last chunk needs no cut: when the rest fits, even exactly, it simply runs to the end of
    // the text.
    if (start + CHUNK_SIZE < len) {
      // Every cut sits on a character boundary at or below its byte position.
      end = utf8::floor_char_boundary(text, end);
      size_t window = utf8::floor_char_boundary(text, end - CHUNK_BOUNDARY_WINDOW);
      size_t better = 0;
      // Goes backwards to find the last sentence mark and cuts just after it. Looking at single
      // bytes is enough, because in UTF-8 these ASCII marks never occur inside a longer character.
      for (size_t p = end; p > window; --p) {
        char c = text[p - 1];
        if (c == '.' || c == '!' || c == '?') {
          better = p;
          break;
        }
      }
      // Zero can mean "none found", since a real cut lies above the window's start and so is at
      // least 1.
      if (better == 0) {
        size_t clen = 0;
        // Goes forwards because a character's length is known only from its first byte. It does
        // not stop at a match, so the last white space wins, and the cut falls after it. The step
        // relies on white_space_at setting clen for other characters too.
        for (size_t p = window; p < end; p += clen)
          if (utf8::white_space_at(text, p, clen)) better = p + clen;
      }
      // With neither a mark nor white space in the window, the chunk keeps its full length and may
      // split a word.
      if (better != 0) end = better;
    }
    chunks.push_back({start, end});
    // Must come before the step back, or the overlap would start one more chunk at the end of the
    // text again and again.
    if (end >= len) break;
    // The next chunk repeats the tail of this one, so a name split by the cut is seen whole there
    // if it fits in the overlap. With an overlap of 200 bytes, for example, a chunk ending at 5000
    // is followed by one starting at 4800. Repeated names are removed later.
    start = utf8::floor_char_boundary(text, end - CHUNK_OVERLAP);
  }
  if (chunks.size() > 1)
    QM_INFO(kTarget, "Split {} chars into {} chunks (chunk_size={}, overlap={})", len, chunks.size(), CHUNK_SIZE,
            CHUNK_OVERLAP);
  return chunks;
}

// Lenient on purpose: elements that are not strings are skipped and the rest kept, so ["Ann",
// null, "Bo"] gives Ann and Bo. A value that is no array gives an empty list.
std::vector<std::string> json_string_list(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const json& e : value)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A missing key, a null and a value of the wrong kind all end as an empty list, so callers can
// read model replies without checks of their own.
std::vector<std::string> json_field_string_list(const json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end()) return {};
  return json_string_list(*it);
}

namespace {

// The form in which two names are compared; a name of white space only gives an empty key, which
// the callers drop.
std::string name_key(std::string_view name, bool case_insensitive) {
  std::string_view trimmed = utf8::trim(name);
  return case_insensitive ? utf8::to_lower(trimmed) : std::string(trimmed);
}

// Keeps the first of equal names, in order and exactly as written, with its outer white space.
// Ignoring case, "Acme", " ACME " and "Beta" leave "Acme" and "Beta".
std::vector<std::string> dedupe(const std::vector<std::string>& names, bool case_insensitive) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string key = name_key(name, case_insensitive);
    // The empty test has to come first, because the insert moves the key away. A false second
    // member means that the key was already there.
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace

std::vector<std::string> dedupe_case_insensitive(const std::vector<std::string>& names) { return dedupe(names, true); }
std::vector<std::string> dedupe_exact(const std::vector<std::string>& names) { return dedupe(names, false); }

// Unlike dedupe, this stores the trimmed names. The first list takes priority in order and
// spelling: ["Acme"] with ["ACME ", "Beta"] gives ["Acme", "Beta"] when case is ignored.
std::vector<std::string> merge_entity_lists(const std::vector<std::string>& first,
                                            const std::vector<std::string>& second, bool case_insensitive) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto* list : {&first, &second}) {
    for (const auto& name : *list) {
      std::string key = name_key(name, case_insensitive);
      if (key.empty() || !seen.insert(std::move(key)).second) continue;
      out.emplace_back(utf8::trim(name));
    }
  }
  return out;
}

namespace {

// Keeps the first `most` names of the lists taken in order (people,
// organizations, dates, amounts); returns how many they held before.
size_t keep_first_names(std::initializer_list<std::vector<std::string>*> lists, size_t most) {
  size_t named = 0;
  for (const auto* list : lists) named += list->size();
  size_t room = most;
  // The room is shared, not given per list. With a limit of 5 and lists of 3, 4, 2 and 1 names it
  // goes 5, 2, 0, so 3, 2, 0 and 0 names stay and the result is 10. A list's full size is needed
  // for the sum, which is why counting is a separate loop before this one.
  for (auto* list : lists) {
    if (list->size() > room) list->resize(room);
    room -= list->size();
  }
  return named;
}

}  // namespace

// Asks the model once per chunk and gathers the names. It has no error result: a chunk whose call
// or reply fails is logged and adds nothing, so if all chunks fail the lists are empty and the run
// goes on with the names of pass 1. The caller must keep the engine's read lock for the whole
// call.
ExtractedEntities extract_entities_chunked(const AiEngine& engine, const std::string& document_id,
                                           const std::string& text, const InsightsProgressCallback& progress,
                                           const InsightsTimings& timings) {
  (void)document_id;
  std::vector<TextChunk> chunks = split_into_chunks(text);
  const size_t n = chunks.size();
  QM_INFO(kTarget, "Starting multi-chunk NER extraction: {} chunks from {} chars", n, text.size());
  ExtractedEntities all;
  for (size_t i = 0; i < n; ++i) {
    // The pause falls between chunks, so a document of one chunk does not wait.
    if (i != 0) std::this_thread::sleep_for(timings.pause_between_chunks);
    // Reports the share already done: with four chunks 0, 0.25, 0.5 and 0.75, and the call after
    // the loop adds the 1.0. A failed chunk still counts as done.
    if (progress)
      progress({InsightsStep::NerExtraction, fmt::format("Extracting entities from chunk {}/{}", i + 1, n),
                static_cast<float>(i) / static_cast<float>(n)});
    std::string_view chunk = std::string_view(text).substr(chunks[i].start, chunks[i].end - chunks[i].start);
    // A loading model is waited for here, chunk by chunk; only when its attempts run out does the
    // chunk count as failed.
    auto reply = call_model_with_retry(engine, std::string(NER_SYSTEM_PROMPT), fill_prompt(NER_PROMPT, chunk),
                                       timings.retry_delay_step);
    if (!reply) {
      std::string error = reply.error().display();
      // The cases differ only in the log text; each of them leaves this chunk out and goes on to
      // the next.
      if (error.find("exceeds the available context size") != std::string::npos)
        QM_WARN(kTarget, "NER extraction skipped for chunk {}: input exceeds context window", i);
      else if (is_model_loading_error(reply.error()))
        QM_WARN(kTarget, "NER extraction deferred for chunk {}: model still loading", i);
      else
        QM_WARN(kTarget, "NER extraction failed for chunk {}: {}", i, error);
      continue;
    }
    auto span = braced_span(*reply);
    // The view points into the reply, which stays alive until this round ends, and the parse
    // happens before that.
    std::optional<json> v = span ? parse_json(*span) : std::nullopt;
    if (!v) {
      QM_WARN(kTarget, "Failed to parse NER response for chunk {}", i);
      continue;
    }
    auto people = json_field_string_list(*v, "people");
    auto orgs = json_field_string_list(*v, "organizations");
    auto dates = json_field_string_list(*v, "dates");
    auto amounts = json_field_string_list(*v, "amounts");
    // Bounds one reply before it joins the totals, so a model that repeats itself cannot fill the
    // lists from a single chunk. Amounts are cut first and people last.
    if (size_t named = keep_first_names({&people, &orgs, &dates, &amounts}, MAX_NAMES_PER_NER_REPLY);
        named > MAX_NAMES_PER_NER_REPLY)
      QM_WARN(kTarget, "NER response for chunk {} names {} entities; {} beyond the first {} are dropped", i, named,
              named - MAX_NAMES_PER_NER_REPLY, MAX_NAMES_PER_NER_REPLY);
    QM_DEBUG(kTarget, "Chunk {} NER: {} people, {} orgs, {} dates, {} amounts", i, people.size(), orgs.size(),
             dates.size(), amounts.size());
    all.people.insert(all.people.end(), people.begin(), people.end());
    all.organizations.insert(all.organizations.end(), orgs.begin(), orgs.end());
    all.dates.insert(all.dates.end(), dates.begin(), dates.end());
    all.amounts.insert(all.amounts.end(), amounts.begin(), amounts.end());
  }
  if (progress) progress({InsightsStep::NerExtraction, fmt::format("Entity extraction complete ({} chunks)", n), 1.0f});
  // Overlapping chunks name the same things twice, so duplicates are removed once over all chunks.
  // People and organizations ignore case; dates and amounts must be equal apart from outer white
  // space, so "May 1" and "may 1" both stay.
  ExtractedEntities out{dedupe_case_insensitive(all.people), dedupe_case_insensitive(all.organizations),
                        dedupe_exact(all.dates), dedupe_exact(all.amounts)};
  QM_INFO(kTarget, "Multi-chunk NER complete: {} people, {} orgs, {} dates, {} amounts (from {} chunks)",
          out.people.size(), out.organizations.size(), out.dates.size(), out.amounts.size(), n);
  return out;
}

// ---- The run ---------------------------------------------------------------

namespace {

// For the log only: [a, b], each name passed through debug::text; no names give [].
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += debug::text(names[i]);
  }
  return out + "]";
}

// Writes the record twice over: as single columns and, whole, as JSON in the entities column.
// get_stored_insights needs both, as the action items, risks, business context and others exist
// only in the JSON. The status becomes ready in the same statement, so a ready status is not set
// without the data it stands for.
VoidResult store_insights_row(db::Connection& conn, const std::string& document_id, const DocumentInsights& r,
                              int64_t generation_time_ms) {
  // One time for both columns, so a new row starts with equal creation and update times. An update
  // leaves the id and the creation time as they were.
  std::string now = time::now_rfc3339();
  std::string topics = dump_json(string_list_json(r.topics));
  std::string record = to_json_text(r);
  auto exists = insights_row_exists(conn, document_id);
  QM_TRY(exists);
  // Widening a float to a double is exact, so read_confidence gets the same 32-bit value back.
  auto confidence = static_cast<double>(r.confidence);
  std::string ready(insight_status_text(InsightStatus::Ready));
  std::string model(INSIGHTS_MODEL_VERSION);
  Result<int64_t> w =
      *exists ? conn.execute(
                    "UPDATE insights SET\n"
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
              : conn.execute(
                    "INSERT INTO insights (\n"
                    "  id, document_id, summary, document_type, topics, entities,\n"
                    "  sentiment, confidence, status, model_version, generation_time_ms,\n"
                    "  created_at, updated_at\n"
                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {uuid::new_v4(), document_id, r.summary, r.document_type, topics, record, r.sentiment,
                     confidence, ready, model, generation_time_ms, now, now});
  QM_TRY(w);
  return {};
}

// What the steps of one run share.
struct InsightsRun {
  db::Connection& conn;
  const std::string& document_id;
  const std::string& text;
  const InsightsProgressCallback& progress;
  const InsightsTimings& timings;

  // An empty callback is allowed and skips the report, so the steps need no check of their own.
  void report(InsightsStep step, std::string message, float fraction) const {
    if (progress) progress({step, std::move(message), fraction});
  }
  VoidResult status(InsightStatus s) const { return set_insight_status(conn, document_id, s); }
};

// Pass 1: the record from the start of the text, parsed or, when the reply is
// not the record, taken apart by the fallback.
Result<DocumentInsights> summarise(const InsightsRun& run, const AiEngine& ai) {
  const std::string& text = run.text;
  run.report(InsightsStep::Summary, "Generating document summary", 0.0f);
  // The limit counts bytes, so the cut moves down to a character's start: if a three-byte
  // character begins at byte 19,999, the text ends there and not in its middle. The rest of the
  // document reaches the model in pass 2.
  std::string_view summary_text =
      std::string_view(text).substr(0, utf8::floor_char_boundary(text, SUMMARY_TEXT_LIMIT));
  QM_INFO(kTarget, "Pass 1: Generating insights for document {} ({} chars for summary)", run.document_id,
          summary_text.size());
  auto reply = call_model_with_retry(ai, std::string(SUMMARY_SYSTEM_PROMPT), fill_prompt(SUMMARY_PROMPT, summary_text),
                                     run.timings.retry_delay_step);
  if (!reply) {
    QM_ERROR(kTarget, "AI inference failed for document {}: {}", run.document_id, reply.error().display());
    return std::unexpected(reply.error());
  }
  DocumentInsights record;
  if (auto parsed = parse_insights_response(*reply)) {
    record = std::move(*parsed);
  } else {
    QM_WARN(kTarget, "Failed to parse AI response for document {}: {}. Using fallback extraction.", run.document_id,
            parsed.error().display());
    // The raw reply is used again here, since the failed parse leaves nothing to build on.
    record = extract_insights_fallback(*reply);
  }
  run.report(InsightsStep::Summary, "Summary complete", 1.0f);
  return record;
}

// Pass 2's names joined to pass 1's, each list's first spelling kept.
void merge_extracted_entities(DocumentInsights& record, const ExtractedEntities& ner) {
  size_t pass1_orgs = record.entities.organizations.size();
  // Pass 1 goes first, so its names keep their spelling and come before the new ones, which also
  // lets them survive the bound applied afterwards. The flags repeat the rule of pass 2: case is
  // ignored for people and organizations but not for dates and amounts.
  ExtractedEntities merged{merge_entity_lists(record.entities.people, ner.people, true),
                           merge_entity_lists(record.entities.organizations, ner.organizations, true),
                           merge_entity_lists(record.entities.dates, ner.dates, false),
                           merge_entity_lists(record.entities.amounts, ner.amounts, false)};
  QM_INFO(kTarget, "Entity merge complete: Pass1 had {} orgs, NER had {} orgs, merged has {} orgs", pass1_orgs,
          ner.organizations.size(), merged.organizations.size());
  record.entities = std::move(merged);
}

// The names the analysis keeps and resolves, whatever number of chunks gave them.
void bound_document_names(const std::string& document_id, ExtractedEntities& e) {
  // Applied after the merge, because names from both passes count together. The order of the lists
  // decides what goes: amounts first, then dates, then organizations, and people last.
  if (size_t named = keep_first_names({&e.people, &e.organizations, &e.dates, &e.amounts}, MAX_NAMES_PER_DOCUMENT);
      named > MAX_NAMES_PER_DOCUMENT)
    QM_WARN(kTarget, "Document {} names {} entities; {} beyond the first {} are dropped", document_id, named,
            named - MAX_NAMES_PER_DOCUMENT, MAX_NAMES_PER_DOCUMENT);
}

int64_t milliseconds_since(std::chrono::steady_clock::time_point started) {
  // The steady clock does not follow changes of the system time, so a clock adjustment during a
  // run cannot distort the duration.
  auto elapsed = std::chrono::steady_clock::now() - started;
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// When resolution fails, the names are still linked to the document, each as
// an entity of its own.
void store_entities_unresolved(const InsightsRun& run, const ExtractedEntities& e) {
  const std::string& document_id = run.document_id;
  auto basic = store_entities_basic(run.conn, time::now_rfc3339(), document_id, e.people, e.organizations, e.dates,
                                    e.amounts);
  // Neither outcome is passed on: the analysis itself is already stored, so a failure is only
  // logged, and progress still reaches 1.0 so that a listener sees the step end.
  if (basic) {
    QM_INFO(kTarget, "Fallback entity storage succeeded for document {}: {} entities stored", document_id, *basic);
    run.report(InsightsStep::EntityResolution, fmt::format("Entities stored ({} total)", *basic), 1.0f);
  } else {
    QM_ERROR(kTarget, "Fallback entity storage also failed for document {}: {}", document_id,
             basic.error().display());
    run.report(InsightsStep::EntityResolution, "Entity storage skipped", 1.0f);
  }
}

// Pass 3: the names matched to the library's entities or made new ones. A
// failure here leaves the stored record as it is.
void resolve_entities(const InsightsRun& run, const EmbeddingsService& embeddings, const ExtractedEntities& e) {
  const std::string& document_id = run.document_id;
  const std::string& text = run.text;
  run.report(InsightsStep::EntityResolution, "Resolving entities", 0.0f);
  size_t total = e.people.size() + e.organizations.size() + e.dates.size() + e.amounts.size();
  QM_INFO(kTarget, "Pass 3: Resolving {} entities for document {} (people: {}, orgs: {})", total, document_id,
          name_list(e.people), name_list(e.organizations));
  // The beginning of the text goes along as context for matching, cut at a character's start. It
  // is a copy because the call takes a string of its own, not a view.
  std::string context(std::string_view(text).substr(0, utf8::floor_char_boundary(text, ENTITY_CONTEXT_TEXT_LIMIT)));
  run.report(InsightsStep::EntityResolution, fmt::format("Building entity graph ({} entities)", total), 0.3f);

  auto resolved = resolve_document_entities(run.conn, embeddings, document_id, e.people, e.organizations, e.dates,
                                            e.amounts, context);
  if (resolved) {
    QM_INFO(kTarget, "Entity resolution complete for document {}: {} matched, {} created", document_id,
            resolved->matched, resolved->created);
    run.report(InsightsStep::EntityResolution,
               fmt::format("Entity graph complete ({} matched, {} new)", resolved->matched, resolved->created), 1.0f);
  } else {
    QM_WARN(kTarget, "Entity resolution failed for document {}: {}. Falling back to basic entity storage.",
            document_id, resolved.error().display());
    store_entities_unresolved(run, e);
  }
}

}  // namespace

Result<InsightsOutcome> run_insights_pipeline(db::Connection& conn, const std::string& document_id,
                                              const std::string& text, RwLock<AiEngine>& engine,
                                              const EmbeddingsService& embeddings, InsightsProgressCallback progress,
                                              const InsightsTimings& timings) {
  // Taken before the lock is requested, so the stored time includes waiting for the engine,
  // retries and pauses.
  const auto started = std::chrono::steady_clock::now();
  const InsightsRun run{conn, document_id, text, progress, timings};

  // Counts bytes after trimming, so 25 two-byte letters reach the limit of 50 while 49 ASCII
  // letters do not. This comes before the engine is touched, and a skip is a successful result,
  // not an error.
  if (utf8::trim(text).size() < MIN_INSIGHTS_TEXT_BYTES) {
    QM_INFO(kTarget, "Skipping insights for document {} - text too short", document_id);
    QM_TRY(run.status(InsightStatus::Skipped));
    return InsightsOutcome{DocumentInsights{}, InsightsSkip::TextTooShort};
  }
  // From here on each early return has to set another status first, or the row would be left as
  // generating.
  QM_TRY(run.status(InsightStatus::Generating));

  DocumentInsights record;
  {
    // Held once through passes 1 and 2: a second read while a stop waits for
    // the write side would block behind it (the lock prefers writers).
    std::optional<RwLock<AiEngine>::ReadGuard> guard;
    guard.emplace(engine.read());
    const AiEngine& ai = **guard;
    if (!ai.running) {
      QM_WARN(kTarget, "AI engine not running, marking insights as skipped");
      // After this the reference ai must not be used, as the engine may change once the lock is
      // gone.
      guard.reset();
      QM_TRY(run.status(InsightStatus::Skipped));
      return InsightsOutcome{DocumentInsights{}, InsightsSkip::EngineNotRunning};
    }

    // Pass 1 comes first because its record is the base that the names of pass 2 are merged into;
    // without it there is nothing to store.
    auto summary = summarise(run, ai);
    if (!summary) {
      guard.reset();
      // A model that is still loading is a passing state, so the document goes back to pending and
      // not to failed. The caller gets the error in both cases.
      bool loading = is_model_loading_error(summary.error());
      // If even the status cannot be written, that database error is returned in place of the
      // model's.
      if (auto r = run.status(loading ? InsightStatus::Pending : InsightStatus::Failed); !r)
        return std::unexpected(r.error());
      return std::unexpected(summary.error());
    }
    record = std::move(*summary);
    std::this_thread::sleep_for(timings.pause_after_summary);

    ExtractedEntities ner = extract_entities_chunked(ai, document_id, text, progress, timings);
    merge_extracted_entities(record, ner);
    // Done before the row is written, so the stored lists and the names resolved afterwards are
    // the same.
    bound_document_names(document_id, record.entities);
  }

  // Measured before resolution, so pass 3 is not part of the stored time.
  int64_t generation_time_ms = milliseconds_since(started);
  // The block above has ended, so the engine is free again during this write and the resolution
  // after it.
  if (auto stored = store_insights_row(conn, document_id, record, generation_time_ms); !stored) {
    // Nothing runs any more: the row must not stay "generating".
    (void)run.status(InsightStatus::Failed);
    return std::unexpected(stored.error());
  }

  // Comes after the write and cannot fail the run, so trouble in matching names does not cost the
  // user the summary.
  resolve_entities(run, embeddings, record.entities);

  QM_INFO(kTarget, "Generated insights for document {} in {}ms", document_id, generation_time_ms);
  // The record is moved out only here, after its last use by resolve_entities; the empty second
  // member tells the caller that nothing was skipped.
  return InsightsOutcome{std::move(record), std::nullopt};
}

}  // namespace qm
