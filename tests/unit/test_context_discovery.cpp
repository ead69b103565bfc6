// Context discovery on the real encrypted database with seeded documents,
// entities and links.

#include "services/context_discovery.h"
#include "support/engine_helpers.h"
#include "support/library.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace qm;
using context_discovery::DiscoveredContext;
using context_discovery::DiscoveryReason;
using test::Library;

namespace {

struct Seeded {
  Library lib;

  void doc(const std::string& id, const std::string& text, const std::string& status = "ready") {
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
  EXPECT_EQ(s.count("d", {"budget", "budget", "acme"}), 5u);
  EXPECT_EQ(s.count("d", {"xxx"}), 16'660u);
  EXPECT_EQ(s.count("empty", {"budget"}), 0u);
  EXPECT_EQ(s.count("missing", {"budget"}), 0u);

  // A listing statement that cannot run fails discovery as a whole.
  s.lib.exec("ALTER TABLE entities RENAME TO entities_gone");
  auto found = s.discover("d", "budget", 2);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), ErrorKind::Database);
}
