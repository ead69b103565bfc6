// The entity and insight commands without a database and on a poisoned
// connection, through the real dispatcher and wrappers; the reading of stored
// entity types.

#include "services/entity_queries.h"
#include "support/library.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::test;

// Stored text is folded to lower case but not trimmed before it is matched: "aMoUnT" is read as
// Amount, while "person " with its trailing space falls back to Topic, as do an unknown word and
// an empty text.
TEST(EntityType, StoredTextsReadLowerCasedElseTopic) {
  const struct {
    const char* stored;
    EntityType want;
  } cases[] = {
      {"person", EntityType::Person},         {"PERSON", EntityType::Person},
      {"Organization", EntityType::Organization}, {"location", EntityType::Location},
      {"DATE", EntityType::Date},             {"aMoUnT", EntityType::Amount},
      {"topic", EntityType::Topic},           {"person ", EntityType::Topic},
      {"people", EntityType::Topic},          {"", EntityType::Topic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(parse_entity_type(c.stored), c.want);
  }
}

namespace {
struct Call {
  const char* cmd;
  json args;
};
// Shared by the next two tests, which expect one identical error for each entry.
// generate_document_insights is left out because it answers from the engine's state before the
// database matters.
const std::vector<Call> kDatabaseCalls = {
    {"get_document_entities", {{"documentId", "d1"}}},
    {"get_entity_stats", json::object()},
    {"get_related_documents", {{"documentId", "d1"}}},
    {"get_entity_network", {{"documentId", "d1"}}},
    {"get_document_insights", {{"id", "d1"}}},
    {"skip_document_insights", {{"id", "d1"}}},
};
}  // namespace

TEST(EntityCommands, WithoutDatabase) {
  Library lib(false);
  for (const auto& c : kDatabaseCalls) {
    SCOPED_TRACE(c.cmd);
    Answer a = lib.call(c.cmd, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, err("DATABASE_ERROR", "Database not initialized"));
  }
}

TEST(EntityCommands, PoisonedConnection) {
  Library lib;
  // Stored before the poisoning, so that a missing d1 cannot be the reason for the errors below.
  lib.add_document("d1", "2024-01-01T00:00:00+00:00");
  lib.poison();
  for (const auto& c : kDatabaseCalls) {
    SCOPED_TRACE(c.cmd);
    Answer a = lib.call(c.cmd, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, err("DATABASE_ERROR", "Database error: Execute returned results - did you mean to call query?"));
  }
}

// The engine is asked first: stopped, it is the answer even without a database.
TEST(EntityCommands, GenerateAsksTheEngineFirst) {
  // Neither round has a usable database and the id names no document, so a reply about the engine
  // proves that its check precedes both.
  for (bool with_database : {false, true}) {
    SCOPED_TRACE(with_database);
    Library lib(with_database);
    if (with_database) lib.poison();
    Answer a = lib.call("generate_document_insights", {{"id", "nope"}});
    // The command itself succeeds; the failure sits in the inner object. Comparing the text also
    // fixes the order of the keys.
    EXPECT_EQ(dump_json(ok(a)),
              R"({"success":true,"data":{"success":false,"insights":null,"error":"AI engine is not running. Please wait for it to start."}})");
  }
}
