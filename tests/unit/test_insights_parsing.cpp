// What the run makes of the model's replies and of the text: the pass-1
// reply parser and its fallback, the chunks of pass 2, and the name lists.

#include "services/insights_extraction.h"
#include "support/sha256.h"
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <random>

using qm::DocumentInsights;
using qm::TextChunk;
using Names = std::vector<std::string>;

TEST(InsightsReply, ParseQuirks) {
  // Prose and a code fence around the object; Positive, HIGH, a numeric
  // documentType beside document_type, non-strings in lists, unknown keys.
  const std::string reply =
      "Here is the analysis:\n```json\n"
      R"({"summary":"Board minutes","keyPoints":["one",2,null,"two",""],"documentType":7,)"
      R"("document_type":"Minutes","priority":"HIGH","sentiment":"Positive","topics":"none",)"
      R"("entities":{"people":["Ann",{"x":1}],"amounts":"5"},"unknown":{"deep":[1]}})"
      "\n```\nHope this helps {or not.";
  // The last "}" is the object's own: the trailing brace above opens, not closes.
  auto r = qm::parse_insights_response(reply);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->summary, "Board minutes");
  EXPECT_EQ(r->key_points, (Names{"one", "two", ""}));
  EXPECT_EQ(r->document_type, "Minutes");
  EXPECT_EQ(r->priority, "high");
  EXPECT_EQ(r->sentiment, "positive");
  EXPECT_TRUE(r->topics.empty());
  EXPECT_EQ(r->entities.people, Names{"Ann"});
  EXPECT_TRUE(r->entities.amounts.empty());
  EXPECT_EQ(r->business_context, "Daily Operations");
  EXPECT_EQ(r->confidence, 0.85f);

  struct Case {
    const char* name;
    std::string reply;
    std::string sentiment, type, priority;
  };
  for (const Case& c : {Case{"summary only", "Sure! {\"summary\":\"S\"} done", "neutral", "Other", "medium"},
                        Case{"mixed sentiment", R"({"summary":"S","sentiment":"mixed"})", "neutral", "Other", "medium"},
                        Case{"values kept as written",
                             R"({"summary":"S","documentType":"weird type","priority":"Ünknown","sentiment":"NEGATIVE"})",
                             "negative", "weird type", "ünknown"}}) {
    auto p = qm::parse_insights_response(c.reply);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->sentiment, c.sentiment) << c.name;
    EXPECT_EQ(p->document_type, c.type) << c.name;
    EXPECT_EQ(p->priority, c.priority) << c.name;
  }

  for (const char* none : {"no braces at all", "} reversed {", "only { open", "only } close"}) {
    auto p = qm::parse_insights_response(none);
    ASSERT_FALSE(p) << none;
    EXPECT_EQ(p.error().display(), "Inference failed: No JSON object found in response");
  }
  auto bad = qm::parse_insights_response("{summary: nope}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("Inference failed: Invalid JSON: ")) << bad.error().display();
}

// A reply may nest 128 levels, as a call may; one level more is no JSON to
// the parser. Brackets and escaped quotes inside strings are text, not levels.
TEST(InsightsReply, NestingDepth) {
  auto nested = [](size_t depth) {
    return R"({"summary":"S","keyPoints":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(qm::parse_insights_response(nested(128)));
  for (size_t depth : {129u, 100'000u}) {
    auto p = qm::parse_insights_response(nested(depth));
    ASSERT_FALSE(p) << depth;
    EXPECT_EQ(p.error().display(), "Inference failed: Invalid JSON: nested deeper than 128 levels");
  }
  const std::string text = std::string(300, '[') + R"(\"{{ \\)" + std::string(300, '{');
  auto in_strings = qm::parse_insights_response(R"({"summary":")" + text + R"(","topics":["]]]\\",")" +
                                                std::string(200, '[') + R"("]})");
  ASSERT_TRUE(in_strings) << in_strings.error().display();
  EXPECT_EQ(in_strings->summary, std::string(300, '[') + "\"{{ \\" + std::string(300, '{'));
  EXPECT_EQ(in_strings->topics, (Names{"]]]\\", std::string(200, '[')}));
}

TEST(InsightsReply, Fallback) {
  // U+00A0 around the colon, an escaped quote ending the value, an empty value skipped.
  const std::string reply =
      "The model says \"summary\"\xC2\xA0:\xC2\xA0\"Quarterly \\\"draft\\\" plan\" and "
      "\"documentType\": \"\", \"document_type\" : \"Memo\", \"priority\":\"High\", "
      "\"sentiment\": \"POSITIVE\" but no braces";
  DocumentInsights r = qm::extract_insights_fallback(reply);
  EXPECT_EQ(r.summary, "Quarterly \\");
  EXPECT_EQ(r.document_type, "Memo");
  EXPECT_EQ(r.priority, "High");
  EXPECT_EQ(r.sentiment, "positive");
  EXPECT_EQ(r.business_context, "Daily Operations");
  EXPECT_TRUE(r.key_points.empty());
  EXPECT_TRUE(r.entities.people.empty());
  EXPECT_EQ(r.confidence, 0.5f);

  DocumentInsights empty = qm::extract_insights_fallback("nothing here");
  EXPECT_EQ(empty.summary, "");
  EXPECT_EQ(empty.document_type, "Other");
  EXPECT_EQ(empty.sentiment, "neutral");
  EXPECT_EQ(empty.priority, "medium");

  struct Case {
    std::string text, key;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {R"("a":"1","a":"2")", "a", "1"},
      {R"("a":"","a":"2")", "a", "2"},
      {"\"a\"\n\t :\u2003 \"x y\"", "a", "x y"},
      {R"("ab":"1")", "a", std::nullopt},
      {R"("a" = "1")", "a", std::nullopt},
      {R"("a": 5)", "a", std::nullopt},
      {R"("a": "unterminated)", "a", std::nullopt},
      {"\"a\":\"line\nbreak\"", "a", "line\nbreak"},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::extract_json_string_field(c.text, c.key), c.value) << c.text;
  // A long value is scanned, not matched recursively.
  std::string long_value(2'000'000, 'x');
  EXPECT_EQ(qm::extract_json_string_field("\"summary\":\"" + long_value + "\"", "summary"), long_value);
}

TEST(InsightsReply, PromptsAndPlaceholder) {
  EXPECT_EQ(qm::SUMMARY_PROMPT.size(), 1612u);
  EXPECT_EQ(qm::NER_PROMPT.size(), 1091u);
  EXPECT_EQ(qm::SUMMARY_SYSTEM_PROMPT.size(), 92u);
  EXPECT_EQ(qm::NER_SYSTEM_PROMPT.size(), 143u);
  // Digests of the prompts' exact bytes.
  EXPECT_EQ(qm::sha256_hex(qm::SUMMARY_PROMPT), "9ad3f7cfc06be6204255d880255c69188771d5434f9d27d78d314945528e00c5");
  EXPECT_EQ(qm::sha256_hex(qm::NER_PROMPT), "f02cc35ab3a328f6865476b7743f6af7d392261e165c874a2e29783c0f3d2ec5");
  // The inserted text is never searched again.
  EXPECT_EQ(qm::fill_prompt("[{document_text}|{document_text}]", "{document_text}!"),
            "[{document_text}!|{document_text}!]");
  std::string filled = qm::fill_prompt(qm::NER_PROMPT, "TEXT");
  EXPECT_NE(filled.find("Text:\n---\nTEXT\n---\n"), std::string::npos);
  EXPECT_EQ(filled.size(), 1091u - 15u + 4u);
}

namespace {

std::string repeat(const std::string& s, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += s;
  out.resize(bytes);
  return out;
}

}  // namespace

TEST(Chunks, Boundaries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<TextChunk> chunks;
  };
  std::string words = repeat("abcd ", 12'001);  // white space every 5 bytes
  std::string solid = std::string(12'001, 'x');
  // A "." early in the window, white space after it: punctuation wins.
  std::string punct = std::string(11'850, 'x') + "." + repeat("ab ", 150);
  punct.resize(12'001, 'y');
  // The window's last byte is a ".": the end stays.
  std::string last_dot = std::string(11'999, 'x') + "." + "z";
  const std::vector<Case> cases = {
      {"exactly 12,000 bytes", std::string(12'000, 'x'), {{0, 12'000}}},
      {"12,001 bytes, no break", solid, {{0, 12'000}, {11'000, 12'001}}},
      {"12,001 bytes, white space", words, {{0, 12'000}, {11'000, 12'001}}},
      {"punctuation before white space", punct, {{0, 11'851}, {10'851, 12'001}}},
      {"dot as the window's last byte", last_dot, {{0, 12'000}, {11'000, 12'001}}},
  };
  for (const Case& c : cases) {
    auto got = qm::split_into_chunks(c.text);
    ASSERT_EQ(got.size(), c.chunks.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.chunks[i].start) << c.name << " chunk " << i;
      EXPECT_EQ(got[i].end, c.chunks[i].end) << c.name << " chunk " << i;
    }
  }
  // White space alone in the window: the chunk ends just after it.
  std::string spaced = std::string(11'900, 'x') + " " + std::string(200, 'x');
  auto s = qm::split_into_chunks(spaced);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].end, 11'901u);
}

TEST(Chunks, PropertyOnRandomUtf8) {
  // Characters of 1 to 4 bytes, white space and punctuation mixed in.
  const std::vector<std::string> pieces = {"a", "b", " ", ".", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                           "\xE3\x80\x80" /* ideographic space */, "\n"};
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    size_t target = 12'000 + rng() % 60'000;
    // Some texts are long runs without breaks, some are dense with them.
    std::vector<double> weights(pieces.size(), 1.0);
    if (round % 2) weights[2] = weights[3] = weights[7] = weights[8] = 0.0001;
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    while (text.size() < target) text += pieces[pick(rng)];
    auto chunks = qm::split_into_chunks(text);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(text.size()) + " bytes");
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().start, 0u);
    EXPECT_EQ(chunks.back().end, text.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      const TextChunk& c = chunks[i];
      ASSERT_LT(c.start, c.end);
      EXPECT_LE(c.end - c.start, qm::CHUNK_SIZE);
      EXPECT_TRUE(qm::utf8::is_valid(std::string_view(text).substr(c.start, c.end - c.start)));
      if (i > 0) {
        EXPECT_GT(c.start, chunks[i - 1].start);              // always advances
        EXPECT_LT(c.start, chunks[i - 1].end);                // overlaps the one before
        EXPECT_GE(chunks[i - 1].end - c.start, 1000u);        // by at least 1,000 bytes
      }
    }
  }
}

TEST(EntityLists, DedupeAndMerge) {
  EXPECT_EQ(qm::dedupe_case_insensitive({"Acme Corp", "  acme corp ", "ACME CORP", "", "   ", "Beta"}),
            (Names{"Acme Corp", "Beta"}));
  EXPECT_EQ(qm::dedupe_exact({"March 1", "march 1", " March 1", "", "March 1"}), (Names{"March 1", "march 1"}));
  // Full Unicode lower-casing: accented capitals meet their small forms.
  EXPECT_EQ(qm::dedupe_case_insensitive({"ÉCOLE", "école"}), Names{"ÉCOLE"});
  EXPECT_EQ(qm::merge_entity_lists({"IBM"}, {"ibm", "  AWS  "}, true), (Names{"IBM", "AWS"}));
  EXPECT_EQ(qm::merge_entity_lists({" Q1 "}, {"q1", "Q1", "\xC2\xA0"}, false), (Names{"Q1", "q1"}));

  qm::json reply = qm::json::parse(R"({"people":["A",1,null,"",["x"]],"dates":"no"})");
  EXPECT_EQ(qm::json_field_string_list(reply, "people"), (Names{"A", ""}));
  EXPECT_TRUE(qm::json_field_string_list(reply, "dates").empty());
  EXPECT_TRUE(qm::json_field_string_list(reply, "amounts").empty());
  EXPECT_TRUE(qm::json_field_string_list(qm::json::array({"A"}), "people").empty());
  EXPECT_TRUE(qm::json_string_list(qm::json("A")).empty());
}
