/*
 * Pins the contents of the bundled model catalog and the strictness of its reader. The first test
 * parses the built-in text and compares it with a table of expected files, then checks rules that
 * tie the records together, such as sums, addresses and file order. The second builds small JSON
 * documents around one valid record, spoils a single thing in each, and expects the whole catalog
 * to be refused with a message that names the flaw. A change to the bundled data therefore has to
 * be made in this table as well.
 */
#include "models/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace qm;
using namespace qm::models;

namespace {

// One expected file. Model and file name together form the key, since "mmproj-model-f16.gguf" is
// listed under two models with different digests.
struct FileRow {
  const char* model;
  const char* filename;
  int64_t size;
  const char* sha256;
};

// The files, sizes and digests the catalog must carry, as published.
const std::vector<FileRow> kFiles = {
    {"qwen2.5-vl-7b", "Qwen2.5-VL-7B-Instruct-Q4_K_M.gguf", 4680000000,
     "9258bf05b12686d097ff3b6b18d968ab393649780aa2b3cd67fec43d50554392"},
    {"qwen2.5-vl-7b", "mmproj-Qwen2.5-VL-7B-Instruct-f16.gguf", 1350000000,
     "c24a7f5fcfc68286f0a217023b6738e73bea4f11787a43e8238d4bb1b8604cde"},
    {"qwen2.5-vl-3b", "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf", 1930000000,
     "c47e8c1f6fb3e8cff6ec58909baff16dbeffb64a5bb3b746b96e05e6334c129f"},
    {"qwen2.5-vl-3b", "mmproj-F16.gguf", 1340000000,
     "4c1240f514de94c81b70709b0f9a80c7e3297598ea7c83f39dc00b18ee5be60c"},
    {"minicpm-v-2.6", "ggml-model-Q4_K_M.gguf", 4800000000,
     "3a4078d53b46f22989adbf998ce5a3fd090b6541f112d7e936eb4204a04100b1"},
    {"minicpm-v-2.6", "mmproj-model-f16.gguf", 700000000,
     "4485f68a0f1aa404c391e788ea88ea653c100d8e98fe572698f701e5809711fd"},
    {"llava-v1.6-mistral-7b", "llava-v1.6-mistral-7b.Q4_K_M.gguf", 4500000000,
     "4bd1bc95c4db74f8140ee520e76d1f83e063d3fde9c3723eaa4a4776785a7aa6"},
    {"llava-v1.6-mistral-7b", "mmproj-model-f16.gguf", 700000000,
     "00205ee8a0d7a381900cd031e43105f86aa0d8c07bf329851e85c71a26632d16"},
    {"mistral-7b-instruct", "mistral-7b-instruct-v0.2.Q4_K_M.gguf", 4400000000,
     "3e0039fd0273fcbebb49228943b17831aadd55cbcbf56f0af00499be2040ccf9"},
    {"llama3.2-3b", "Llama-3.2-3B-Instruct-Q4_K_M.gguf", 2100000000,
     "6c1a2b41161032677be168d354123594c0e6e67d2b9227c84f296ad037c728ff"},
    {"llama3.2-1b", "Llama-3.2-1B-Instruct-Q4_K_M.gguf", 1000000000,
     "6f85a640a97cf2bf5b8e764087b1e83da0fdb51d7c9fab7d0fece9385611df83"},
    {"nomic-embed-text-v1.5", "nomic-embed-text-v1.5.Q8_0.gguf", 548000000,
     "3e24342164b3d94991ba9692fdc0dd08e3fd7362e0aacc396a9a5c54a544c3b7"},
};

}  // namespace

TEST(BuiltinCatalog, HoldsTheEightModelsWithTheirFiles) {
  // Called without an argument it reads the bundled text; the other test passes its own text to
  // the same function.
  auto c = parse_builtin_catalog();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->version, "1.3");
  EXPECT_EQ(c->updated_at, "2026-01-27T00:00:00Z");

  std::vector<std::string> ids;
  for (const auto& m : c->models) ids.push_back(m.id);
  // The comparison includes the order, which the checks on the first and last model further down
  // also rely on.
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen2.5-vl-7b", "qwen2.5-vl-3b", "minicpm-v-2.6", "llava-v1.6-mistral-7b",
                                           "mistral-7b-instruct", "llama3.2-3b", "llama3.2-1b",
                                           "nomic-embed-text-v1.5"}));

  for (const auto& m : c->models) {
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.provider, "huggingface");
    // The model's size has to equal the sum of its files: for "qwen2.5-vl-7b" 4680000000 +
    // 1350000000 = 6030000000. Such sums do not fit in 32 bits.
    int64_t total = 0;
    for (const auto& f : m.files) {
      total += f.size_bytes;
      // Every file is fetched from the hub under /{repo_id}/resolve/main/{filename}.
      EXPECT_EQ(f.url, "https://huggingface.co/" + m.repo_id + "/resolve/main/" + f.filename);
    }
    EXPECT_EQ(total, m.size_bytes);
  }

  std::map<std::pair<std::string, std::string>, std::pair<int64_t, std::string>> actual;
  for (const auto& m : c->models)
    for (const auto& f : m.files) actual[{m.id, f.filename}] = {f.size_bytes, f.sha256};
  // Equal counts together with every expected row being found mean that the two sets of keys match
  // in both directions, so a file added to the catalog alone also fails.
  ASSERT_EQ(actual.size(), kFiles.size());
  for (const auto& row : kFiles) {
    SCOPED_TRACE(row.filename);
    auto it = actual.find({row.model, row.filename});
    // Has to stop the test, because the iterator is dereferenced right after.
    ASSERT_NE(it, actual.end());
    EXPECT_EQ(it->second.first, row.size);
    EXPECT_EQ(it->second.second, row.sha256);
  }

  // Vision models list the language model first and the projector second.
  for (const auto& m : c->models) {
    bool vision = std::find(m.capabilities.begin(), m.capabilities.end(), ModelCapability::Vision) !=
                  m.capabilities.end();
    // Asserted rather than expected, as the next check reads files[1]. With four vision models and
    // four others this gives 4 x 2 + 4 x 1 = 12 files, the length of the table.
    ASSERT_EQ(m.files.size(), vision ? 2u : 1u) << m.id;
    if (vision) {
      EXPECT_NE(m.files[1].filename.find("mmproj"), std::string::npos) << m.id;
    }
  }

  const auto& first = c->models.front();
  EXPECT_EQ(first.name, "Qwen2.5-VL 7B (Recommended)");
  EXPECT_EQ(first.repo_id, "ggml-org/Qwen2.5-VL-7B-Instruct-GGUF");
  EXPECT_EQ(first.version, "v1.0");
  // Compared as text, which also fixes the order of the capabilities and the compact JSON form
  // without spaces.
  EXPECT_EQ(capabilities_text(first.capabilities), R"(["vision","chat","document_processing"])");
  EXPECT_EQ(first.min_ram_gb, 8);
  EXPECT_EQ(first.recommended_ram_gb, 16);
  const auto& last = c->models.back();
  EXPECT_EQ(last.name, "Nomic Embed Text v1.5 (Recommended)");
  EXPECT_EQ(last.description,
            "Specialized embedding model for semantic search and entity resolution. Produces high-quality 768-dim "
            "embeddings optimized for retrieval tasks.");
  EXPECT_EQ(capabilities_text(last.capabilities), R"(["embeddings"])");
  std::map<std::string, std::string> repos;
  // Looking up an id that is missing would insert an empty string, so the comparisons below fail
  // normally instead of reading something invalid.
  for (const auto& m : c->models) repos[m.id] = m.repo_id;
  EXPECT_EQ(repos["llava-v1.6-mistral-7b"], "cjpais/llava-1.6-mistral-7b-gguf");
  EXPECT_EQ(repos["mistral-7b-instruct"], "TheBloke/Mistral-7B-Instruct-v0.2-GGUF");
  EXPECT_EQ(repos["llama3.2-3b"], "bartowski/Llama-3.2-3B-Instruct-GGUF");
  EXPECT_EQ(repos["llama3.2-1b"], "bartowski/Llama-3.2-1B-Instruct-GGUF");
}

TEST(CatalogReader, RefusesEveryFlawInAnyRecord) {
  const std::string file = R"({"filename":"a.gguf","url":"https://x/a","sha256":"00","size_bytes":5})";
  // Builds a model around the given file list. Text in extra_members goes in front of "files" and
  // must bring its own trailing comma; passing a member that is already there, such as "id",
  // produces a duplicate.
  auto model = [&](const std::string& extra_members, const std::string& files) {
    return R"({"id":"m","name":"M","description":"d","provider":"p","repo_id":"o/r","version":"v1",)"
           R"("size_bytes":5,"capabilities":["chat"],"min_ram_gb":2,"recommended_ram_gb":4,)" +
           extra_members + R"("files":)" + files + "}";
  };
  // Wraps zero or more model records in a valid root object, so that a flaw in a record is the
  // only one in the document.
  auto doc = [](const std::string& models) {
    return R"({"version":"9","updated_at":"t","models":[)" + models + "]}";
  };
  // The unspoiled document has to parse first. Otherwise the refusals below could come from a
  // mistake in the helpers rather than from the flaw under test.
  ASSERT_TRUE(parse_catalog(doc(model("", "[" + file + "]"))));
  // Members outside the format are ignored; the catalog itself may list nothing.
  ASSERT_TRUE(parse_catalog(doc(model(R"("extra":1,)", "[]"))));
  ASSERT_TRUE(parse_catalog(doc("")));

  struct Case {
    const char* name;
    std::string text;
    // Only a part of the message is compared, so positions or other details around it may vary.
    std::string message_part;
  };
  // The flaws sit at all three levels: root, model and file. An array as root is refused for its
  // length, not its type. The value 4294967296 is 2^32, so it cannot fit in a 32-bit integer and
  // has to be refused instead of wrapping to 0. Capability names are case-sensitive, so "Chat" is
  // unknown although "chat" is valid.
  std::vector<Case> cases = {
      {"empty text", "", "parse error"},
      {"trailing characters", doc("") + "x", "parse error"},
      {"root is a number", "5", "invalid type: integer `5`, expected struct ModelCatalog"},
      {"root array too short", "[]", "invalid length 0, expected struct ModelCatalog with 3 elements"},
      {"missing version", R"({"updated_at":"t","models":[]})", "missing field `version`"},
      {"missing updated_at", R"({"version":"1","models":[]})", "missing field `updated_at`"},
      {"duplicate root member", R"({"version":"1","version":"2","updated_at":"t","models":[]})",
       "duplicate field `version`"},
      {"duplicate model member", doc(model(R"("id":"again",)", "[]")), "duplicate field `id`"},
      {"duplicate file member",
       doc(model("", R"([{"filename":"a","filename":"b","url":"u","sha256":"s","size_bytes":1}])")),
       "duplicate field `filename`"},
      {"missing file member", doc(model("", R"([{"filename":"a","url":"u","size_bytes":1}])")),
       "missing field `sha256`"},
      {"unknown capability",
       doc(R"({"id":"m","name":"M","description":"d","provider":"p","repo_id":"o/r","version":"v1","size_bytes":5,)"
           R"("capabilities":["chat","telepathy"],"min_ram_gb":2,"recommended_ram_gb":4,"files":[]})"),
       "unknown variant `telepathy`"},
      {"capability in other case",
       doc(R"({"id":"m","name":"M","description":"d","provider":"p","repo_id":"o/r","version":"v1","size_bytes":5,)"
           R"("capabilities":["Chat"],"min_ram_gb":2,"recommended_ram_gb":4,"files":[]})"),
       "unknown variant `Chat`"},
      {"size as text", doc(model("", R"([{"filename":"a","url":"u","sha256":"s","size_bytes":"1"}])")),
       "invalid type: string \"1\", expected i64"},
      {"size as fraction", doc(model("", R"([{"filename":"a","url":"u","sha256":"s","size_bytes":1.5}])")),
       "expected i64"},
      {"ram beyond 32 bits",
       doc(R"({"id":"m","name":"M","description":"d","provider":"p","repo_id":"o/r","version":"v1","size_bytes":5,)"
           R"("capabilities":[],"min_ram_gb":4294967296,"recommended_ram_gb":4,"files":[]})"),
       "expected i32"},
      {"null description",
       doc(R"({"id":"m","name":"M","description":null,"provider":"p","repo_id":"o/r","version":"v1","size_bytes":5,)"
           R"("capabilities":[],"min_ram_gb":2,"recommended_ram_gb":4,"files":[]})"),
       "invalid type: null, expected a string"},
      {"files not a list", doc(model("", "{}")), "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the built-in entry point with replaced text, because that one adds the prefix
    // and the error code checked below.
    auto r = parse_builtin_catalog(c.text);
    // One flaw anywhere refuses the whole catalog; a bad record is not skipped while the others
    // are kept.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::ConfigError);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(r.error().message.rfind("Failed to parse bundled model catalog: ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
  }
}
