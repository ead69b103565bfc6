// The chat's text functions: keywords, keyword scores, excerpt ranking and
// the chunks an answer is replayed in.

#include "commands/chat.h"
#include "services/chat_text.h"
#include "services/context_discovery.h"
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

using namespace qm;
using chat::extract_keywords;
using chat::find_relevant_excerpts;
using chat::keyword_score;
using Words = std::vector<std::string>;

namespace {
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
}  // namespace

TEST(ChatKeywords, Tokenizer) {
  struct Case {
    std::string question;
    Words keywords;
  };
  const std::vector<Case> cases = {
      {"What is the Q3 revenue for ACME?", {"revenue", "acme"}},
      {"Revenue, revenue!", {"revenue", "revenue"}},
      {"don't", {"don"}},
      {"The DOCUMENT about THEIR plans", {"plans"}},
      {"alpha_beta-gamma/delta", {"alpha", "beta", "gamma", "delta"}},
      {"2024 ab12 x9", {"2024", "ab12"}},
      // Full lower-casing: a capital sigma at a word's end becomes the final sigma.
      {"\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}},
      {"Größe", {"größe"}},
      // Two letters of three bytes each are six bytes: a keyword.
      {"日本 ok", {"日本"}},
      // Numbers beyond ASCII (Nl, No) join words; symbols separate them.
      {"ⅫⅫ abc½ x€yz", {"ⅻⅻ", "abc½"}},
      {"is it so", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_keywords(c.question), c.keywords) << c.question;
  // Discovery's own stop set adds words such as "tell" and "all".
  EXPECT_EQ(extract_keywords("tell me all about it"), (Words{"tell", "all"}));
  EXPECT_EQ(context_discovery::extract_discovery_keywords("tell me all about it"), Words{});
  EXPECT_EQ(context_discovery::extract_discovery_keywords("Show other revenue documents, revenue"),
            (Words{"revenue", "revenue"}));
}

TEST(ChatKeywords, Score) {
  std::string long_text = repeat("a", 80'000) + " budget";
  // Byte 80,000 inside a two-byte character: the scan stops before it.
  std::string across = repeat("a", 79'996) + "xyz" + "é" + "xyz";
  struct Case {
    std::string text;
    Words keywords;
    uint64_t score;
  };
  const std::vector<Case> cases = {
      {"Revenue grew. REVENUE fell.", {"revenue"}, 2},
      {"Revenue grew.", {"revenue", "revenue"}, 2},
      {"The report on the port", {"port"}, 2},
      {"aaaaaaa", {"aaa"}, 2},
      {"nothing here", {"revenue"}, 0},
      {"anything", {}, 0},
      {long_text, {"budget"}, 0},
      {across, {"xyz"}, 1},
      {"GRÖSSE und größe", {"größe"}, 1},
      {"Twenty ASCII bytes, ÉCOLE and école", {"école"}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_score(c.text, c.keywords), c.score) << c.text.substr(0, 40);
}

// Counting agrees with the plain rule (find, then go on after the match) on
// texts of few letters, where matches crowd and overlap, at every length
// around the sixteen-byte steps the fast count takes.
TEST(ChatKeywords, CountsAgreeWithThePlainRule) {
  auto plain = [](std::string hay, std::string_view needle) {
    for (char& c : hay) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    uint64_t n = 0;
    for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
  };
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> letter(0, 3);
  auto word = [&](size_t len, bool capitals) {
    std::string w;
    for (size_t i = 0; i < len; ++i) {
      const int l = letter(rng);
      w.push_back(l == 3 ? (capitals ? 'A' : 'a') : static_cast<char>('a' + l));
    }
    return w;
  };
  for (size_t len = 0; len < 80; ++len) {
    for (int round = 0; round < 20; ++round) {
      const std::string text = word(len, true);
      const std::string needle = word(1 + static_cast<size_t>(round) % 7, false);
      EXPECT_EQ(keyword_score(text, {needle}), plain(text, needle)) << text << " / " << needle;
    }
  }
  const std::string page = repeat("abcab cabca aaaa ", 400);
  for (const std::string needle : {"a", "aa", "aaa", "abca", "cabca aaaa", "bcab cabca aaaa abcab"})
    EXPECT_EQ(keyword_score(page, {needle}), plain(page, needle)) << needle;
}

TEST(ChatKeywords, RelevantExcerpts) {
  // A 400-byte sentence whose last white space within 320 bytes is at byte 310.
  std::string spaced = "revenue " + repeat("a", 302) + " " + repeat("b", 88) + ".";
  ASSERT_EQ(spaced.size(), 400u);
  std::string unspaced = "revenue" + repeat("a", 392) + ".";
  // Byte 320 falls inside a two-byte character.
  std::string split_char = "revenue" + repeat("a", 312) + "éé" + repeat("a", 50) + ".";
  // A keyword that first occurs after byte 80,000 is not seen.
  std::string beyond = repeat("a", 80'000) + ". revenue.";
  // Byte 80,000 falls inside a two-byte character: the scan ends before it.
  std::string across = repeat("a", 79'980) + ". Revenue" + repeat("x", 10) + "é more revenue.";
  ASSERT_EQ(across.find("é"), 79'999u);
  struct Case {
    std::string name;
    std::string text;
    std::string question;
    size_t max;
    Words excerpts;
  };
  const std::vector<Case> cases = {
      {"decimal point ends a sentence", "Revenue was 3.5 million. Costs rose.", "revenue", 3, {"Revenue was 3."}},
      {"equal scores keep text order", "Alpha revenue. Beta revenue! Gamma revenue revenue? Delta.", "revenue?", 3,
       {"Gamma revenue revenue?", "Alpha revenue.", "Beta revenue!"}},
      {"maximum count", "Alpha revenue. Beta revenue. Gamma revenue.", "revenue", 2,
       {"Alpha revenue.", "Beta revenue."}},
      {"no punctuation is one sentence", "  revenue rose\n", "revenue", 3, {"revenue rose"}},
      {"no keyword", "Revenue rose.", "is it so?", 3, {}},
      {"no match", "Costs rose.", "revenue", 3, {}},
      {"cut at the last white space", spaced, "revenue", 1, {spaced.substr(0, 310) + "..."}},
      {"cut by bytes", unspaced, "revenue", 1, {unspaced.substr(0, 320) + "..."}},
      {"cut at a character boundary", split_char, "revenue", 1, {split_char.substr(0, 319) + "..."}},
      {"only the first 80,000 bytes", beyond, "revenue", 3, {}},
      {"a character across byte 80,000", across, "revenue", 3, {"Revenue" + repeat("x", 10)}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_relevant_excerpts(c.text, c.question, c.max), c.excerpts) << c.name;
}

TEST(ChatChunks, SplitIntoChunks) {
  std::string words = repeat("abcdefghi ", 39) + "abcdefghi";  // 399 bytes
  std::string nbsp = repeat("a", 100) + "\u00A0" + repeat("b", 100);
  std::string han = repeat("日", 100);  // 300 bytes; 160 is no multiple of 3
  struct Case {
    std::string name;
    std::string text;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"short answer, trimmed", "  " + repeat("word ", 19) + "word\n", {99}},
      {"words", words, {159, 159, 79}},
      {"no white space", repeat("x", 400), {160, 160, 80}},
      {"two-byte no-break space", nbsp, {100, 100}},
      {"three-byte text", han, {159, 141}},
      {"only white space", "   \n  ", {}},
  };
  for (const auto& c : cases) {
    auto chunks = commands::split_into_chunks(c.text);
    std::vector<size_t> sizes;
    for (const auto& ch : chunks) sizes.push_back(ch.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
    for (const auto& ch : chunks) {
      EXPECT_TRUE(utf8::is_valid(ch)) << c.name;
      EXPECT_EQ(ch.find("\uFFFD"), std::string::npos) << c.name;
    }
  }
  // Word ends are kept; only the single spaces at the cuts are dropped.
  auto chunks = commands::split_into_chunks(words);
  std::string joined;
  for (const auto& ch : chunks) joined += (joined.empty() ? "" : " ") + ch;
  EXPECT_EQ(joined, words);
  EXPECT_EQ(commands::split_into_chunks(nbsp), (Words{repeat("a", 100), repeat("b", 100)}));
  EXPECT_EQ(commands::split_into_chunks(han), (Words{repeat("日", 53), repeat("日", 47)}));
}
