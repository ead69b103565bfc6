// Entity resolution, the entity vector store and the basic storage on the real
// encrypted database, with the real llama-server giving the embeddings.

#include "services/entity_resolution.h"
#include "services/entity_service.h"
#include "services/entity_vector_store.h"
#include "support/engine_helpers.h"
#include "support/log.h"
#include "support/temp_dir.h"
#include "support/utf8.h"
#include "support/test_database.h"

#include "gguf_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <unordered_set>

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
    static EmbeddingServer server(false);
    return server;
  }
  // The generated random model: layers with weights, so that texts embedded
  // side by side in one request are computed as the server computes a batch.
  static EmbeddingServer& random() {
    static EmbeddingServer server(true);
    return server;
  }
  bool ok() const { return engine_ && engine_->running; }
  std::string base_url() const { return engine_->base_url(); }
  std::string error() const { return error_; }

 private:
  explicit EmbeddingServer(bool random) {
    if (random) {
      engine_.emplace(test_engine(llama_server_binary(), test_model("tiny-random.gguf"), free_port()));
      if (auto r = engine_->start(); !r) error_ = r.error().display();
      return;
    }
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

// ---- Embeddings asked for together ----

namespace {

const std::string kBatchContext =
    "Minutes of the steering committee of the harbour authority, with the budget for the new quay.";

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float most = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::fabs(a[i] - b[i]));
  return most;
}

// The server computes the texts of one request side by side, which rounds
// their values apart from those of a text computed alone by this much at most
// (seen up to 2e-5); far below what moves a similarity across a threshold.
constexpr float kBatchRounding = 1e-4f;

}  // namespace

// The real server's vectors for texts asked for together are those it gives
// one text per request: the same length and values within rounding; a text it
// refuses gets the error it gets alone, and the others their vectors.
TEST(EmbeddingsBatchLive, SameVectorsAsOneRequestPerText) {
  auto& server = EmbeddingServer::random();
  ASSERT_TRUE(server.ok()) << server.error();
  auto service = EmbeddingsService::create(server.base_url());
  auto person = [](size_t i) {
    return entity_embedding_text(EntityType::Person, fmt::format("Person{} Surname{}", i, i * 7), kBatchContext);
  };
  auto people = [&](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(person(i));
    return out;
  };
  std::vector<std::string> mixed = people(6);
  mixed[4] = mixed[1];
  mixed[2] = entity_embedding_text(EntityType::Organization, "Société Générale", kBatchContext);
  mixed[3] = entity_embedding_text(EntityType::Person, "北京 大学", std::string(600, 'x'));
  std::string too_long;
  for (int i = 0; i < 700; ++i) too_long += "word" + std::to_string(i) + " ";

  struct Case {
    const char* name;
    std::vector<std::string> texts;
    bool asked_again;  // the request of several texts is refused and its texts asked one by one
  };
  const std::vector<Case> cases = {
      {"one text", people(1), false},
      {"a full request and one text more", people(EMBEDDING_BATCH_SIZE + 1), false},
      {"a repeat, other scripts and a cut context", mixed, false},
      {"a text too long for the server among short ones", {person(1), too_long, person(2)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    debug_logs();
    auto together = service->embed_batch(c.texts);
    std::string lines = log.finish();
    EXPECT_EQ(contains(lines, "Asking one text per request."), c.asked_again) << lines;
    ASSERT_EQ(together.size(), c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) {
      SCOPED_TRACE(i);
      auto alone = service->embed(c.texts[i]);
      ASSERT_EQ(together[i].has_value(), alone.has_value());
      if (!alone) {
        EXPECT_EQ(together[i].error().display(), alone.error().display());
        EXPECT_TRUE(contains(alone.error().text(), "too large")) << alone.error().text();
        continue;
      }
      ASSERT_EQ(together[i]->size(), alone->size());
      EXPECT_EQ(alone->size(), 32u);
      EXPECT_LE(max_difference(*together[i], *alone), kBatchRounding);
    }
  }
}

namespace {

// A library of its own with the same seed: known people and organizations,
// some with the vectors of the live server, an alias, a first word to match.
struct SeededLibrary {
  TempDir home;
  std::unique_ptr<AppState> state = make_state_with_database(home.path());
  std::optional<RwLock<std::unique_ptr<db::Database>>::ReadGuard> slot{state->db->read()};
  std::optional<db::ConnectionGuard> guard;

  SeededLibrary(const EmbeddingsService& live) {
    auto g = (**slot)->lock();
    if (!g) throw std::runtime_error("no connection");
    guard.emplace(std::move(*g));
    exec("INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, created_at, "
         "updated_at) VALUES (?1, 'd.pdf', 'd.pdf', 'pdf', 1, 1, 'ready', 't', 't')",
         {std::string(kDoc1)});
    struct Seed {
      const char* name;
      const char* type;
      const char* aliases;
      bool vector;
    };
    const Seed seeds[] = {
        {"Ada Lovelace", "person", R"(["Ada Lovelace","Countess of Lovelace"])", true},
        {"Grace Hopper", "person", R"(["Grace Hopper"])", true},
        {"Person3 Surname21", "person", nullptr, true},
        {"Harbour Authority", "organization", R"(["Harbour Authority"])", true},
        {"Northwind Group", "organization", nullptr, false},
    };
    for (const Seed& s : seeds) {
      std::string id = std::string("e-") + s.name;
      exec("INSERT INTO entities (id, name, type, aliases, document_count, created_at, updated_at) "
           "VALUES (?1, ?2, ?3, ?4, 1, 't', 't')",
           {id, std::string(s.name), std::string(s.type), s.aliases ? db::Value(std::string(s.aliases)) : db::Value(nullptr)});
      if (!s.vector) continue;
      auto type = std::string(s.type) == "person" ? EntityType::Person : EntityType::Organization;
      // The vector of the text a name of the document gives, computed alone: that name matches it by similarity.
      auto v = live.embed(entity_embedding_text(type, std::string(s.name) + " Jr", kBatchContext));
      if (!v) throw std::runtime_error(v.error().display());
      exec("INSERT INTO entity_embeddings (entity_id, embedding, model_version, created_at, updated_at, embedding_dim) "
           "VALUES (?1, ?2, 'm', 't', 't', ?3)",
           {id, db::Blob{encode_embedding(*v)}, static_cast<int64_t>(v->size())});
    }
  }
  db::Connection& conn() { return **guard; }
  void exec(const std::string& sql, const std::vector<db::Value>& params) {
    if (!conn().execute(sql, params)) throw std::runtime_error(sql);
  }
  // Every entity with its aliases and count, the document's links with their
  // confidences, and the stored vectors, by name.
  struct Rows {
    std::vector<std::string> entities;
    std::vector<std::pair<std::string, double>> links;
    std::vector<std::pair<std::string, std::vector<float>>> vectors;
  };
  Rows rows() {
    Rows out;
    auto walk = [&](const char* sql, const std::function<void(db::Statement&)>& f) {
      auto st = conn().prepare(sql);
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->each_row(f));
    };
    walk("SELECT type || ' ' || name || ' ' || COALESCE(aliases, '-') || ' ' || document_count FROM entities "
         "ORDER BY type, name",
         [&](db::Statement& st) { out.entities.push_back(*st.text(0)); });
    walk("SELECT e.type || ' ' || e.name, de.confidence FROM document_entities de JOIN entities e ON e.id = "
         "de.entity_id ORDER BY e.type, e.name",
         [&](db::Statement& st) { out.links.emplace_back(*st.text(0), *st.f64(1)); });
    walk("SELECT e.name, ee.embedding FROM entity_embeddings ee JOIN entities e ON e.id = ee.entity_id ORDER BY e.name",
         [&](db::Statement& st) { out.vectors.emplace_back(*st.text(0), decode_embedding(*st.blob(1))); });
    return out;
  }
};

}  // namespace

// A document's names resolved with their embeddings asked for together end as
// they end with one request per name (each name's own steps, in list order,
// the document's entities no similarity candidates): the same matches of each
// kind, the same new entities, aliases, counts and links, confidences and
// stored vectors within the server's rounding.
TEST(EmbeddingsBatchLive, ResolutionEndsAsWithOneRequestPerName) {
  auto& server = EmbeddingServer::random();
  ASSERT_TRUE(server.ok()) << server.error();
  auto live = std::move(*EmbeddingsService::create(server.base_url()));

  std::vector<std::string> people = {"Ada Lovelace", "COUNTESS OF LOVELACE", "Grace Hopper Jr", "Person3 Surname21 Jr"};
  // More names that need a vector than one request takes.
  for (size_t i = 0; i < EMBEDDING_BATCH_SIZE; ++i) people.push_back(fmt::format("Person{} Surname{}", i, i * 7));
  people.push_back("  Person5 Surname35 ");  // the same name again, trimmed
  const std::vector<std::string> orgs = {"Harbour Authority Jr", "Northwind Traders", "Quay Builders Ltd"};
  const std::vector<std::string> dates = {"1 May 2026"};
  const std::vector<std::string> amounts = {"$4,000,000"};

  // One request per name.
  SeededLibrary alone(live);
  ResolutionStats one_by_one;
  {
    std::unordered_set<std::string> linked;
    const std::pair<const std::vector<std::string>*, EntityType> lists[] = {
        {&people, EntityType::Person}, {&orgs, EntityType::Organization},
        {&dates, EntityType::Date}, {&amounts, EntityType::Amount}};
    for (const auto& [list, type] : lists) {
      for (const auto& raw : *list) {
        std::string name(utf8::trim(raw));
        auto r = resolve_entity(alone.conn(), live, name, type, kBatchContext, linked);
        ASSERT_TRUE(r) << r.error().display();
        if (const auto* m = std::get_if<EntityMatch>(&*r)) {
          ASSERT_TRUE(link_entity(alone.conn(), kDoc1, m->entity_id, m->confidence));
          linked.insert(m->entity_id);
          ++one_by_one.matched;
          ++(m->kind == MatchKind::Exact ? one_by_one.exact : m->kind == MatchKind::Vector ? one_by_one.vector
                                                                                           : one_by_one.fuzzy);
        } else {
          ASSERT_TRUE(link_entity(alone.conn(), kDoc1, std::get<NewEntity>(*r).id, 1.0f));
          linked.insert(std::get<NewEntity>(*r).id);
          ++one_by_one.created;
        }
      }
    }
  }
  // Asked for together.
  SeededLibrary together(live);
  auto batched = resolve_document_entities(together.conn(), live, kDoc1, people, orgs, dates, amounts, kBatchContext);
  ASSERT_TRUE(batched) << batched.error().display();

  EXPECT_EQ(batched->exact, one_by_one.exact);
  EXPECT_EQ(batched->vector, one_by_one.vector);
  EXPECT_EQ(batched->fuzzy, one_by_one.fuzzy);
  EXPECT_EQ(batched->created, one_by_one.created);
  EXPECT_EQ(batched->failed, 0u);
  // Every step is taken by some name, so the comparison covers them all.
  EXPECT_GE(one_by_one.exact, 3u);
  EXPECT_GE(one_by_one.vector, 1u);
  EXPECT_GE(one_by_one.fuzzy, 1u);
  EXPECT_GE(one_by_one.created, 10u);

  auto a = alone.rows();
  auto b = together.rows();
  EXPECT_EQ(b.entities.size(), a.entities.size());
  for (size_t i = 0; i < std::min(a.entities.size(), b.entities.size()); ++i)
    EXPECT_EQ(b.entities[i], a.entities[i]);
  ASSERT_EQ(b.links.size(), a.links.size());
  for (size_t i = 0; i < a.links.size(); ++i) {
    EXPECT_EQ(b.links[i].first, a.links[i].first);
    EXPECT_NEAR(b.links[i].second, a.links[i].second, kBatchRounding) << a.links[i].first;
  }
  ASSERT_EQ(b.vectors.size(), a.vectors.size());
  for (size_t i = 0; i < a.vectors.size(); ++i) {
    EXPECT_EQ(b.vectors[i].first, a.vectors[i].first);
    ASSERT_EQ(b.vectors[i].second.size(), a.vectors[i].second.size());
    EXPECT_LE(max_difference(b.vectors[i].second, a.vectors[i].second), kBatchRounding) << a.vectors[i].first;
  }
}

// With the server stopped, the names not sent after it failed to answer are
// resolved as those sent: without vectors, each with its own line.
TEST_F(EntityResolution, StoppedServerLeavesEveryNameWithoutVector) {
  auto none = stopped_embeddings();
  std::vector<std::string> people;
  for (size_t i = 0; i < 40; ++i) people.push_back(fmt::format("Nobody{} Known", i));
  LogCapture log;
  debug_logs();
  auto stats = resolve_document_entities(conn(), none, kDoc1, people, {}, {}, {}, "ctx");
  std::string lines = log.finish();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->created, 40u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_embeddings"), 0);
  for (const auto& name : people)
    EXPECT_TRUE(contains(lines, "Embedding generation failed for '" + name + "': Internal error: Embedding request "
                                "failed: "))
        << name;
}

// ---- The vector block after a cold load ----

// The first entities added after a large library's vectors were loaded find
// room in the block: it is not moved (copied whole) by them.
TEST_F(EntityResolution, VectorBlockHasRoomAfterAColdLoad) {
  auto live = live_embeddings();
  const size_t dim = live.embed("probe")->size();
  std::mt19937 rng(3);
  std::normal_distribution<float> d;
  const size_t stored = 3'000;
  exec("BEGIN");
  for (size_t i = 0; i < stored; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = d(rng);
    std::string id = fmt::format("seed-{}", i);
    exec("INSERT INTO entities (id, name, type, document_count, created_at, updated_at) "
         "VALUES (?1, ?1, 'person', 1, 't', 't')",
         {id});
    exec("INSERT INTO entity_embeddings (entity_id, embedding, model_version, created_at, updated_at, embedding_dim) "
         "VALUES (?1, ?2, 'm', 't', 't', ?3)",
         {id, db::Blob{encode_embedding(v)}, static_cast<int64_t>(dim)});
  }
  exec("COMMIT");
  drop_entity_cache(conn());
  ASSERT_TRUE(find_similar_entities(conn(), "person", std::vector<float>(dim, 1.0f)));
  auto cold = entity_cache::vector_block(conn(), "person", dim);
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->rows, stored);

  std::vector<std::string> people;
  for (size_t i = 0; i < 20; ++i) people.push_back(fmt::format("Zq{} Newcomer", i));
  auto stats = resolve_document_entities(conn(), live, kDoc1, people, {}, {}, {}, "A short context.");
  ASSERT_TRUE(stats) << stats.error().display();
  auto after = entity_cache::vector_block(conn(), "person", dim);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->rows, stored + stats->created);
  EXPECT_GT(stats->created, 0u);
  EXPECT_EQ(after->data, cold->data) << "the block was moved to make room";
}
