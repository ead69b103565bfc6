/*
 * Checks how readiness_for judges a set of task assignments against a list of models, and how its
 * result is written as JSON. The table test turns each row's downloaded ids into a model list
 * through catalog_models, calls readiness_for, and compares the flags, the missing messages and
 * the recommendations with the row. Expected suggestions are ids from the built-in catalog, so a
 * change there can alter these results without any change to the readiness rules. A second test
 * pins the exact JSON text for the case with no models and no assignments.
 */
#include "models/catalog.h"
#include "models/readiness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace qm;
using namespace qm::models;

namespace {

// The built-in catalog as list_models returns it after a sync: by name.
std::vector<Model> catalog_models(const std::set<std::string>& downloaded) {
  auto c = parse_builtin_catalog();
  EXPECT_TRUE(c);
  std::vector<Model> out;
  for (const auto& cm : c->models) {
    Model m;
    m.id = cm.id;
    m.name = cm.name;
    m.capabilities = cm.capabilities;
    // An id in the set that the catalog lacks is silently ignored, so a misspelt id in a row acts
    // as if nothing had been downloaded.
    m.is_downloaded = downloaded.count(cm.id) > 0;
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.name < b.name; });
  return out;
}

// One expected recommendation. The priority is held as text and compared through priority_name,
// and an empty suggested means that no model id is offered.
struct Rec {
  std::string task;
  std::optional<std::string> suggested;
  std::string priority;
};

// One table row, filled by position, so the order of the fields must match the initialisers below.
// In assigned, the order is processing, chat, embeddings.
struct Case {
  const char* name;
  TaskAssignments assigned;
  std::set<std::string> downloaded;
  // When true, readiness_for gets an empty list and downloaded is not used.
  bool empty_list = false;
  // These follow empty_list in the rows as a run of plain bools, so swapping two still compiles.
  // For the downloaded vision model, "false, true, true, false, true" means a non-empty list,
  // import possible, processing ready, chat not ready, embeddings ready.
  bool can_import, processing_ready, chat_ready, embeddings_ready;
  std::vector<std::string> missing;
  std::vector<Rec> recs;
};

const std::string kNoneAssigned = "Processing model not assigned";
const std::string kEmbNoChat = "Embeddings model not assigned (and no processing model with chat capability)";
const std::optional<std::string> kNull;

}  // namespace

TEST(ModelReadiness, Table) {
  // The rows show how the tasks depend on each other. A downloaded processing model that can chat
  // also makes embeddings ready, even if the assigned embeddings model is not downloaded; one
  // without chat leaves embeddings missing and import blocked. A missing chat model never enters
  // the missing list and is at most "recommended". Downloads steer suggestions: with nothing
  // downloaded, processing gets llava-v1.6-mistral-7b, but with qwen2.5-vl-3b downloaded it gets
  // that id.
  std::vector<Case> cases = {
      {"nothing downloaded, nothing assigned", {}, {}, false, false, false, false, false,
       {kNoneAssigned, kEmbNoChat},
       {{"processing", "llava-v1.6-mistral-7b", "required"},
        {"embeddings", "nomic-embed-text-v1.5", "required"},
        {"chat", kNull, "recommended"}}},
      {"vision model downloaded and assigned", {"qwen2.5-vl-7b", {}, {}}, {"qwen2.5-vl-7b"}, false,
       true, true, false, true, {}, {}},
      {"embedding model as processing", {"nomic-embed-text-v1.5", {}, {}}, {"nomic-embed-text-v1.5"}, false,
       false, true, false, false, {"Embeddings model not assigned"},
       {{"embeddings", "nomic-embed-text-v1.5", "required"}, {"chat", kNull, "recommended"}}},
      {"processing assigned, not downloaded", {"qwen2.5-vl-3b", {}, {}}, {}, false, false, false, false, false,
       {"Processing model assigned but not downloaded", kEmbNoChat},
       {{"processing", "llava-v1.6-mistral-7b", "required"},
        {"embeddings", "nomic-embed-text-v1.5", "required"},
        {"chat", kNull, "recommended"}}},
      {"processing assigned to an unknown id", {"gone", {}, {}}, {}, false, false, false, false, false,
       {"Processing model assigned but not downloaded", kEmbNoChat},
       {{"processing", "llava-v1.6-mistral-7b", "required"},
        {"embeddings", "nomic-embed-text-v1.5", "required"},
        {"chat", kNull, "recommended"}}},
      {"embeddings assigned, not downloaded, processing chats", {"qwen2.5-vl-7b", {}, "nomic-embed-text-v1.5"},
       {"qwen2.5-vl-7b"}, false, true, true, false, true, {}, {}},
      {"embeddings assigned, not downloaded, no processing", {{}, {}, "nomic-embed-text-v1.5"}, {}, false,
       false, false, false, false, {kNoneAssigned, "Embeddings model assigned but not downloaded"},
       {{"processing", "llava-v1.6-mistral-7b", "required"},
        {"embeddings", "nomic-embed-text-v1.5", "required"},
        {"chat", kNull, "recommended"}}},
      {"chat assigned, not downloaded", {{}, "llama3.2-3b", {}}, {}, false, false, false, false, false,
       {kNoneAssigned, kEmbNoChat},
       {{"processing", "llava-v1.6-mistral-7b", "required"}, {"embeddings", "nomic-embed-text-v1.5", "required"}}},
      {"downloaded models preferred as suggestions", {{}, {}, {}}, {"qwen2.5-vl-3b", "llama3.2-3b"}, false,
       false, false, false, false, {kNoneAssigned, kEmbNoChat},
       {{"processing", "qwen2.5-vl-3b", "required"},
        {"embeddings", "nomic-embed-text-v1.5", "required"},
        {"chat", "llama3.2-3b", "recommended"}}},
      {"text-only processing model with dedicated embeddings",
       {"mistral-7b-instruct", "llama3.2-1b", "nomic-embed-text-v1.5"},
       {"mistral-7b-instruct", "llama3.2-1b", "nomic-embed-text-v1.5"}, false, true, true, true, true, {}, {}},
      {"processing without chat capability needs embeddings", {"nomic-embed-text-v1.5", "llama3.2-1b", {}},
       {"nomic-embed-text-v1.5", "llama3.2-1b"}, false, false, true, true, false,
       {"Embeddings model not assigned"}, {{"embeddings", "nomic-embed-text-v1.5", "required"}}},
      {"empty model list", {}, {}, true, false, false, false, false, {kNoneAssigned, kEmbNoChat},
       {{"processing", kNull, "required"}, {"embeddings", kNull, "required"}, {"chat", kNull, "recommended"}}},
  };
  for (const auto& c : cases) {
    // Puts the row name into failure messages, which would otherwise point at the same lines for
    // every row.
    SCOPED_TRACE(c.name);
    auto models = c.empty_list ? std::vector<Model>{} : catalog_models(c.downloaded);
    ModelReadiness r = readiness_for(c.assigned, models);
    EXPECT_EQ(r.can_import, c.can_import);
    EXPECT_EQ(r.processing_ready, c.processing_ready);
    EXPECT_EQ(r.chat_ready, c.chat_ready);
    EXPECT_EQ(r.embeddings_ready, c.embeddings_ready);
    // Compares whole vectors, so the order of the messages counts as well as their text.
    EXPECT_EQ(r.missing_assignments, c.missing);
    // Must be an ASSERT, since the loop below indexes both lists by the same i. A mismatch in size
    // ends the whole test, so later rows do not run.
    ASSERT_EQ(r.recommendations.size(), c.recs.size());
    for (size_t i = 0; i < c.recs.size(); ++i) {
      EXPECT_EQ(r.recommendations[i].task, c.recs[i].task);
      EXPECT_EQ(r.recommendations[i].suggested_model_id, c.recs[i].suggested);
      EXPECT_EQ(priority_name(r.recommendations[i].priority), c.recs[i].priority);
    }
  }
}

TEST(ModelReadiness, JsonWritesNullSuggestion) {
  ModelReadiness r = readiness_for({}, {});
  // The raw strings need the j delimiter because the JSON itself contains a parenthesis followed
  // by a quote, as after "chat capability", which would end a plain raw string early. Adjacent
  // pieces join into one string, so their breaks add nothing to the expected text.
  EXPECT_EQ(dump_json(to_json(r)),
            R"j({"can_import":false,"processing_ready":false,"chat_ready":false,"embeddings_ready":false,)j"
            R"j("missing_assignments":["Processing model not assigned","Embeddings model not assigned (and no )j"
            R"j(processing model with chat capability)"],"recommendations":[{"task":"processing","message":)j"
            R"j("Download and assign a vision model for document processing","suggested_model_id":null,)j"
            R"j("priority":"required"},{"task":"embeddings","message":"Download an embeddings model for better )j"
            R"j(entity resolution (recommended: Nomic Embed, only 548 MB)","suggested_model_id":null,)j"
            R"j("priority":"required"},{"task":"chat","message":"Assign a chat model for document Q&A (vision )j"
            R"j(models typically include chat)","suggested_model_id":null,"priority":"recommended"}]})j");
}
