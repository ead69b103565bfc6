/*
 * Turns an analysis record into JSON, reads it back strictly, and maps row states to their texts.
 * A read goes one way: the text becomes one JSON value, read_fields matches its members against a
 * key table and hands each value to a callback by index, and the first error text ends the read.
 * That index is the only link between a key table and its callback, so both must keep the same
 * order. No state is kept between calls.
 */
#include "services/insights_record.h"

#include "support/utf8.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

namespace qm {

// Starting from an explicit array makes an empty vector come out as [] and not as null.
json string_list_json(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

namespace {

using ReadFail = std::unexpected<std::string>;

// Returns the std::unexpected itself, so readers with different value types can pass it straight
// on as their own failure.
ReadFail invalid_type(std::string_view field, std::string_view wanted) {
  return ReadFail(fmt::format("invalid type for field `{}`: expected {}", field, wanted));
}

std::expected<std::string, std::string> read_text(const json& v, std::string_view field) {
  if (!v.is_string()) return invalid_type(field, "a string");
  return v.get<std::string>();
}

// One element that is not a string fails the whole list, while an empty array is a valid empty
// list.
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
  // Read as a double first, so integers and fractions take the same path, then narrowed to the
  // record's 32-bit field.
  return static_cast<float>(v.get<double>());
}

// Reads a record's members by field index, from an object (by key, each at
// most once, unknown keys skipped) or from an array (in field order).
// `set(i, value)` reads field i. Returns which fields were given.
template <size_t N, class Set>
std::expected<std::array<bool, N>, std::string> read_fields(const json& v, const std::array<std::string_view, N>& keys,
                                                            std::string_view record, Set&& set) {
  std::array<bool, N> given{};
  if (v.is_object()) {
    for (const auto& [k, value] : v.get_ref<const json::object_t&>()) {
      for (size_t i = 0; i < N; ++i) {
        if (k != keys[i]) continue;
        // This check needs a parser that keeps repeated members. The field is marked before its
        // value is read, so a second copy fails whatever it holds.
        if (given[i]) return ReadFail(fmt::format("duplicate field `{}`", keys[i]));
        given[i] = true;
        if (auto r = set(i, value); !r) return ReadFail(r.error());
      }
    }
    return given;
  }
  if (v.is_array()) {
    // Only a longer array is refused. A shorter one fills the leading fields: ["Text", ["a"]] read
    // against the twelve insight keys marks fields 0 and 1 and leaves the other ten false.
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

// No list is required here: {} gives four empty lists, since the returned flags are looked at only
// for an error.
std::expected<ExtractedEntities, std::string> entities_from(const json& v) {
  ExtractedEntities e;
  // Same order as kEntityKeys, so index 2 is "dates" in both; a swap would file names under the
  // wrong list without any error.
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

// A key's position is both its case number in insights_from and its place in the array form.
// Inserting one in the middle shifts every later field, so the switch must change with it.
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
                                 auto e = entities_from(value);
                                 if (!e) return ReadFail(e.error());
                                 r.entities = std::move(*e);
                                 return {};
                               }
                               case 8: return text(r.sentiment, value, key);
                               case 9: return list(r.risk_factors, value, key);
                               case 10: return list(r.opportunities, value, key);
                               // Index 11, "confidence": read_fields passes only indexes below 12,
                               // and cases 0 to 10 are taken.
                               default: {
                                 auto f = read_float(value, key);
                                 if (!f) return ReadFail(f.error());
                                 r.confidence = *f;
                                 return {};
                               }
                             }
                           });
  if (!given) return ReadFail(given.error());
  // The summary is the one required member. {"summary":"x"} alone is accepted and leaves empty
  // lists, empty strings and a confidence of 0.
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
  // A plain float would widen to a double and print its rounding tail, 0.8 becoming
  // 0.800000011920929.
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
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new state is not handled.
  return "pending";
}

// Compares against insight_status_text, so each spelling is written once. A new state must also be
// added to the list below, or its own text would read back as pending.
InsightStatus parse_insight_status(std::string_view text) {
  std::string lower = utf8::to_lower(text);
  for (InsightStatus s : {InsightStatus::Pending, InsightStatus::Generating, InsightStatus::Ready,
                          InsightStatus::Failed, InsightStatus::Skipped})
    if (lower == insight_status_text(s)) return s;
  return InsightStatus::Pending;
}

}  // namespace qm
