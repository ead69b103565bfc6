// Context discovery on the real encrypted database with seeded documents,
// entities and links.

#include "services/context_discovery.h"
#include "support/engine_helpers.h"
#include "support/library.h"
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

using namespace qm;
using context_discovery::DiscoveredContext;
using context_discovery::DiscoveryReason;
using test::Library;

namespace {

struct Seeded {
  Library lib;

  void doc(const std::string& id, const db::Value& text, const std::string& status = "ready") {
    lib.exec(
        "INSERT INTO documents (id, filename, file_path, file_type, file_size, extracted_text, status, created_at, "
        "updated_at) VALUES (?, ?, ?, 'application/pdf', 1, ?, ?, '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00')",
        {id, id + ".pdf", "/x/" + id, text, status});
  }
  void entity(const std::string& id, const std::string& name, const std::string& type = "organization") {
    lib.exec("INSERT INTO entities (id, name, type, created_at, updated_at) VALUES (?, ?, ?, 'now', 'now')",
             {id, name, type});
  }
  void link(const std::string& doc, const std::string& entity) {
    lib.exec("INSERT INTO document_entities (document_id, entity_id, created_at) VALUES (?, ?, 'now')", {doc, entity});
  }

  Result<std::vector<DiscoveredContext>> discover(const std::string& doc, const std::string& query, size_t max) {
    auto db = lib.state().db->read();
    auto conn = (*db)->lock();
    return context_discovery::discover_context(**conn, doc, query, max);
  }
  uint64_t count(const std::string& doc, const std::vector<std::string>& keywords) {
    auto db = lib.state().db->read();
    auto conn = (*db)->lock();
    return context_discovery::count_keyword_occurrences(**conn, doc, keywords);
  }
};

std::vector<std::string> ids(const std::vector<DiscoveredContext>& found) {
  std::vector<std::string> out;
  for (const auto& d : found) out.push_back(d.document_id);
  return out;
}

}  // namespace

TEST(ContextDiscovery, NoKeywordsNoCandidates) {
  Seeded s;
  s.doc("main", "tell me all about it");
  test::LogCapture log(log::Level::Debug);
  auto found = s.discover("main", "tell me all about it", 2);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_TRUE(found->empty());
  EXPECT_NE(log.finish().find("No keywords extracted from query, skipping auto-context"), std::string::npos);
}

TEST(ContextDiscovery, SharedAndKeywordEntities) {
  Seeded s;
  // The chat's own document, also reached through "Acme Corp", is never proposed.
  s.doc("main", "Acme and the budget.");
  s.entity("acme", "Acme Corp");
  s.entity("zeta", "Zeta, Inc.");
  s.entity("other", "Other Thing");
  s.entity("office", "Budget Office");
  s.entity("committee", "Budget Committee");
  for (const char* e : {"acme", "zeta", "other"}) s.link("main", e);
  // Shares three entities but names the keywords only once: not proposed.
  s.doc("once", "The budget is fine.");
  for (const char* e : {"acme", "zeta", "other"}) s.link("once", e);
  // Shares two; three keyword occurrences, then one more through "Acme Corp".
  s.doc("shared", "Budget review: budget, acme.");
  s.link("shared", "acme");
  s.link("shared", "zeta");
  // Not ready: never proposed, whatever it holds.
  s.doc("busy", "budget budget budget acme acme", "processing");
  for (const char* e : {"acme", "zeta", "office"}) s.link("busy", e);
  // Reached through two keyword entities: five occurrences, then one more.
  s.doc("keyword", "budget budget budget budget budget");
  s.link("keyword", "office");
  s.link("keyword", "committee");

  test::LogCapture log(log::Level::Debug);
  auto found = s.discover("main", "Show the budget for Acme", 3);
  std::string out = log.finish();
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(ids(*found), (std::vector<std::string>{"keyword", "shared"}));

  const auto& k = (*found)[0];
  EXPECT_EQ(k.filename, "keyword.pdf");
  EXPECT_EQ(k.score, 6u);
  EXPECT_EQ(k.reason, DiscoveryReason::KeywordEntityMatch);
  EXPECT_EQ(k.shared_entities, (std::vector<std::string>{"Budget Office", "Budget Committee"}));

  const auto& sh = (*found)[1];
  EXPECT_EQ(sh.score, 4u);
  EXPECT_EQ(sh.reason, DiscoveryReason::SharedEntities);
  // Names are read whole, commas and all.
  auto names = sh.shared_entities;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Acme Corp", "Zeta, Inc."}));

  EXPECT_NE(out.find(R"(Discovering context for query with keywords: ["budget", "acme"])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(Auto-discovered context: keyword.pdf (score: 6, entities: ["Budget Office", "Budget Committee"]))"),
            std::string::npos)
      << out;
}

TEST(ContextDiscovery, EqualScoresKeepTheOrderFound) {
  Seeded s;
  s.doc("main", "x");
  // Found in entity order: t3, t2, t1.
  for (auto [entity, name, doc, text] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"ea", "Tango A", "t3", "tango tango tango tango"},
           {"eb", "Tango B", "t2", "tango tango tango tango tango tango tango"},
           {"ec", "Tango C", "t1", "tango tango tango tango"}}) {
    s.entity(entity, name);
    s.doc(doc, text);
    s.link(doc, entity);
  }
  for (int run = 0; run < 5; ++run) {
    auto found = s.discover("main", "tango", 2);
    ASSERT_TRUE(found);
    EXPECT_EQ(ids(*found), (std::vector<std::string>{"t2", "t3"}));
    EXPECT_EQ((*found)[0].score, 7u);
    EXPECT_EQ((*found)[1].score, 4u);
  }
}

TEST(ContextDiscovery, KeywordCounting) {
  Seeded s;
  s.doc("d", "Budget budget ACME " + std::string(50'000, 'x') + " budget");
  s.doc("empty", "");
  s.doc("null", nullptr);
  s.doc("blob", db::Blob{{'b', 'u', 'd', 'g', 'e', 't', ' ', 'b', 'u', 'd', 'g', 'e', 't'}});
  EXPECT_EQ(s.count("d", {"budget", "budget", "acme"}), 5u);
  EXPECT_EQ(s.count("d", {"xxx"}), 16'660u);
  EXPECT_EQ(s.count("empty", {"budget"}), 0u);
  EXPECT_EQ(s.count("null", {"budget"}), 0u);
  // Not stored as text: unreadable as one, so nothing is counted.
  EXPECT_EQ(s.count("blob", {"budget"}), 0u);
  EXPECT_EQ(s.count("missing", {"budget"}), 0u);

  // A listing statement that cannot run fails discovery as a whole.
  s.lib.exec("ALTER TABLE entities RENAME TO entities_gone");
  auto found = s.discover("d", "budget", 2);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), ErrorKind::Database);
}

namespace {

// Discovery done the long way, exactly as its rule is written: every text
// read whole with its own statement and counted afresh each time an entity
// leads to a document that is not yet a candidate. All candidates, unsorted.
std::map<std::string, DiscoveredContext> discovered_step_by_step(db::Connection& conn, const std::string& doc,
                                                                 const std::string& query, size_t max) {
  auto keywords = context_discovery::extract_discovery_keywords(query);
  auto count = [&](const std::string& id) -> uint64_t {
    auto text = conn.query_row("SELECT COALESCE(extracted_text, '') FROM documents WHERE id = ?1", {id},
                               [](db::Statement& st) { return st.text(0); });
    if (!text || text->empty()) return 0;
    std::string lower = utf8::to_lower(utf8::prefix(*text, 50'000));
    uint64_t n = 0;
    for (const auto& k : keywords)
      for (size_t at = lower.find(k); at != std::string::npos; at = lower.find(k, at + k.size())) ++n;
    return n;
  };
  auto rows = [&](const std::string& sql, const std::vector<db::Value>& params) {
    std::vector<std::vector<std::optional<std::string>>> out;
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st && st->bind_all(params));
    while (st && *st->step()) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < st->column_count(); ++i) row.push_back(*st->opt_text(i));
      out.push_back(std::move(row));
    }
    return out;
  };

  std::map<std::string, DiscoveredContext> found;
  for (const auto& r : rows("SELECT d.id, d.filename, GROUP_CONCAT(DISTINCT e.name) as shared_entities "
                            "FROM documents d JOIN document_entities de2 ON d.id = de2.document_id "
                            "JOIN entities e ON de2.entity_id = e.id "
                            "WHERE de2.entity_id IN ( SELECT entity_id FROM document_entities WHERE document_id = ?1 ) "
                            "AND d.id != ?1 AND d.status = 'ready' GROUP BY d.id "
                            "ORDER BY COUNT(DISTINCT de2.entity_id) DESC LIMIT ?2",
                            {doc, static_cast<int64_t>(2 * max)})) {
    if (*r[0] == doc) continue;
    uint64_t n = count(*r[0]);
    if (n < 2) continue;
    std::vector<std::string> names;
    for (size_t start = 0; r[2];) {
      size_t comma = r[2]->find(',', start);
      names.push_back(r[2]->substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    found[*r[0]] = {*r[0], *r[1], names, n, DiscoveryReason::SharedEntities};
  }
  std::vector<std::pair<std::string, std::string>> entities;
  for (const auto& k : keywords)
    for (const auto& r : rows("SELECT id, name FROM entities WHERE LOWER(name) LIKE LOWER(?1) LIMIT 10", {"%" + k + "%"}))
      entities.emplace_back(*r[0], *r[1]);
  for (size_t i = 0; i < entities.size(); ++i) {
    bool earlier = false;
    for (size_t j = 0; j < i; ++j) earlier = earlier || entities[j].first == entities[i].first;
    if (earlier) continue;
    const auto& [entity_id, entity_name] = entities[i];
    for (const auto& r : rows("SELECT d.id, d.filename FROM documents d JOIN document_entities de ON d.id = "
                              "de.document_id WHERE de.entity_id = ?1 AND d.status = 'ready'",
                              {entity_id})) {
      if (*r[0] == doc) continue;
      if (auto it = found.find(*r[0]); it != found.end()) {
        it->second.score += 1;
        auto& names = it->second.shared_entities;
        if (std::find(names.begin(), names.end(), entity_name) == names.end()) names.push_back(entity_name);
        continue;
      }
      uint64_t n = count(*r[0]);
      if (n >= 2) found[*r[0]] = {*r[0], *r[1], {entity_name}, n, DiscoveryReason::KeywordEntityMatch};
    }
  }
  return found;
}

}  // namespace

// A library where one entity is on most documents, texts run past the
// counted 50,000 bytes (keywords before, across and after the cut, a
// character across it), and the question repeats its keywords: discovery
// proposes what the rule gives, with the same scores, names and reasons.
TEST(ContextDiscovery, SameAsTheStepByStepRule) {
  Seeded s;
  const std::vector<std::string> words = {"northwind", "Northwind", "NORTHWIND", "traders", "delivery", "Delivery",
                                          "schedule",  "invoice",   "größe",     "ship",    "northwinds", "the"};
  std::mt19937 rng(11);
  auto text_of = [&](size_t bytes) {
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    std::string t;
    while (t.size() < bytes) t += words[pick(rng)] + (pick(rng) % 3 ? " " : ". ");
    return t;
  };
  // Entities: one on most documents, some found by keywords, some shared with the chat's document.
  s.entity("nw", "Northwind Traders");
  s.entity("guild", "Traders Guild");
  s.entity("office", "Delivery Office");
  s.entity("board", "Schedule Board");
  s.entity("alpha", "Alpha Group");
  s.entity("beta", "Beta Holdings");
  s.entity("gamma", "Gamma Partners");
  s.entity("delta", "Delta Works");
  s.doc("main", text_of(2'000));
  for (const char* e : {"nw", "alpha", "beta", "gamma", "delta"}) s.link("main", e);

  std::uniform_int_distribution<int> percent(0, 99);
  for (int i = 0; i < 48; ++i) {
    std::string id = "doc" + std::to_string(i);
    std::string text;
    switch (i % 6) {
      case 0: text = text_of(300); break;
      case 1: text = text_of(70'000); break;
      // A keyword that ends at byte 50,000, then more of it past the cut.
      case 2: text = std::string(49'991, '.') + "northwind" + text_of(5'000); break;
      // A keyword across the cut.
      case 3: text = std::string(49'995, ' ') + "delivery delivery " + text_of(2'000); break;
      // A two-byte character across the cut.
      case 4: text = std::string(49'990, 'x') + " größe é" + "ship " + text_of(1'000); break;
      default: text = text_of(1'200);
    }
    const std::string status = i % 11 == 5 ? "processing" : "ready";
    if (i == 7) s.doc(id, nullptr, status);
    else if (i == 13) s.doc(id, db::Blob{std::vector<uint8_t>(text.begin(), text.begin() + 100)}, status);
    else s.doc(id, text, status);
    if (i < 4 || percent(rng) < 85) s.link(id, "nw");
    if (percent(rng) < 20) s.link(id, "guild");
    if (percent(rng) < 25) s.link(id, "office");
    if (percent(rng) < 15) s.link(id, "board");
    // The first four share more entities with the chat's document than any
    // other, each a different number: the shared-entity statement's limit
    // keeps the same documents whatever order it gives equal counts.
    if (i < 4) s.link(id, "alpha");
    if (i < 3) s.link(id, "beta");
    if (i < 2) s.link(id, "gamma");
    if (i < 1) s.link(id, "delta");
  }

  for (const std::string query : {"Northwind delivery schedule, Northwind traders northwind?",
                                   "Größe of the delivery, delivery and the invoice", "ship ship ship"}) {
    for (size_t max : {size_t{2}, size_t{1000}}) {
      SCOPED_TRACE(query + " / " + std::to_string(max));
      std::map<std::string, DiscoveredContext> rule;
      {
        auto db = s.lib.state().db->read();
        auto conn = (*db)->lock();
        rule = discovered_step_by_step(**conn, "main", query, max);
      }
      auto found = s.discover("main", query, max);
      ASSERT_TRUE(found) << found.error().display();
      if (max > 2) {
        ASSERT_GT(rule.size(), 10u);  // the library exercises what it should
      }

      // The best scores of the rule's candidates, in order; equal scores may come in any order.
      std::vector<uint64_t> best;
      for (const auto& [id, c] : rule) best.push_back(c.score);
      std::sort(best.rbegin(), best.rend());
      best.resize(std::min(best.size(), max));
      std::vector<uint64_t> scores;
      for (const auto& d : *found) scores.push_back(d.score);
      EXPECT_EQ(scores, best);
      for (const auto& d : *found) {
        auto it = rule.find(d.document_id);
        ASSERT_NE(it, rule.end()) << d.document_id;
        EXPECT_EQ(d.filename, it->second.filename);
        EXPECT_EQ(d.reason, it->second.reason) << d.document_id;
        EXPECT_EQ(std::set(d.shared_entities.begin(), d.shared_entities.end()),
                  std::set(it->second.shared_entities.begin(), it->second.shared_entities.end()))
            << d.document_id;
      }
    }
  }
}
