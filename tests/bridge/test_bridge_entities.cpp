// The entity commands and the entity network through the real bridge process:
// imported PDFs, entity rows seeded into the same encrypted database file by a
// second connection, and the exact replies the page receives.

#include "app/config.h"
#include "db/database.h"
#include "support/bridge_process.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace qm;
using test::BridgeProcess;
using test::TempDir;

namespace {

// Built from the source directory given at compile time, so the fixtures are found from whatever
// directory the tests are started in.
const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf";
// Written into the seeded rows and expected back by entity_json, which lets the replies be
// compared as exact text.
const std::string kStamp = "2025-01-02T03:04:05+00:00";
// Starts at the inner "success" wrapper, so Stats adds only the outer "ok" and "value" around it
// and does not use ok().
const std::string kEmptyStats =
    R"({"success":true,"data":{"totalEntities":0,"totalLinks":0,"peopleCount":0,"organizationsCount":0,"datesCount":0,"amountsCount":0}})";

// Seeded entities: id, name, stored type, document count.
struct SeedEntity {
  const char* id;
  const char* name;
  const char* type;
  // 64 bits wide because Zed's 5,000,000,000 is above 2,147,483,647, the largest signed 32-bit
  // value.
  int64_t count;
};
const SeedEntity kEntities[] = {
    {"ent-zed", "Zed", "person", 5'000'000'000},  // a count beyond 32 bits
    {"ent-berlin", "Berlin", "location", 11},
    {"ent-acme-org", "Acme Corp", "organization", 3},
    {"ent-amount", "$1,000,000", "amount", 2},
    {"ent-acme-topic", "Acme Corp", "topic", 2},  // one name, two entities
    {"ent-alice", "Alice", "PERSON", 2},          // capitals, past the check
    {"ent-jan15", "January 15", "date", 2},       // equal to a piece of the next name
    {"ent-jan15y", "January 15, 2025", "date", 2},
    {"ent-gamma", "Gamma", "Event", 1},  // no such type: a topic
    {"ent-beta", "beta", "topic", 1},    // byte order: after "Gamma"
};

// A library of three imported PDFs (a: the selected document, b and c share
// some of its entities), ten seeded documents that share only "Berlin" and one
// without entities.
class EntityLibrary : public ::testing::Test {
 protected:
  // Runs once for the whole suite: the tests share one process and one database and only read from
  // them, so they can run in any order. A test that writes would change the exact lists and totals
  // the others expect.
  static void SetUpTestSuite() {
    home_ = new TempDir;
    bridge_ = new BridgeProcess(home_->path(), {"--test-commands"});
    ASSERT_TRUE(bridge_->ready()) << bridge_->output();
    ASSERT_EQ(dump_json(bridge_->invoke("test_open_database")), R"({"ok":true,"value":null})");
    // Has to be read before the imports and the seeding, as the empty library cannot be seen again
    // afterwards. Stats compares it later.
    empty_stats_ = new std::string(dump_json(bridge_->invoke("get_entity_stats")));
    a_ = new std::string(import("multipage.pdf"));
    b_ = new std::string(import("unicode.pdf"));
    c_ = new std::string(import("image_only.pdf"));
    // Comes last because the links need the ids that the three imports returned.
    seed();
  }
  // The process goes before the directory that holds its open database. The pointers start as
  // null, so a setup that stopped halfway can still be torn down.
  static void TearDownTestSuite() {
    delete bridge_;
    delete home_;
    delete a_;
    delete b_;
    delete c_;
    delete empty_stats_;
  }

  // Returns the id the application chose, which differs from the fixed ids of the seeded
  // documents. The check is an EXPECT because an ASSERT cannot be used in a function that returns
  // a value.
  static std::string import(const char* fixture) {
    json r = bridge_->invoke("import_document", {{"request", {{"source_path", (kFixtures / fixture).string()}}}});
    EXPECT_EQ(r["ok"], true) << dump_json(r);
    return r["value"]["id"].get<std::string>();
  }

  // The ASSERT leaves only this helper, so after a failed statement seed() goes on and later
  // failures are reported as well, each with its SQL.
  static void exec(db::Connection& conn, const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto r = conn.execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }

  // Written by a second connection to the file the bridge has open.
  static void seed() {
    auto db = db::open_database(home_->path() / "Quillmere" / "data" / "database.db", DEFAULT_DATABASE_PASSPHRASE);
    ASSERT_TRUE(db) << db.error().display();
    // The guard stays alive to the end of seed(), which keeps the reference c below usable for all
    // the inserts.
    auto conn = (*db)->lock();
    ASSERT_TRUE(conn);
    db::Connection& c = **conn;
    auto add_document = [&](const std::string& id, const std::string& filename) {
      exec(c,
           "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, "
           "created_at, updated_at) VALUES (?, ?, ?, 'pdf', 1, 1, 'ready', ?, ?)",
           {id, filename, id + ".pdf", kStamp, kStamp});
    };
    // The ids run from d01 to d10 and each filename is the id plus ".pdf". RelatedDocuments
    // rebuilds the expected filename from the id, so the two must keep this form.
    for (int n = 1; n <= 10; ++n) add_document(fmt::format("d{:02}", n), fmt::format("d{:02}.pdf", n));
    // No link below names this document, which makes it the case of a document that exists but has
    // no entities.
    add_document("lonely", "lonely.pdf");

    // The types "PERSON" and "Event" would be refused by the table's check. In SQLite this setting
    // belongs to the connection, so the bridge's own connection keeps its checks.
    exec(c, "PRAGMA ignore_check_constraints = ON");
    for (const auto& e : kEntities)
      exec(c,
           "INSERT INTO entities (id, name, type, aliases, document_count, created_at, updated_at) "
           "VALUES (?, ?, ?, '[]', ?, ?, ?)",
           {e.id, e.name, e.type, e.count, kStamp, kStamp});
    exec(c, "PRAGMA ignore_check_constraints = OFF");

    // The links do not touch document_count. "Berlin" ends with 12 links (a, c and d01 to d10),
    // yet its stored count stays 11, and 11 is what the replies are expected to show.
    auto link = [&](const std::string& doc, const std::string& entity) {
      exec(c, "INSERT INTO document_entities (document_id, entity_id, confidence, created_at) VALUES (?, ?, 1.0, ?)",
           {doc, entity, kStamp});
    };
    // Ten links for a, then five for b, three for c and one for each of the ten seeded documents:
    // 10 + 5 + 3 + 10 = 28, the totalLinks that Stats expects.
    for (const auto& e : kEntities) link(*a_, e.id);
    for (const char* e : {"ent-acme-org", "ent-amount", "ent-acme-topic", "ent-alice", "ent-jan15y"}) link(*b_, e);
    // c shares "Zed" too, whose count the document's list cannot read.
    for (const char* e : {"ent-jan15", "ent-berlin", "ent-zed"}) link(*c_, e);
    for (int n = 1; n <= 10; ++n) link(fmt::format("d{:02}", n), "ent-berlin");
  }

  static json invoke(const std::string& cmd, const json& args = json::object()) {
    return bridge_->invoke(cmd, args);
  }
  // Compares replies as text, so the order of members and the spelling of numbers are tested too,
  // not just the values.
  static std::string reply(const std::string& cmd, const json& args = json::object()) {
    return dump_json(invoke(cmd, args));
  }
  // Two wrappers: the outer "ok" and "value" belong to the call, the inner "success" and "data" to
  // the command's own result. A failed call has no "value" at all.
  static std::string ok(const std::string& data) { return R"({"ok":true,"value":{"success":true,"data":)" + data + "}}"; }

  // Only the name goes through the JSON writer for quoting and escaping; id and type are inserted
  // as they are and must not need it. Doubled braces are how fmt writes a single one.
  static std::string entity_json(const char* id, const char* name, const char* type, int count) {
    return fmt::format(R"({{"id":"{}","name":{},"type":"{}","documentCount":{},"createdAt":"{}","updatedAt":"{}"}})",
                       id, json(name).dump(), type, count, kStamp, kStamp);
  }
  // The selected document's entities in their order: count, then name in byte order.
  static std::string a_entities() {
    // Nine of the ten linked entities. Among those with count 2, "$" (0x24) sorts before "A"
    // (0x41), "Acme Corp" before "Alice", and "January 15" before the longer name it begins. With
    // count 1, "G" (0x47) comes before "b" (0x62).
    return "[" + entity_json("ent-berlin", "Berlin", "location", 11) + "," +
           entity_json("ent-acme-org", "Acme Corp", "organization", 3) + "," +
           entity_json("ent-amount", "$1,000,000", "amount", 2) + "," +
           entity_json("ent-acme-topic", "Acme Corp", "topic", 2) + "," +
           entity_json("ent-alice", "Alice", "person", 2) + "," +
           entity_json("ent-jan15", "January 15", "date", 2) + "," +
           entity_json("ent-jan15y", "January 15, 2025", "date", 2) + "," +
           entity_json("ent-gamma", "Gamma", "topic", 1) + "," + entity_json("ent-beta", "beta", "topic", 1) + "]";
  }
  // The shared names follow the order of a_entities(), not the order in which b was linked. "Acme
  // Corp" appears twice because two different entities carry that name.
  static std::string related_b() {
    return fmt::format(
        R"({{"id":"{}","filename":"unicode.pdf","sharedEntityCount":5,"sharedEntities":["Acme Corp","$1,000,000","Acme Corp","Alice","January 15, 2025"]}})",
        *b_);
  }
  // The count holds "Zed"; the names only what the document's list shows.
  static std::string related_c() {
    return fmt::format(
        R"({{"id":"{}","filename":"image_only.pdf","sharedEntityCount":3,"sharedEntities":["Berlin","January 15"]}})",
        *c_);
  }

  static std::string entity_node(const char* id, const char* name, const char* type, int count) {
    return fmt::format(R"({{"id":"{}","label":{},"type":"entity","entityType":"{}","documentCount":{},"isCurrent":null}})",
                       id, json(name).dump(), type, count);
  }
  // The "doc-" prefix is added here, so callers pass the bare id. Edges must be given the prefixed
  // form to match, while entity ids stay without a prefix in both nodes and edges.
  static std::string doc_node(const std::string& id, const std::string& label, bool current) {
    return fmt::format(R"({{"id":"doc-{}","label":"{}","type":"document","entityType":null,"documentCount":null,"isCurrent":{}}})",
                       id, label, current);
  }
  // The confidence is passed as text so that the expected spelling, such as "1.0" and not "1", is
  // fixed.
  static std::string edge(const std::string& source, const std::string& target, const char* confidence) {
    return fmt::format(R"({{"source":"{}","target":"{}","confidence":{}}})", source, target, confidence);
  }
  // The document's own node, then its nine entities in the order of a_entities(): ten nodes, which
  // Network relies on when it computes indexes.
  static std::string a_nodes() {
    return doc_node(*a_, "multipage.pdf", true) + "," + entity_node("ent-berlin", "Berlin", "location", 11) + "," +
           entity_node("ent-acme-org", "Acme Corp", "organization", 3) + "," +
           entity_node("ent-amount", "$1,000,000", "amount", 2) + "," +
           entity_node("ent-acme-topic", "Acme Corp", "topic", 2) + "," +
           entity_node("ent-alice", "Alice", "person", 2) + "," + entity_node("ent-jan15", "January 15", "date", 2) +
           "," + entity_node("ent-jan15y", "January 15, 2025", "date", 2) + "," +
           entity_node("ent-gamma", "Gamma", "topic", 1) + "," + entity_node("ent-beta", "beta", "topic", 1);
  }
  // One edge from the document to each of its nine entity nodes, in node order. "Zed" has no node
  // and so no edge.
  static std::string a_edges() {
    std::string out;
    for (const char* e : {"ent-berlin", "ent-acme-org", "ent-amount", "ent-acme-topic", "ent-alice", "ent-jan15",
                          "ent-jan15y", "ent-gamma", "ent-beta"})
      out += (out.empty() ? "" : ",") + edge("doc-" + *a_, e, "1.0");
    return out;
  }

  // Keeps the order of the reply, since the callers check the ranking by position.
  static std::vector<std::string> related_ids(const json& r) {
    std::vector<std::string> out;
    for (const auto& d : r["value"]["data"]) out.push_back(d["id"]);
    return out;
  }

  // Pointers, so that the process starts in SetUpTestSuite and ends in TearDownTestSuite instead
  // of living from program start to program exit.
  static TempDir* home_;
  static BridgeProcess* bridge_;
  static std::string* a_;
  static std::string* b_;
  static std::string* c_;
  static std::string* empty_stats_;
};

TempDir* EntityLibrary::home_ = nullptr;
BridgeProcess* EntityLibrary::bridge_ = nullptr;
std::string* EntityLibrary::a_ = nullptr;
std::string* EntityLibrary::b_ = nullptr;
std::string* EntityLibrary::c_ = nullptr;
std::string* EntityLibrary::empty_stats_ = nullptr;

}  // namespace

TEST_F(EntityLibrary, DocumentEntities) {
  // The count beyond 32 bits ("Zed") is left out; capitals and unknown types read as their kinds.
  EXPECT_EQ(reply("get_document_entities", {{"documentId", *a_}}), ok(a_entities()));
  // A document without entities and an unknown id give the same empty list here. Only
  // get_entity_network tells them apart, with DOC_NOT_FOUND.
  EXPECT_EQ(reply("get_document_entities", {{"documentId", "lonely"}}), ok("[]"));
  EXPECT_EQ(reply("get_document_entities", {{"documentId", "no-such-document"}}), ok("[]"));
}

// "Zed" counts as the one person although the document's list leaves it out. The four kinds add up
// to 5; the other five of the ten are "PERSON", "Event", the location and the two topics.
TEST_F(EntityLibrary, Stats) {
  EXPECT_EQ(*empty_stats_, R"({"ok":true,"value":)" + kEmptyStats + "}");
  // Types compare exactly: "PERSON" is no person here, locations and topics count only in the total.
  EXPECT_EQ(reply("get_entity_stats"),
            ok(R"({"totalEntities":10,"totalLinks":28,"peopleCount":1,"organizationsCount":1,"datesCount":2,"amountsCount":1})"));
}

TEST_F(EntityLibrary, RelatedDocuments) {
  // Ranked by the number of shared entities: b has 5, c has 3 and the seeded documents 1 each. The
  // places of b and c are therefore fixed, and limits 1 and 2 can be checked as whole replies.
  EXPECT_EQ(reply("get_related_documents", {{"documentId", *a_}, {"limit", 1}}), ok("[" + related_b() + "]"));
  EXPECT_EQ(reply("get_related_documents", {{"documentId", *a_}, {"limit", 2}}),
            ok("[" + related_b() + "," + related_c() + "]"));
  // Zero is taken as a real limit and does not fall back to the default of 10.
  EXPECT_EQ(reply("get_related_documents", {{"documentId", *a_}, {"limit", 0}}), ok("[]"));
  EXPECT_EQ(reply("get_related_documents", {{"documentId", "lonely"}}), ok("[]"));
  EXPECT_EQ(reply("get_related_documents", {{"documentId", "no-such-document"}}), ok("[]"));

  std::set<std::string> seeded;
  for (int n = 1; n <= 10; ++n) seeded.insert(fmt::format("d{:02}", n));
  // An absent and a null limit both mean 10. The largest unsigned value, 2^64 - 1, would become -1
  // if narrowed to a signed 64-bit number; it has to give all 12 related documents: b, c and the
  // ten seeded ones.
  const struct {
    const char* what;
    json args;
    size_t count;
  } limits[] = {
      {"absent", {{"documentId", *a_}}, 10},
      {"null", {{"documentId", *a_}, {"limit", nullptr}}, 10},
      {"largest unsigned", json::parse(R"({"documentId":")" + *a_ + R"(","limit":18446744073709551615})"), 12},
  };
  for (const auto& c : limits) {
    SCOPED_TRACE(c.what);
    json r = invoke("get_related_documents", c.args);
    auto ids = related_ids(r);
    // Stops here on a wrong size, because the lines below index the first two ids and build a
    // range from the third.
    ASSERT_EQ(ids.size(), c.count) << dump_json(r);
    EXPECT_EQ(ids[0], *b_);
    EXPECT_EQ(ids[1], *c_);
    // Equal counts in the database's order: each seeded document at most once, the document itself never.
    std::set<std::string> rest(ids.begin() + 2, ids.end());
    // The set drops duplicates, so equal sizes prove there were none: 8 seeded documents for a
    // limit of 10, all 10 for the largest one.
    EXPECT_EQ(rest.size(), c.count - 2);
    EXPECT_TRUE(std::includes(seeded.begin(), seeded.end(), rest.begin(), rest.end()));
    for (const auto& d : r["value"]["data"]) {
      const std::string id = d["id"];
      // These two have been checked in full above; every other document must share exactly
      // "Berlin".
      if (id == *b_ || id == *c_) continue;
      EXPECT_EQ(dump_json(d), fmt::format(
                                  R"({{"id":"{}","filename":"{}.pdf","sharedEntityCount":1,"sharedEntities":["Berlin"]}})",
                                  id, id));
    }
  }

  // A bad limit is refused while the arguments are read, so "error" is plain text. Errors from the
  // command itself, such as DOC_NOT_FOUND below, are objects with a code.
  EXPECT_EQ(reply("get_related_documents", {{"documentId", *a_}, {"limit", -1}}),
            R"({"ok":false,"error":"invalid args `limit` for command `get_related_documents`: invalid value: integer `-1`, expected u64"})");
  EXPECT_EQ(reply("get_related_documents", {{"documentId", *a_}, {"limit", 1.5}}),
            R"({"ok":false,"error":"invalid args `limit` for command `get_related_documents`: invalid type: floating point `1.5`, expected u64"})");
}

TEST_F(EntityLibrary, Network) {
  // Every shared entity has its own edge, by identity: "January 15, 2025" and
  // "$1,000,000" keep theirs, both "Acme Corp" entities get one, and no edge
  // starts at "January 15" for b, which does not share it.
  const std::string b_edges = edge("ent-acme-org", "doc-" + *b_, "0.8") + "," + edge("ent-amount", "doc-" + *b_, "0.8") +
                              "," + edge("ent-acme-topic", "doc-" + *b_, "0.8") + "," +
                              edge("ent-alice", "doc-" + *b_, "0.8") + "," + edge("ent-jan15y", "doc-" + *b_, "0.8");
  // Two edges although c shares three entities: "Zed" has no node in the graph, so no edge may
  // start at it.
  const std::string c_edges = edge("ent-berlin", "doc-" + *c_, "0.8") + "," + edge("ent-jan15", "doc-" + *c_, "0.8");
  // Edges run from the document to its entities and from there to the related documents. Nodes and
  // edges both list the selected document's part first, then b's, then c's.
  EXPECT_EQ(reply("get_entity_network", {{"documentId", *a_}, {"limit", 2}}),
            ok(R"({"nodes":[)" + a_nodes() + "," + doc_node(*b_, "unicode.pdf", false) + "," +
               doc_node(*c_, "image_only.pdf", false) + R"(],"edges":[)" + a_edges() + "," + b_edges + "," + c_edges +
               "]}"));

  EXPECT_EQ(reply("get_entity_network", {{"documentId", *a_}, {"limit", 0}}),
            ok(R"({"nodes":[)" + a_nodes() + R"(],"edges":[)" + a_edges() + "]}"));

  // No limit: ten related documents, each seeded one joined by its "Berlin" edge.
  json all = invoke("get_entity_network", {{"documentId", *a_}});
  const json& data = all["value"]["data"];
  ASSERT_EQ(data["nodes"].size(), 1u + 9u + 10u) << dump_json(all);
  // Nine edges of a, five to b, two to c and one for each of the 8 seeded documents that fit in
  // the limit of 10: 24 in all.
  EXPECT_EQ(data["edges"].size(), 9u + 5u + 2u + 8u);
  // Node 0 is a, 1 to 9 are entities, 10 is b and 11 is c, so the seeded documents are nodes 12 to
  // 19. Their edges follow the first 9 + 5 + 2 = 16, so node 12 pairs with edge 16 and node 19
  // with edge 23. Which eight are chosen is left open.
  for (size_t i = 12; i < 20; ++i) {
    const std::string node = data["nodes"][i]["id"];
    EXPECT_EQ(dump_json(data["edges"][16 + (i - 12)]), edge("ent-berlin", node, "0.8"));
  }

  // A document without entities still gets its own node, marked as current.
  EXPECT_EQ(reply("get_entity_network", {{"documentId", "lonely"}}),
            ok(R"({"nodes":[)" + doc_node("lonely", "lonely.pdf", true) + R"(],"edges":[]})"));
  EXPECT_EQ(reply("get_entity_network", {{"documentId", "no-such-document"}}),
            R"({"ok":false,"error":{"code":"DOC_NOT_FOUND","message":"Document no-such-document not found"}})");
}
