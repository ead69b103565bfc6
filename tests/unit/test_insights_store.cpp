// The analysis record's JSON form and strict reader, the insights row's
// states, and reading every shape of row back from the real encrypted database.

#include "services/insights_record.h"
#include "services/insights_store.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using qm::DocumentInsights;
using qm::ExtractedEntities;
using qm::InsightStatus;
using qm::json;

namespace {

// Holds the same values as kSampleJson, so a change here needs the matching change there. The
// empty opportunities list shows that an empty list is still written, as [], and 0.85 has no exact
// binary form, which puts the float writer to work.
DocumentInsights sample() {
  DocumentInsights r;
  r.summary = "Quarterly results";
  r.key_points = {"Revenue grew", "Costs fell"};
  r.action_items = {"Review budget"};
  r.document_type = "Report";
  r.business_context = "Financial Documents";
  r.priority = "high";
  r.topics = {"finance"};
  // Filled by position: people, organizations, dates, amounts. Reordering the struct's members
  // would move these values without a compile error, since all four are lists of strings.
  r.entities = {{"Ada Lovelace"}, {"Acme"}, {"Q1 2025"}, {"$5M"}};
  r.sentiment = "positive";
  r.risk_factors = {"Currency"};
  r.opportunities = {};
  r.confidence = 0.85f;
  return r;
}

// Adjacent raw literals join into one line with no white space. It is compared byte for byte, so
// key order counts as much as the values; the strict reader takes the same text as input.
constexpr const char* kSampleJson =
    R"({"summary":"Quarterly results","keyPoints":["Revenue grew","Costs fell"],"actionItems":["Review budget"],)"
    R"("documentType":"Report","businessContext":"Financial Documents","priority":"high","topics":["finance"],)"
    R"("entities":{"people":["Ada Lovelace"],"organizations":["Acme"],"dates":["Q1 2025"],"amounts":["$5M"]},)"
    R"("sentiment":"positive","riskFactors":["Currency"],"opportunities":[],"confidence":0.85})";

}  // namespace

TEST(InsightsRecord, JsonFormIsCompactOrderedAndShortestFloat) {
  EXPECT_EQ(qm::to_json_text(sample()), kSampleJson);

  struct Case {
    float value;
    const char* text;
  };
  // Whole numbers keep their ".0". The digits must be the shortest that name the float itself:
  // widening 0.85f to double first would print 0.8500000238418579. JSON has no NaN or infinity, so
  // both become null.
  for (const Case& c : {Case{1.0f, "1.0"}, Case{0.85f, "0.85"}, Case{0.5f, "0.5"}, Case{0.0f, "0.0"},
                        Case{64.666664f, "64.666664"}, Case{std::numeric_limits<float>::quiet_NaN(), "null"},
                        Case{std::numeric_limits<float>::infinity(), "null"}}) {
    EXPECT_EQ(qm::dump_json(qm::json_float(c.value)), c.text) << c.text;
    DocumentInsights r;
    r.confidence = c.value;
    std::string text = qm::to_json_text(r);
    // The closing brace in the pattern pins confidence as the last key and marks where the number
    // ends; without it "0.5" would also match a longer number such as 0.55.
    EXPECT_NE(text.find(std::string("\"confidence\":") + c.text + "}"), std::string::npos) << text;
  }

  // Reading the form back gives an equal record (1.0 included).
  DocumentInsights one = sample();
  one.confidence = 1.0f;
  auto back = qm::read_document_insights(qm::to_json_text(one));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, one);
}

TEST(InsightsRecord, StrictReader) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The reader forgives what is missing or unknown, but not what is wrong: only summary is
  // required, while a repeated key, a null or a value of another type under a known key fails the
  // whole record. The array form goes by position over twelve fields, summary first and confidence
  // last, so a thirteenth element is refused and a short array leaves the tail at its defaults.
  const std::vector<Case> cases = {
      {"whole record", kSampleJson, true},
      {"summary only, rest default", R"({"summary":"S"})", true},
      {"unknown keys skipped whatever their value", R"({"summary":"S","extra":null,"more":{"a":[1]}})", true},
      {"integer confidence", R"({"summary":"S","confidence":1})", true},
      {"white space after the object", "{\"summary\":\"S\"}  \n", true},
      {"array form, trailing defaults", R"(["S",["k"]])", true},
      {"array form with entity array", R"(["S",[],[],"T","B","P",[],[["p"],["o"]],"neutral",[],[],0.5])", true},
      {"no summary", R"({"keyPoints":[]})", false},
      {"summary given twice", R"({"summary":"A","summary":"B"})", false},
      {"duplicate inside entities", R"({"summary":"S","entities":{"people":[],"people":[]}})", false},
      {"null confidence", R"({"summary":"S","confidence":null})", false},
      {"string confidence", R"({"summary":"S","confidence":"0.5"})", false},
      {"number in a list", R"({"summary":"S","topics":["a",1]})", false},
      {"null summary", R"({"summary":null})", false},
      {"entities not an object", R"({"summary":"S","entities":"none"})", false},
      {"empty array", "[]", false},
      {"array with too many elements", R"(["S",[],[],"","","",[],{},"",[],[],0.5,"x"])", false},
      {"text after the object", R"({"summary":"S"} x)", false},
      {"two objects", R"({"summary":"S"}{"summary":"T"})", false},
      {"not JSON", "summary: S", false},
      {"a string", R"("S")", false},
  };
  for (const Case& c : cases) {
    auto r = qm::read_document_insights(c.text);
    // The error is read only when there is no value, so an accepted record adds just its name to
    // the message.
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error());
  }

  // Entities may be positional too: [["p"],["o"]] fills people and organizations and leaves dates
  // and amounts empty. The 0.5 is exact in binary, so the plain comparison below holds.
  auto arr = qm::read_document_insights(R"(["S",[],[],"T","B","P",[],[["p"],["o"]],"neutral",[],[],0.5])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->entities.people, std::vector<std::string>{"p"});
  EXPECT_EQ(arr->entities.organizations, std::vector<std::string>{"o"});
  EXPECT_TRUE(arr->entities.dates.empty());
  EXPECT_EQ(arr->confidence, 0.5f);
  auto only = qm::read_document_insights(R"({"summary":"S"})");
  ASSERT_TRUE(only);
  // The expected record names only the summary, so this checks that absent keys end up with the
  // struct's own defaults.
  EXPECT_EQ(*only, DocumentInsights{.summary = "S"});

  // The entities reader wants the four lists at the top level and skips other keys unread: the
  // null confidence here is ignored, though it would fail the whole-record reader. A repeated list
  // is still an error.
  auto ents = qm::read_extracted_entities(R"({"people":["A"],"keyPoints":["x"],"confidence":null})");
  ASSERT_TRUE(ents) << ents.error();
  EXPECT_EQ(*ents, (ExtractedEntities{{"A"}, {}, {}, {}}));
  EXPECT_FALSE(qm::read_extracted_entities(R"({"people":["A"],"people":["B"]})"));
}

TEST(InsightsRecord, StatusTexts) {
  struct Case {
    const char* text;
    InsightStatus status;
  };
  // Letter case is ignored but white space is not trimmed, so "READY" is Ready while "ready " is
  // unknown. Unknown and empty texts give Pending instead of an error.
  for (const Case& c : {Case{"ready", InsightStatus::Ready}, Case{"READY", InsightStatus::Ready},
                        Case{"Generating", InsightStatus::Generating}, Case{"failed", InsightStatus::Failed},
                        Case{"sKiPpEd", InsightStatus::Skipped}, Case{"pending", InsightStatus::Pending},
                        Case{"ready ", InsightStatus::Pending}, Case{"", InsightStatus::Pending},
                        Case{"done", InsightStatus::Pending}})
    EXPECT_EQ(qm::parse_insight_status(c.text), c.status) << c.text;
}

// The field is added after the keys already there. A missing record is written as an explicit
// null, not left out, and a target that is not an object is refused.
TEST(InsightsRecord, SerializeField) {
  json reply = json::object();
  reply["id"] = "d";
  ASSERT_TRUE(qm::serialize_insights_field(reply, sample()));
  EXPECT_EQ(qm::dump_json(reply), std::string(R"({"id":"d","insights":)") + kSampleJson + "}");
  json empty = json::object();
  ASSERT_TRUE(qm::serialize_insights_field(empty, std::nullopt));
  EXPECT_EQ(qm::dump_json(empty), R"({"insights":null})");
  json not_object = json::array();
  EXPECT_FALSE(qm::serialize_insights_field(not_object, std::nullopt));
}

TEST(Utf8, FloorCharBoundary) {
  // The literal is split because a hex escape takes every hex digit that follows: joined, \xAC and
  // b would be read as one escape. The bytes are a at 0, the euro sign at 1 to 3 and b at 4, five
  // in all.
  std::string s = "a\xE2\x82\xAC" "b";  // a, euro sign (3 bytes), b
  EXPECT_EQ(qm::utf8::floor_char_boundary(s, 0), 0u);
  EXPECT_EQ(qm::utf8::floor_char_boundary(s, 1), 1u);
  // Offsets 2 and 3 fall inside the euro sign and move back to its first byte, 1. Offset 4 already
  // starts a character and stays, and one past the end, such as 99, is cut to the size, 5.
  EXPECT_EQ(qm::utf8::floor_char_boundary(s, 2), 1u);
  EXPECT_EQ(qm::utf8::floor_char_boundary(s, 3), 1u);
  EXPECT_EQ(qm::utf8::floor_char_boundary(s, 4), 4u);
  EXPECT_EQ(qm::utf8::floor_char_boundary(s, 99), s.size());
}

namespace {

// The real encrypted database with one document; the test holds the connection.
struct InsightsStore : ::testing::Test {
  // Declaration order matters: members go in reverse, so the guard is released before the state
  // that owns the connection, and the state goes before its folder. conn refers into guard and is
  // valid only as long as it.
  qm::test::TempDir home;
  std::unique_ptr<qm::AppState> state = qm::test::make_state_with_database(home.path());
  qm::db::ConnectionGuard guard = lock(*state);
  qm::db::Connection& conn = *guard;

  // Throws because it returns a value, which the ASSERT macros do not allow, and because it runs
  // while the members are being built. The read guard on the slot ends here; only the connection
  // guard is handed on.
  static qm::db::ConnectionGuard lock(const qm::AppState& s) {
    auto db = s.db->read();
    auto g = (*db)->lock();
    if (!g) throw std::runtime_error(g.error().display());
    return std::move(*g);
  }

  // Insights rows refer to a document by foreign key, so this row must be there before a test
  // writes one.
  void SetUp() override {
    exec("INSERT INTO documents (id, filename, file_path, file_type, file_size, status, created_at, updated_at) "
         "VALUES ('doc-1', 'a.pdf', 'a.pdf', 'application/pdf', 1, 'ready', '2026-01-01T00:00:00+00:00', "
         "'2026-01-01T00:00:00+00:00')");
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so the test's later
  // steps still run.
  void exec(const std::string& sql, const std::vector<qm::db::Value>& params = {}) {
    auto r = conn.execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }

  // A row with these columns (the rest NULL); created_at fixed.
  void row(const qm::db::Value& summary, const qm::db::Value& type, const qm::db::Value& topics,
           const qm::db::Value& entities, const qm::db::Value& sentiment, const qm::db::Value& confidence,
           const qm::db::Value& status) {
    // The id and document are the same on each call, so the previous case's row has to go first.
    exec("DELETE FROM insights");
    // Odd status texts break the column's CHECK; the test writes around it.
    exec("PRAGMA ignore_check_constraints = ON");
    // The columns are bound as typed values, which lets a case choose NULL, text, an integer or a
    // real for each of them.
    exec("INSERT INTO insights (id, document_id, summary, document_type, topics, entities, sentiment, confidence, "
         "status, created_at) VALUES ('row-1', 'doc-1', ?, ?, ?, ?, ?, ?, ?, '2026-01-02T00:00:00+00:00')",
         {summary, type, topics, entities, sentiment, confidence, status});
    exec("PRAGMA ignore_check_constraints = OFF");
  }

  // Uses EXPECT because it returns a value. When the read fails or finds no row, the test is
  // marked failed and goes on with an empty record instead of dereferencing nothing.
  qm::StoredInsights stored() {
    auto s = qm::get_stored_insights(conn, "doc-1");
    EXPECT_TRUE(s) << s.error().display();
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : qm::StoredInsights{};
  }
};

using std::nullptr_t;

}  // namespace

TEST_F(InsightsStore, NoRowAndStateOnlyRows) {
  // Two layers: the outer result says whether the query worked, the inner one whether a row
  // exists. No row is a success with nothing inside, not an error.
  auto none = qm::get_stored_insights(conn, "doc-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Setting a status creates the row when there is none. It has no summary yet, so it reads back
  // as a state without insights, and both times are equal.
  ASSERT_TRUE(qm::set_insight_status(conn, "doc-1", InsightStatus::Generating));
  qm::StoredInsights first = stored();
  EXPECT_EQ(first.status, InsightStatus::Generating);
  EXPECT_FALSE(first.insights);
  EXPECT_FALSE(first.model_version);
  EXPECT_FALSE(first.generation_time_ms);
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.document_id, "doc-1");
  EXPECT_EQ(first.updated_at, first.created_at);

  // The second write updates the one row; created_at keeps the first time.
  ASSERT_TRUE(qm::set_insight_status(conn, "doc-1", InsightStatus::Skipped));
  qm::StoredInsights second = stored();
  EXPECT_EQ(second.status, InsightStatus::Skipped);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  auto n = conn.query_row("SELECT COUNT(*) FROM insights", {}, [](qm::db::Statement& st) { return st.i64(0); });
  // A failed count turns into -1, which can never pass for the one row expected.
  EXPECT_EQ(n.value_or(-1), 1);

  // A document id that names no document breaks the foreign key.
  EXPECT_FALSE(qm::set_insight_status(conn, "no-such-doc", InsightStatus::Pending));
}

TEST_F(InsightsStore, RowShapes) {
  // The record kept in the entities column differs from the column values in all five fields that
  // exist in both places, so the first case shows which source each field was read from.
  DocumentInsights whole = sample();
  whole.summary = "Stored summary";
  whole.document_type = "Memo";
  whole.confidence = 0.1f;

  struct Case {
    const char* name;
    qm::db::Value summary, type, topics, entities, sentiment, confidence, status;
    std::optional<DocumentInsights> expected;
    InsightStatus status_value;
  };
  DocumentInsights from_json = whole;  // five fields come from the columns
  from_json.summary = "Column summary";
  from_json.document_type = "Invoice";
  from_json.topics = {"t1", "t2"};
  from_json.sentiment = "neutral";
  from_json.confidence = 0.75f;

  // With only the four lists stored, the lists are kept and the other fields come from the columns
  // or from fixed fallbacks: "Daily Operations" and "medium".
  DocumentInsights lists_only{.summary = "S",
                              .business_context = "Daily Operations",
                              .priority = "medium",
                              .entities = {{"P"}, {"O"}, {"D"}, {"A"}}};
  DocumentInsights columns_only{.summary = "S", .business_context = "Daily Operations", .priority = "medium"};
  DocumentInsights integer_confidence = columns_only;
  integer_confidence.confidence = 1.0f;
  DocumentInsights typed = columns_only;
  typed.document_type = "Report";
  typed.sentiment = "negative";

  std::string null_confidence = qm::to_json_text(whole);
  // 16 is the length of "confidence":0.1 with its quotes, so this edit depends on the 0.1f set
  // above. The null makes the strict reader refuse the record, and because its lists are nested
  // under "entities", reading it as bare lists finds none either.
  null_confidence.replace(null_confidence.find("\"confidence\":0.1"), 16, "\"confidence\":null");

  // Text that does not parse is tolerated: topics of [1,2] or entities of "not json" count as
  // empty and the row still reads. The summary decides whether there are insights at all; without
  // one, even a whole record in entities is passed over and only the state comes back.
  const std::vector<Case> cases = {
      {"whole record in entities", "Column summary", "Invoice", R"(["t1","t2"])", qm::to_json_text(whole),
       "neutral", 0.75, "ready", from_json, InsightStatus::Ready},
      {"the four lists only", "S", nullptr, nullptr,
       R"({"people":["P"],"organizations":["O"],"dates":["D"],"amounts":["A"]})", nullptr, nullptr, "ready",
       lists_only, InsightStatus::Ready},
      {"entities not JSON, topics of numbers", "S", nullptr, "[1,2]", "not json", nullptr, nullptr, "READY",
       columns_only, InsightStatus::Ready},
      {"a record with null confidence reads as columns", "S", nullptr, "no json", null_confidence, nullptr, nullptr,
       "Failed", columns_only, InsightStatus::Failed},
      {"integer confidence, odd status", "S", nullptr, nullptr, nullptr, nullptr, int64_t{1}, "ready ",
       integer_confidence, InsightStatus::Pending},
      {"type and sentiment from the columns", "S", "Report", nullptr, nullptr, "negative", nullptr, "generating",
       typed, InsightStatus::Generating},
      {"no summary: state only", nullptr, "Report", nullptr, qm::to_json_text(whole), nullptr, nullptr, "skipped",
       std::nullopt, InsightStatus::Skipped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    row(c.summary, c.type, c.topics, c.entities, c.sentiment, c.confidence, c.status);
    qm::StoredInsights s = stored();
    EXPECT_EQ(s.status, c.status_value);
    EXPECT_EQ(s.insights.has_value(), c.expected.has_value());
    if (s.insights && c.expected) {
      // Compared as JSON text, so a mismatch prints both records in full.
      EXPECT_EQ(qm::to_json_text(*s.insights), qm::to_json_text(*c.expected));
    }
    EXPECT_EQ(s.created_at, "2026-01-02T00:00:00+00:00");
  }
}

TEST_F(InsightsStore, WrongStorageClassFails) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // Unlike bad JSON, a value of the wrong storage class fails the read. SQLite keeps 'high' and
  // 'slow' as text even in a numeric column, and X'41' is a blob, not the text "A".
  for (const Case& c : {Case{"text confidence", "UPDATE insights SET confidence = 'high'"},
                        Case{"null status", "UPDATE insights SET status = NULL"},
                        Case{"blob status", "UPDATE insights SET status = X'41'"},
                        Case{"text generation time", "UPDATE insights SET generation_time_ms = 'slow'"},
                        Case{"blob summary", "UPDATE insights SET summary = X'41'"}}) {
    SCOPED_TRACE(c.name);
    // Each case starts again from a readable row, so exactly one column is wrong at a time.
    row("S", nullptr, nullptr, nullptr, nullptr, nullptr, "ready");
    // CHECK constraints would refuse some of these; the test writes around them.
    exec("PRAGMA ignore_check_constraints = ON");
    exec(c.sql);
    exec("PRAGMA ignore_check_constraints = OFF");
    auto s = qm::get_stored_insights(conn, "doc-1");
    // Must be ASSERT, since the next line reads the error. A failure here ends the whole test,
    // leaving the later cases unrun.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), qm::ErrorKind::Database);
  }
}
