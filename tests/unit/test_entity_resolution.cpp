// Entity resolution, the entity vector store and the basic storage on the real
// encrypted database, with the real llama-server giving the embeddings.

#include "services/entity_resolution.h"
#include "services/entity_service.h"
#include "services/entity_vector_store.h"
#include "support/engine_helpers.h"
#include "support/log.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

#include "gguf_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDoc1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kDoc2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kDoc3 = "33333333-3333-4333-8333-333333333333";

const std::string kResolution = "quillmere_desktop_lib::services::entity_resolution";
const std::string kStore = "quillmere_desktop_lib::services::entity_vector_store";

// A unit vector at `cosine` to the first axis, in the plane of the first two.
std::vector<float> at_cosine(float cosine, size_t n = 8) {
  std::vector<float> v(n, 0.0f);
  v[0] = cosine;
  v[1] = std::sqrt(1.0f - cosine * cosine);
  return v;
}

std::vector<float> axis(size_t i, size_t n = 8) {
  std::vector<float> v(n, 0.0f);
  v[i] = 1.0f;
  return v;
}

// Within a LogCapture: every level, so the DEBUG lines are seen too.
void debug_logs() { qm::log::install(qm::log::Filter{{{"", qm::log::Level::Debug}}}, false); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One real server for the whole suite: it only gives embeddings.
class EmbeddingServer {
 public:
  static EmbeddingServer& get() {
    static EmbeddingServer server;
    return server;
  }
  bool ok() const { return engine_ && engine_->running; }
  std::string base_url() const { return engine_->base_url(); }
  std::string error() const { return error_; }

 private:
  EmbeddingServer() {
    testmodels::ModelSpec recipe;
    recipe.vocab = testmodels::default_vocab_path();
    recipe.scripted = true;
    recipe.embedding_length = 64;
    recipe.default_reply = "This model serves embeddings for the entity tests.";
    if (auto w = testmodels::write_model(recipe, dir_ / "embed.gguf"); !w) {
      error_ = w.error();
      return;
    }
    engine_.emplace(test_engine(llama_server_binary(), dir_ / "embed.gguf", free_port()));
    if (auto r = engine_->start(); !r) error_ = r.error().display();
  }
  ~EmbeddingServer() {
    if (engine_) engine_->stop();
  }
  TempDir dir_;
  std::optional<AiEngine> engine_;
  std::string error_;
};

class EntityResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = make_state_with_database(home_.path());
    slot_.emplace(state_->db->read());
    auto g = (**slot_)->lock();
    ASSERT_TRUE(g);
    guard_.emplace(std::move(*g));
    for (const char* id : {kDoc1, kDoc2, kDoc3}) add_document(id);
  }
  void TearDown() override {
    guard_.reset();
    slot_.reset();
  }

  db::Connection& conn() { return **guard_; }

  void add_document(const std::string& id) {
    exec("INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, created_at, "
         "updated_at) VALUES (?1, ?1 || '.pdf', ?1 || '.pdf', 'pdf', 1, 1, 'ready', '2026-01-01T00:00:00+00:00', "
         "'2026-01-01T00:00:00+00:00')",
         {id});
  }
  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto r = conn().execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }
  int64_t count(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto r = conn().query_row(sql, params, [](db::Statement& s) { return s.i64(0); });
    EXPECT_TRUE(r) << sql;
    return r ? *r : -1;
  }
  std::optional<std::string> text(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto r = conn().query_row(sql, params, [](db::Statement& s) { return s.opt_text(0); });
    return r ? *r : std::nullopt;
  }
  double confidence(const std::string& doc, const std::string& entity_name) {
    auto r = conn().query_row(
        "SELECT de.confidence FROM document_entities de JOIN entities e ON e.id = de.entity_id "
        "WHERE de.document_id = ?1 AND e.name = ?2",
        {doc, entity_name}, [](db::Statement& s) { return s.f64(0); });
    EXPECT_TRUE(r) << entity_name;
    return r ? *r : -1.0;
  }
  std::string id_of(const std::string& name) {
    return text("SELECT id FROM entities WHERE name = ?1", {name}).value_or("");
  }

  // An entity row as a test writes it, with an embedding when given.
  std::string seed_entity(const std::string& name, const std::string& type,
                          const std::optional<std::string>& aliases = std::nullopt,
                          const std::optional<std::vector<float>>& vec = std::nullopt,
                          std::optional<int64_t> dim = std::nullopt) {
    std::string id = "e-" + name;
    exec("INSERT INTO entities (id, name, type, aliases, document_count, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, 1, 't', 't')",
         {id, name, type, aliases ? db::Value(*aliases) : db::Value(nullptr)});
    if (vec)
      exec("INSERT INTO entity_embeddings (entity_id, embedding, model_version, created_at, updated_at, embedding_dim) "
           "VALUES (?1, ?2, 'm', 't', 't', ?3)",
           {id, db::Blob{encode_embedding(*vec)},
            dim ? db::Value(*dim) : db::Value(static_cast<int64_t>(vec->size()))});
    drop_entity_cache(conn());
    return id;
  }

  EmbeddingsService live_embeddings() {
    auto& server = EmbeddingServer::get();
    EXPECT_TRUE(server.ok()) << server.error();
    return std::move(*EmbeddingsService::create(server.base_url()));
  }
  // An embeddings service whose server is not running.
  EmbeddingsService stopped_embeddings() {
    return std::move(*EmbeddingsService::create("http://127.0.0.1:" + std::to_string(free_port())));
  }

  Result<ResolvedEntity> resolve(const EmbeddingsService& e, const std::string& name, EntityType type,
                                 const std::string& context = "A short context.") {
    return resolve_entity(conn(), e, name, type, context);
  }

  TempDir home_;
  std::unique_ptr<AppState> state_;
  std::optional<RwLock<std::unique_ptr<db::Database>>::ReadGuard> slot_;
  std::optional<db::ConnectionGuard> guard_;
};

const EntityMatch& match_of(const Result<ResolvedEntity>& r) {
  static const EntityMatch none{};
  EXPECT_TRUE(r) << r.error().display();
  if (!r || !std::holds_alternative<EntityMatch>(*r)) {
    ADD_FAILURE() << "not a match";
    return none;
  }
  return std::get<EntityMatch>(*r);
}

bool is_new(const Result<ResolvedEntity>& r) { return r && std::holds_alternative<NewEntity>(*r); }

}  // namespace

// ---- The vector store on chosen vectors ----

TEST(EntityVectorStore, EncodingIsLittleEndianFloats) {
  std::vector<float> v{1.0f, -2.5f, 0.0f};
  auto bytes = encode_embedding(v);
  ASSERT_EQ(bytes.size(), 12u);
  EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4)), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3f}));
  EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 8)),
            (std::vector<uint8_t>{0x00, 0x00, 0x20, 0xc0}));
  bytes.push_back(0x7f);  // a trailing remainder is ignored
  EXPECT_EQ(decode_embedding(bytes), v);
}

TEST(EntityVectorStore, ThresholdSelection) {
  auto list = [](std::vector<float> sims) {
    std::vector<SimilarEntity> out;
    for (float s : sims) out.push_back(SimilarEntity{"id" + std::to_string(out.size()), "person", "n", s});
    return out;
  };
  EXPECT_EQ(select_vector_match(list({0.85f})), 0u);
  EXPECT_EQ(select_vector_match(list({0.849f})), std::nullopt);
  EXPECT_EQ(select_vector_match(list({0.95f, 0.9f})), 0u);
  EXPECT_EQ(select_vector_match(list({0.5f, 0.86f})), 1u);
  EXPECT_EQ(select_vector_match(list({})), std::nullopt);
  EXPECT_EQ(cosine_similarity(std::vector<float>(4, 0.0f), std::vector<float>{1, 2, 3, 4}), 0.0f);
}

TEST_F(EntityResolution, SimilarEntitiesOrderDimensionsAndBadValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  seed_entity("Ninety", "person", std::nullopt, at_cosine(0.9f));
  seed_entity("NinetyFive", "person", std::nullopt, at_cosine(0.95f));
  seed_entity("Zero", "person", std::nullopt, std::vector<float>(8, 0.0f));
  seed_entity("NaN", "person", std::nullopt, std::vector<float>{nan, 0, 0, 0, 0, 0, 0, 0});
  seed_entity("Inf", "person", std::nullopt, std::vector<float>{inf, 0, 0, 0, 0, 0, 0, 0});
  seed_entity("Short", "person", std::nullopt, axis(0, 4));
  seed_entity("Liar", "person", std::nullopt, axis(0), 4);  // the column disagrees with the blob
  seed_entity("Org", "organization", std::nullopt, axis(0));
  seed_entity("Tie A", "person", std::nullopt, axis(1));
  seed_entity("Tie B", "person", std::nullopt, axis(1));

  LogCapture log;
  debug_logs();
  auto found = find_similar_entities(conn(), "person", axis(0));
  std::string lines = log.finish();
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 5u);
  EXPECT_EQ((*found)[0].name, "NinetyFive");
  EXPECT_NEAR((*found)[0].similarity, 0.95f, 1e-6);
  EXPECT_EQ((*found)[1].name, "Ninety");
  EXPECT_EQ((*found)[0].type, "person");
  // Zero vector and the two orthogonal ones score 0.0; equal scores keep the rows' order.
  EXPECT_EQ((*found)[2].name, "Zero");
  EXPECT_EQ((*found)[2].similarity, 0.0f);
  EXPECT_EQ((*found)[3].name, "Tie A");
  EXPECT_EQ((*found)[4].name, "Tie B");
  EXPECT_TRUE(contains(lines, " DEBUG " + kStore + ": Skipping entity e-Short due to embedding dimension mismatch "
                                                   "(stored 4, query 8)"))
      << lines;
  EXPECT_TRUE(contains(lines, "Skipping entity e-Liar due to embedding dimension mismatch (stored 4, query 8)"));

  // A zero query scores 0.0 against everything; a query that is not finite finds nothing.
  auto zero = find_similar_entities(conn(), "person", std::vector<float>(8, 0.0f));
  ASSERT_TRUE(zero);
  ASSERT_EQ(zero->size(), 5u);
  for (const auto& c : *zero) EXPECT_EQ(c.similarity, 0.0f) << c.name;
  auto bad = find_similar_entities(conn(), "person", std::vector<float>{nan, 1, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->empty());

  // The excluded entity gives its place to the next one.
  auto without = find_similar_entities(conn(), "person", axis(0), {"e-NinetyFive"});
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)[0].name, "Ninety");
  EXPECT_EQ(without->back().name, "Tie B");

  // A non-finite vector is never stored.
  EXPECT_FALSE(store_entity_embedding(conn(), "e-Ninety", std::vector<float>{inf, 0, 0, 0, 0, 0, 0, 0}, "m"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_embeddings WHERE entity_id = 'e-Ninety' AND model_version = 'm'"), 1);
}

TEST_F(EntityResolution, WideVectorsOfOtherLengthsNeverMatch) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d;
  std::vector<float> q4096(4096), v768(768);
  for (auto& x : q4096) x = d(rng);
  for (size_t i = 0; i < v768.size(); ++i) v768[i] = q4096[i];
  seed_entity("Narrow", "person", std::nullopt, v768);
  seed_entity("Wide", "person", std::nullopt, q4096);

  auto found = find_similar_entities(conn(), "person", q4096);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "Wide");
  EXPECT_NEAR((*found)[0].similarity, 1.0f, 1e-5);
  // Every value written as 4 bytes, the length in its column.
  auto id = store_entity_embedding(conn(), "e-Narrow", q4096, EMBEDDING_MODEL_VERSION);
  ASSERT_TRUE(id);
  EXPECT_EQ(count("SELECT LENGTH(embedding) FROM entity_embeddings WHERE entity_id = 'e-Narrow'"), 4096 * 4);
  EXPECT_EQ(count("SELECT embedding_dim FROM entity_embeddings WHERE entity_id = 'e-Narrow'"), 4096);
  EXPECT_EQ(text("SELECT model_version FROM entity_embeddings WHERE entity_id = 'e-Narrow'"), "nomic-embed-text-v1.5");
  EXPECT_EQ(text("SELECT created_at FROM entity_embeddings WHERE entity_id = 'e-Narrow'"), "t");
  auto again = find_similar_entities(conn(), "person", q4096);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
}

// Stored alias lists read exactly as the JSON reader reads them: the same
// names, and nothing for every text it refuses or that is not a list of
// strings (plain lists take a shorter road than escaped or odd ones).
TEST(EntityAliases, StoredListsReadAsJson) {
  const std::vector<std::string> texts = {
      R"(["Ada Byron","A. Byron"])",
      R"( [ "Ada" ,  "Byron" ] )",
      "[]",
      " [ ] ",
      "[\"Ada\"]\n",
      R"(["Émile","北京"])",
      R"(["a\"b","tab\tc","\u00e9"])",
      R"(["a\\"])",
      R"(["a" "b"])",
      R"(["a",])",
      R"(["a"] x)",
      R"(["a")",
      R"(["a)",
      R"([1,"a"])",
      R"({"a":1})",
      R"("a")",
      "",
      "[\"a\tb\"]",
      "[\"\xff\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xc3\"]",
      "[\"a\x7f\"]",
      std::string("[\"a\0b\"]", 8),
  };
  for (const auto& t : texts) {
    std::optional<std::vector<std::string>> expected;
    auto j = nlohmann::json::parse(t, nullptr, false);
    if (!j.is_discarded() && j.is_array() &&
        std::all_of(j.begin(), j.end(), [](const nlohmann::json& e) { return e.is_string(); })) {
      expected.emplace();
      for (const auto& e : j) expected->push_back(e.get<std::string>());
    }
    EXPECT_EQ(parse_aliases(t), expected) << t;
  }
}

// ---- Matching steps ----

TEST(EntityAliases, AsciiFoldingOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Ada Byron", "ADA BYRON", true}, {"Ada", "Ada ", false}, {"Émile", "émile", false},
      {"émile", "ÉMILE", false},        {"émile", "éMILE", true},  {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(alias_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST_F(EntityResolution, ExactAliasAndAliasesThatDoNotParse) {
  auto none = stopped_embeddings();
  // Rows the alias step passes over, before the one that holds the alias.
  seed_entity("Broken", "date", std::string("not json"));
  seed_entity("Numbers", "date", std::string("[1, 2]"));
  seed_entity("Q1 2026", "date", std::string(R"(["Q1 2026","first quarter"])"));
  seed_entity("Émile Day", "date", std::string(R"(["Émile Day"])"));

  const auto& exact = match_of(resolve(none, "Q1 2026", EntityType::Date));
  EXPECT_EQ(exact.entity_id, "e-Q1 2026");
  EXPECT_EQ(exact.kind, MatchKind::Exact);
  EXPECT_EQ(exact.confidence, 1.0f);
  const auto& alias = match_of(resolve(none, "FIRST QUARTER", EntityType::Date));
  EXPECT_EQ(alias.entity_id, "e-Q1 2026");
  EXPECT_EQ(alias.name, "Q1 2026");
  EXPECT_EQ(alias.kind, MatchKind::Exact);
  // Another type does not match; the accented capital does not fold.
  EXPECT_TRUE(is_new(resolve(none, "first quarter", EntityType::Amount)));
  EXPECT_TRUE(is_new(resolve(none, "émile day", EntityType::Date)));
  // A date that matches nothing becomes an entity whose aliases hold its own text, without a vector.
  EXPECT_EQ(text("SELECT aliases FROM entities WHERE name = 'émile day'"), R"(["émile day"])");
  EXPECT_EQ(count("SELECT document_count FROM entities WHERE name = 'émile day'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_embeddings"), 0);

  // Adding an alias: an equal one (ASCII case aside) is not added twice; text
  // that does not parse counts as no aliases.
  ASSERT_TRUE(add_entity_alias(conn(), "e-Q1 2026", "FIRST quarter"));
  ASSERT_TRUE(add_entity_alias(conn(), "e-Broken", "Fixed"));
  ASSERT_TRUE(add_entity_alias(conn(), "no-such-entity", "x"));
  EXPECT_EQ(text("SELECT aliases FROM entities WHERE id = 'e-Q1 2026'"), R"(["Q1 2026","first quarter"])");
  EXPECT_EQ(text("SELECT aliases FROM entities WHERE id = 'e-Broken'"), R"(["Fixed"])");
  // The new alias is found at once.
  EXPECT_EQ(match_of(resolve(none, "fixed", EntityType::Date)).entity_id, "e-Broken");
}

TEST_F(EntityResolution, FirstWordWithoutWildcards) {
  auto none = stopped_embeddings();
  seed_entity("Nxrthwind Group", "organization");
  seed_entity("100 Holdings", "organization");
  seed_entity("Northwind Group", "organization");
  seed_entity("Alan Turing", "person");

  LogCapture log;
  debug_logs();
  auto fuzzy_r = resolve(none, "northwind Traders", EntityType::Organization);
  // "_" and "%" of a name are its own characters, not wildcards.
  auto underscore = resolve(none, "N_rthwind Traders", EntityType::Organization);
  auto percent = resolve(none, "%%% Holdings", EntityType::Organization);
  auto digits = resolve(none, "1_0 Holdings", EntityType::Organization);
  // A first word of two bytes is not tried.
  auto short_word = resolve(none, "Al Capone", EntityType::Person);
  std::string lines = log.finish();

  const auto& fuzzy = match_of(fuzzy_r);
  EXPECT_EQ(fuzzy.entity_id, "e-Northwind Group");
  EXPECT_EQ(fuzzy.kind, MatchKind::Fuzzy);
  EXPECT_EQ(fuzzy.confidence, 0.7f);
  EXPECT_EQ(text("SELECT aliases FROM entities WHERE id = 'e-Northwind Group'"), R"(["northwind Traders"])");
  EXPECT_TRUE(is_new(underscore));
  EXPECT_TRUE(is_new(percent));
  EXPECT_TRUE(is_new(digits));
  EXPECT_TRUE(is_new(short_word));
  // Without embeddings a new person has no vector.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_embeddings"), 0);
  EXPECT_TRUE(contains(lines, " DEBUG " + kResolution +
                                  ": Entity 'northwind Traders' matched via fuzzy first-word to 'Northwind Group'"));
  EXPECT_TRUE(contains(lines, " DEBUG " + kResolution + ": Added alias 'northwind Traders' to entity e-Northwind Group"));
  EXPECT_TRUE(contains(lines, " DEBUG " + kResolution +
                                  ": Embedding generation failed for 'northwind Traders': Internal error: "
                                  "Embedding request failed: "))
      << lines;
  EXPECT_TRUE(contains(lines, " INFO " + kResolution + ": Created new entity 'Al Capone' (person) with ID " +
                                  id_of("Al Capone")));
}

// The first-word lookup gives the row the database's own prefix query gives
// (ASCII letters folded, "%" and "_" literal, first in row order).
TEST_F(EntityResolution, FirstWordLookupAgreesWithTheDatabase) {
  for (const char* name : {"Northwind Group", "northwind", "NORTHWINDS Ltd", "Nxrthwind", "100 Holdings", "Émile Co",
                           "émile Two", "a_b Corp", "a%b Corp", "ab Corp"})
    seed_entity(name, "organization");
  seed_entity("North Person", "person");
  for (const char* word : {"north", "NORTHWIND", "northwinds", "N_rth", "%", "_", "1_0", "100", "Émile", "émile",
                           "ÉMILE", "a_b", "a%b", "ab", "zzz", "North"}) {
    std::optional<std::string> expected;
    std::string pattern;
    for (char c : std::string(word)) {
      if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
      pattern.push_back(c);
    }
    auto st = conn().prepare("SELECT id FROM entities WHERE type = ?1 AND name LIKE ?2 ESCAPE '\\' LIMIT 1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all({std::string("organization"), pattern + "%"}));
    if (*st->step()) expected = *st->text(0);
    auto found = entity_cache::find_by_first_word(conn(), "organization", word);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found ? std::optional<std::string>((*found)->id) : std::nullopt, expected) << word;
  }
}

// ---- With the real server's embeddings ----

TEST_F(EntityResolution, StoredVectorIsTheEmbeddingOfTheCutText) {
  auto live = live_embeddings();
  // A three-byte character across byte 500 of the context.
  std::string context = std::string(499, 'a') + "\xE2\x82\xAC" + " and more text after the cut";
  auto created = resolve(live, "Ada Byron", EntityType::Person, context);
  ASSERT_TRUE(is_new(created));
  EXPECT_TRUE(is_new(resolve(live, "1 March 2026", EntityType::Date, context)));
  EXPECT_TRUE(is_new(resolve(live, "$5,000", EntityType::Amount, context)));

  const std::string expected_text = "person: Ada Byron in context: " + std::string(499, 'a');
  EXPECT_EQ(entity_embedding_text(EntityType::Person, "Ada Byron", context), expected_text);
  auto expected = live.embed(expected_text);
  ASSERT_TRUE(expected);
  auto blob = conn().query_row("SELECT embedding, embedding_dim, model_version FROM entity_embeddings", {},
                               [](db::Statement& s) -> Result<std::tuple<std::vector<uint8_t>, int64_t, std::string>> {
                                 return std::make_tuple(*s.blob(0), *s.i64(1), *s.text(2));
                               });
  ASSERT_TRUE(blob);
  EXPECT_EQ(decode_embedding(std::get<0>(*blob)), *expected);
  EXPECT_EQ(std::get<1>(*blob), 64);
  EXPECT_EQ(std::get<2>(*blob), "nomic-embed-text-v1.5");
  // Dates and amounts get no vector.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_embeddings"), 1);
}

TEST_F(EntityResolution, VectorMatchAcrossDocumentsAndPeopleOfOneDocument) {
  auto live = live_embeddings();
  const std::string context = "Minutes of the analytical engine meeting held in London with the committee.";
  auto first = resolve_document_entities(conn(), live, kDoc1, {"Ada Byron", "Charles Babbage"}, {}, {}, {}, context);
  ASSERT_TRUE(first) << first.error().display();
  // Both named with the same context, yet two entities.
  EXPECT_EQ(first->created, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type = 'person'"), 2);
  auto sim = cosine_similarity(*live.embed(entity_embedding_text(EntityType::Person, "Ada Byron", context)),
                               *live.embed(entity_embedding_text(EntityType::Person, "Charles Babbage", context)));
  EXPECT_GE(sim, SIMILARITY_THRESHOLD) << "the two would merge without the document's own entities left out";

  // A later document with the same opening text: matched by similarity, the
  // link's confidence is the similarity, the name becomes an alias.
  LogCapture log;
  debug_logs();
  auto second = resolve_document_entities(conn(), live, kDoc2, {"A. Byron"}, {}, {}, {}, context);
  std::string lines = log.finish();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->vector, 1u);
  EXPECT_EQ(second->matched, 1u);
  auto query = *live.embed(entity_embedding_text(EntityType::Person, "A. Byron", context));
  auto candidates = find_similar_entities(conn(), "person", query);
  ASSERT_TRUE(candidates && !candidates->empty());
  const SimilarEntity& best = candidates->front();
  EXPECT_EQ(confidence(kDoc2, best.name), static_cast<double>(std::min(best.similarity, 1.0f)));
  EXPECT_EQ(count("SELECT document_count FROM entities WHERE name = ?1", {best.name}), 2);
  EXPECT_TRUE(contains(*text("SELECT aliases FROM entities WHERE name = ?1", {best.name}), "\"A. Byron\""));
  EXPECT_TRUE(contains(lines, fmt::format(" DEBUG {}: Entity 'A. Byron' matched via vector similarity ({:.2f}) to '{}'",
                                          kResolution, best.similarity, best.name)))
      << lines;
  EXPECT_TRUE(contains(lines, fmt::format(" INFO {}: Entity resolution for document {}: 1 matched (0 exact, 1 vector, "
                                          "0 fuzzy), 0 created, 0 failed",
                                          kResolution, kDoc2)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_embeddings"), 2);  // a match stores no vector

  // A second analysis of a document changes no count and no link.
  auto again = resolve_document_entities(conn(), live, kDoc1, {"Ada Byron", "Charles Babbage"}, {}, {}, {}, context);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exact, 2u);
  EXPECT_EQ(count("SELECT SUM(document_count) FROM entities"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_entities"), 3);
}

// A stored vector equal to the query's: a cosine that rounds above 1 is
// still a valid link confidence.
TEST_F(EntityResolution, EqualVectorLinksWithConfidenceAtMostOne) {
  auto live = live_embeddings();
  const std::string context = "Letter from the trustees of the observatory.";
  auto v = live.embed(entity_embedding_text(EntityType::Person, "Mary Somerville", context));
  ASSERT_TRUE(v);
  seed_entity("M. Somerville", "person", std::nullopt, *v);
  auto stats = resolve_document_entities(conn(), live, kDoc1, {"Mary Somerville"}, {}, {}, {}, context);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->vector, 1u);
  double c = confidence(kDoc1, "M. Somerville");
  EXPECT_LE(c, 1.0);
  EXPECT_GT(c, 0.999);
}

TEST_F(EntityResolution, DeletedDocumentTakesItsVectorsFromTheCache) {
  auto live = live_embeddings();
  const std::string context = "Report on the difference engine for the Royal Society.";
  ASSERT_TRUE(resolve_document_entities(conn(), live, kDoc1, {"Ada Byron"}, {}, {}, {}, context));
  ASSERT_TRUE(state_->document_service->delete_document(conn(), kDoc1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);
  // The pruned entity is no candidate any more: a new entity, not a failing link.
  auto stats = resolve_document_entities(conn(), live, kDoc2, {"A. Byron"}, {}, {}, {}, context);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->created, 1u);
}

// What another connection to the same file commits (another process of the
// program, a tool) is seen by the next resolution: the in-memory copy of
// names, aliases and vectors is read again.
TEST_F(EntityResolution, AnotherConnectionsCommitIsSeen) {
  auto none = stopped_embeddings();
  // Each part of the copy of people is filled.
  ASSERT_TRUE(is_new(resolve(none, "Ada Lovelace", EntityType::Person)));
  ASSERT_TRUE(find_similar_entities(conn(), "person", axis(0)));

  auto other = db::open_database(state_->paths.database_path, DEFAULT_DATABASE_PASSPHRASE);
  ASSERT_TRUE(other) << other.error().display();
  {
    auto c = (*other)->lock();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute("INSERT INTO entities (id, name, type, aliases, document_count, created_at, updated_at) "
                              "VALUES ('e-grace', 'Grace Hopper', 'person', '[\"Grace Hopper\",\"Amazing Grace\"]', 1, "
                              "'t', 't')"));
    ASSERT_TRUE((*c)->execute("INSERT INTO entity_embeddings (entity_id, embedding, model_version, created_at, "
                              "updated_at, embedding_dim) VALUES ('e-grace', ?1, 'm', 't', 't', 8)",
                              {db::Blob{encode_embedding(axis(0))}}));
  }

  const EntityMatch& alias = match_of(resolve(none, "AMAZING GRACE", EntityType::Person));
  EXPECT_EQ(alias.entity_id, "e-grace");
  EXPECT_EQ(alias.kind, MatchKind::Exact);
  const EntityMatch& word = match_of(resolve(none, "Grace Brewster", EntityType::Person));
  EXPECT_EQ(word.entity_id, "e-grace");
  EXPECT_EQ(word.kind, MatchKind::Fuzzy);
  auto similar = find_similar_entities(conn(), "person", axis(0));
  ASSERT_TRUE(similar);
  ASSERT_EQ(similar->size(), 1u);
  EXPECT_EQ((*similar)[0].entity_id, "e-grace");
}

// ---- Failures ----

TEST_F(EntityResolution, FailedNameAndFailedLinkThenBasicStorage) {
  auto none = stopped_embeddings();
  seed_entity("Known Person", "person");
  exec("UPDATE entities SET document_count = 0");
  exec("CREATE TABLE refused (name TEXT)");
  exec("INSERT INTO refused VALUES ('Fail Corp')");
  // The entity insert of one name fails: that name only.
  exec("CREATE TRIGGER refuse_entity BEFORE INSERT ON entities WHEN NEW.name = 'Bad Name' "
       "BEGIN SELECT RAISE(ABORT, 'entity refused'); END");
  exec("CREATE TRIGGER refuse_link BEFORE INSERT ON document_entities "
       "WHEN (SELECT name FROM entities WHERE id = NEW.entity_id) IN (SELECT name FROM refused) "
       "BEGIN SELECT RAISE(ABORT, 'link refused'); END");

  const std::vector<std::string> people{"  Known Person ", "Bad Name", " ", "New Person"};
  const std::vector<std::string> orgs{"Fail Corp", "Later Org"};
  const std::vector<std::string> dates{"2026-01-01"};
  LogCapture log;
  auto r = resolve_document_entities(conn(), none, kDoc1, people, orgs, dates, {}, "ctx");
  std::string lines = log.finish();
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error().display(), "link refused")) << r.error().display();
  EXPECT_TRUE(contains(lines, " WARN " + kResolution + ": Failed to resolve entity 'Bad Name' for document " + kDoc1 +
                                  ": "));
  EXPECT_FALSE(contains(lines, "Entity resolution for document"));
  EXPECT_EQ(count("SELECT document_count FROM entities WHERE name = 'Known Person'"), 1);
  EXPECT_EQ(count("SELECT document_count FROM entities WHERE name = 'Fail Corp'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE name IN ('Later Org', '2026-01-01')"), 0);

  // The basic storage fails on the same link and keeps nothing of that name.
  exec("DROP TRIGGER refuse_entity");
  exec("INSERT INTO refused VALUES ('Later Org')");
  exec("DELETE FROM refused WHERE name = 'Fail Corp'");
  auto failed = store_entities_basic(conn(), "2026-02-02T00:00:00+00:00", kDoc1, people, orgs, dates, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE name = 'Later Org'"), 0);

  // Once links are allowed it links the rest; what resolution linked keeps its count.
  exec("DROP TRIGGER refuse_link");
  LogCapture log2;
  debug_logs();
  auto stored = store_entities_basic(conn(), "2026-02-02T00:00:00+00:00", kDoc1, people, orgs, dates, {});
  std::string lines2 = log2.finish();
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, 6u);
  EXPECT_TRUE(contains(lines2, std::string(" DEBUG quillmere_desktop_lib::services::entity_service: Stored 6 entities "
                                           "for document ") +
                                   kDoc1));
  for (const char* name : {"Known Person", "Bad Name", "New Person", "Fail Corp", "Later Org", "2026-01-01"})
    EXPECT_EQ(count("SELECT document_count FROM entities WHERE name = ?1", {std::string(name)}), 1) << name;
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_entities WHERE document_id = ?1", {std::string(kDoc1)}), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE name = 'Later Org' AND aliases IS NULL"), 1);
  EXPECT_EQ(confidence(kDoc1, "Later Org"), 1.0);
  // Again: nothing is counted twice.
  ASSERT_TRUE(store_entities_basic(conn(), "2026-02-03T00:00:00+00:00", kDoc1, people, orgs, dates, {}));
  EXPECT_EQ(count("SELECT SUM(document_count) FROM entities"), 6);
}

// The in-memory copy belongs to the connection: the reset's fresh database
// starts without the vectors of the one it replaced.
TEST_F(EntityResolution, FactoryResetStartsWithoutTheOldVectors) {
  seed_entity("Before Reset", "person", std::nullopt, axis(0));
  auto before = find_similar_entities(conn(), "person", axis(0));
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  guard_.reset();
  slot_.reset();

  ASSERT_TRUE(state_->factory_reset(state_->config.database_passphrase));
  slot_.emplace(state_->db->read());
  ASSERT_TRUE(**slot_);
  auto g = (**slot_)->lock();
  ASSERT_TRUE(g);
  guard_.emplace(std::move(*g));
  auto after = find_similar_entities(conn(), "person", axis(0));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}
