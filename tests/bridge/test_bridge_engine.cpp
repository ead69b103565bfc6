// The AI-engine commands through the real bridge process, with the real
// llama-server found the way the program finds it and a generated model in
// the user's models folder.

#include "app/state.h"
#include "platform/http_client.h"
#include "support/bridge_process.h"
#include "support/engine_helpers.h"
#include "support/temp_dir.h"
#include "support/time_limits.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

using namespace qm;
using test::BridgeProcess;
using test::TempDir;
namespace fs = std::filesystem;

namespace {
// The generated scripted model where the program looks for its default model.
BridgeProcess start_with_default_model(const TempDir& home, uint16_t engine_port) {
  fs::path model = home / ("Quillmere/models/" + std::string(DEFAULT_MODEL_FILE));
  fs::create_directories(model.parent_path());
  fs::copy_file(test::test_model("tiny-scripted.gguf"), model);
  return BridgeProcess(home.path(), {"--main-engine-port", std::to_string(engine_port)});
}
}  // namespace

TEST(BridgeEngine, StartStatusStop) {
  TempDir home;
  uint16_t port = test::free_port();
  BridgeProcess p = start_with_default_model(home, port);
  ASSERT_TRUE(p.ready()) << p.output();

  const std::string running = test::ai_status_envelope(true, port, true, R"("qwen2.5-vl-7b-instruct-q4_k_m")", "null");
  const std::string stopped = test::ai_status_envelope(false, port, false, "null", "null");
  json r = p.invoke("start_ai_engine");
  ASSERT_EQ(r["ok"], json(true)) << dump_json(r);
  EXPECT_EQ(dump_json(r["value"]), running) << p.output();
  EXPECT_EQ(dump_json(p.invoke("get_ai_status")["value"]), running);
  // A second start keeps the running server.
  EXPECT_EQ(dump_json(p.invoke("start_ai_engine")["value"]), running);
  EXPECT_EQ(dump_json(p.invoke("stop_ai_engine")["value"]), stopped);
  EXPECT_EQ(dump_json(p.invoke("get_ai_status")["value"]), stopped);
  EXPECT_NE(p.output().find("AI engine started successfully on port " + std::to_string(port)), std::string::npos);
}

TEST(BridgeEngine, FailedStartIsAStatus) {
  TempDir home;
  uint16_t port = test::free_port();
  BridgeProcess p(home.path(), {"--main-engine-port", std::to_string(port)});
  ASSERT_TRUE(p.ready()) << p.output();
  fs::path missing = home / ("Quillmere/models/" + std::string(DEFAULT_MODEL_FILE));
  json r = p.invoke("start_ai_engine");
  ASSERT_EQ(r["ok"], json(true)) << dump_json(r);
  const std::string error = json("Model file not found at " + missing.string()).dump();
  EXPECT_EQ(dump_json(r["value"]), test::ai_status_envelope(false, port, false, "null", error));
  EXPECT_NE(p.output().find("Failed to start AI engine: AI engine error: Model file not found at "), std::string::npos);
}

// An application that is killed outright takes its server with it: the port
// is free for the next start.
TEST(BridgeEngine, ServerDiesWithTheApplication) {
  TempDir home;
  uint16_t port = test::free_port();
  BridgeProcess p = start_with_default_model(home, port);
  ASSERT_TRUE(p.ready()) << p.output();
  ASSERT_EQ(p.invoke("start_ai_engine")["value"]["data"]["status"]["running"], json(true)) << p.output();

  // Reaping the tool would also end its process group: look before that.
  p.signal(SIGKILL);
  auto client = HttpClient::create(std::chrono::milliseconds(500));
  bool refused = false;
  const auto waited = test::wait_until("the engine's port to refuse connections", std::chrono::seconds(10), [&] {
    auto r = client->get("http://127.0.0.1:" + std::to_string(port) + "/health");
    refused = !r && r.error().kind == HttpError::Kind::Connect;
    return refused;
  });
  EXPECT_TRUE(refused) << waited.message();
  EXPECT_TRUE(p.wait_exit(std::chrono::seconds(10)));
}
