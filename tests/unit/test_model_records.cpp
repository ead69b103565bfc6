/*
 * Pins the text forms of the model records: the JSON that to_json gives for models, files,
 * download progress and status, and the strings used for capabilities and download states. The
 * first test fills records by hand, leaves some members unset, and compares exact output, so a
 * renamed, moved or dropped key fails it. The second feeds good and bad text to the parsers and
 * checks that accepted values survive being written back.
 */
#include "models/store.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::models;

TEST(ModelRecords, JsonKeepsMemberOrderAndWritesNull) {
  ModelFile f;
  f.model_id = "m";
  f.filename = "a.gguf";
  f.remote_url = "https://h/a";
  f.sha256_hash = "ab";
  f.size_bytes = 7;
  Model m;
  m.id = "m";
  m.name = "M";
  m.provider = "huggingface";
  m.repo_id = "o/r";
  m.version = "v1";
  // Larger than 32 bits can hold (4294967295), so a narrowed size would show up in the expected
  // text.
  m.size_bytes = 6030000000;
  m.capabilities = {ModelCapability::Vision, ModelCapability::DocumentProcessing};
  m.min_ram_gb = 8;
  m.recommended_ram_gb = 16;
  m.catalog_updated_at = "t";
  m.files = {f};
  EXPECT_EQ(dump_json(to_json(m)),
            R"({"id":"m","name":"M","description":null,"provider":"huggingface","repo_id":"o/r","version":"v1",)"
            R"("size_bytes":6030000000,"capabilities":["vision","document_processing"],"min_ram_gb":8,)"
            R"("recommended_ram_gb":16,"is_downloaded":false,"download_path":null,"downloaded_at":null,)"
            R"("catalog_updated_at":"t","files":[{"id":null,"model_id":"m","filename":"a.gguf",)"
            R"("remote_url":"https://h/a","sha256_hash":"ab","size_bytes":7,"is_downloaded":false,)"
            R"("local_path":null,"verified_at":null}]})");

  DownloadProgress p;
  p.model_id = "m";
  p.total_bytes = 10;
  p.status = DownloadStatus::Paused;
  ModelStatus s;
  s.model = m;
  s.model.files.clear();
  s.model.description = "d";
  s.download_progress = p;
  s.is_assigned = true;
  s.assigned_tasks = {"processing", "chat"};
  json j = to_json(s);
  EXPECT_EQ(dump_json(j["download_progress"]),
            R"({"model_id":"m","file_id":null,"bytes_downloaded":0,"total_bytes":10,"status":"paused",)"
            R"("error_message":null,"started_at":null,"updated_at":null})");
  std::vector<std::string> keys;
  // Collects the keys in iteration order. A json type that sorted its keys would give
  // assigned_tasks first and fail the comparison below.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "download_progress", "is_assigned", "assigned_tasks"}));
  EXPECT_EQ(j["model"]["description"], "d");
  EXPECT_EQ(dump_json(j["assigned_tasks"]), R"(["processing","chat"])");
  s.download_progress.reset();
  // Converts again because j was built before the reset and still holds the old progress.
  EXPECT_TRUE(to_json(s)["download_progress"].is_null());
}

TEST(ModelRecords, StoredTextsReadStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Outer whitespace and an empty array are accepted. Trailing text, a wrong letter case, an
  // unknown name, a bare string, a non-string element and empty input must each fail.
  for (const Case& c : std::vector<Case>{
           {R"(["vision","chat","document_processing","embeddings"])", true},
           {"  [\"chat\"]\n", true},
           {"[]", true},
           {R"(["chat"] x)", false},
           {R"(["Chat"])", false},
           {R"(["ocr"])", false},
           {R"("chat")", false},
           {"[1]", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.text);
    auto r = parse_capabilities_text(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
      // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
      // rest of the message free.
      EXPECT_EQ(r.error().display().rfind("Serialization error: ", 0), 0u);
    }
  }
  // Writing back drops the spaces but keeps the order of the input.
  EXPECT_EQ(capabilities_text(*parse_capabilities_text(R"([ "embeddings" , "vision" ])")),
            R"(["embeddings","vision"])");

  for (const char* name : {"pending", "downloading", "paused", "completed", "failed"}) {
    auto s = parse_download_status(name);
    // Stops before the dereference below if a name is refused.
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(download_status_name(*s), name);
  }
  // Names are case-sensitive, and the error repeats the rejected input, so an empty one leaves the
  // message ending in a space.
  EXPECT_EQ(parse_download_status("Paused").error(), "Invalid download status: Paused");
  EXPECT_EQ(parse_download_status("").error(), "Invalid download status: ");
}
