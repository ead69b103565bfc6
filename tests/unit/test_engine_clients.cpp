// The chat-completion client and the embeddings service against scripted
// loopback replies: error texts, the request bodies byte for byte, and the
// bookkeeping of embedding dimensions.

#include "services/ai_engine.h"
#include "services/embeddings_service.h"
#include "support/engine_helpers.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qm;
using namespace qm::test;

namespace {

const std::string kLoadingBody = R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";

AiEngine running_engine(uint16_t port) {
  auto e = AiEngine::create("/unused/llama-server", "/unused/model.gguf", std::nullopt, port);
  e->running = true;  // the client only looks at the flag
  return std::move(*e);
}

// A body nested `depth` arrays deep inside an otherwise valid reply's member.
std::string nested_body(const std::string& before, size_t depth, const std::string& after) {
  return before + std::string(depth, '[') + std::string(depth, ']') + after;
}

std::string vector_reply(size_t dim) {
  json v = json::array();
  for (size_t i = 0; i < dim; ++i) v.push_back(0.5);
  return json{{"object", "list"}, {"data", json::array({json{{"embedding", v}, {"index", 0}}})}, {"model", "local"}}
      .dump();
}

}  // namespace

TEST(ChatCompletionClient, Replies) {
  struct Case {
    const char* name;
    std::optional<ScriptedServer::Reply> reply;  // none: nothing listens on the port
    std::string expected;                        // the content, or the error text
    bool ok;
    bool prefix_only = false;  // the rest of the text is the HTTP or JSON library's
  };
  const std::vector<Case> cases = {
      {"refused connection", std::nullopt, "HTTP request failed: ", false, true},
      {"503 while loading", ScriptedServer::Reply{503, kLoadingBody},
       "API returned 503 Service Unavailable: " + kLoadingBody, false},
      {"500 with a text body", ScriptedServer::Reply{500, "boom", "text/plain"},
       "API returned 500 Internal Server Error: boom", false},
      {"empty choices", ScriptedServer::Reply{200, R"({"choices":[]})"}, "No completion returned", false},
      {"null content",
       ScriptedServer::Reply{200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})"},
       "Failed to parse response: ", false, true},
      {"no choices member", ScriptedServer::Reply{200, R"({"id":"x"})"}, "Failed to parse response: ", false, true},
      {"not JSON", ScriptedServer::Reply{200, "<html>", "text/html"}, "Failed to parse response: ", false, true},
      {"usage member incomplete",
       ScriptedServer::Reply{
           200, R"({"choices":[{"message":{"role":"assistant","content":"x"}}],"usage":{"prompt_tokens":1}})"},
       "Failed to parse response: ", false, true},
      {"nested 100,000 deep",
       ScriptedServer::Reply{200, nested_body(R"({"choices":[{"message":{"role":"assistant","content":"x"}}],"extra":)",
                                              100'000, "}")},
       "Failed to parse response: nested deeper than 128 levels", false},
      {"no usage and no finish_reason",
       ScriptedServer::Reply{200, R"({"choices":[{"message":{"role":"assistant","content":"Hello"}}]})"}, "Hello",
       true},
      {"two choices, the first counts",
       ScriptedServer::Reply{200,
                             R"({"choices":[{"message":{"role":"assistant","content":"first"},"finish_reason":null},)"
                             R"({"message":{"role":"assistant","content":"second"},"finish_reason":"stop"}],)"
                             R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"},
       "first", true},
      {"empty content", ScriptedServer::Reply{200, R"({"choices":[{"message":{"role":"assistant","content":""}}]})"},
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedServer> server;
    uint16_t port = free_port();
    if (c.reply) {
      server.emplace();
      server->reply("/v1/chat/completions", *c.reply);
      port = server->port();
    }
    AiEngine engine = running_engine(port);
    auto r = engine.chat_completion("system", "user");
    // Activity is recorded before the request, whatever its outcome.
    EXPECT_TRUE(engine.last_activity());
    EXPECT_TRUE(engine.running);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text());
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
      continue;
    }
    EXPECT_EQ(r.error().kind(), ErrorKind::InferenceFailed);
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().text().starts_with(c.expected)) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.expected.size());
    } else {
      EXPECT_EQ(r.error().text(), c.expected);
    }
  }
}

TEST(ChatCompletionClient, NotRunningSendsNothing) {
  ScriptedServer server;
  auto engine = AiEngine::create("/unused", "/unused.gguf", std::nullopt, server.port());
  auto r = engine->chat_completion("s", "u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ModelNotLoaded);
  EXPECT_FALSE(engine->last_activity());
  EXPECT_TRUE(server.requests().empty());
}

TEST(EngineRequestBodies, ByteExact) {
  ScriptedServer server;
  server.reply("/v1/chat/completions",
               {200, R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})"});
  server.reply("/v1/embeddings", {200, vector_reply(4)});
  AiEngine engine = running_engine(server.port());
  ASSERT_TRUE(engine.chat_completion("Be \"brief\".\n", "Grüße"));
  auto service = EmbeddingsService::create(server.base_url());
  ASSERT_TRUE(service->embed("an entity"));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"model":"local","messages":[{"role":"system","content":"Be \"brief\".\n"},)"
            R"({"role":"user","content":"Grüße"}],"temperature":0.1,"max_tokens":1024})");
  EXPECT_EQ(reqs[1].path, "/v1/embeddings");
  EXPECT_EQ(reqs[1].content_type, "application/json");
  EXPECT_EQ(reqs[1].body, R"({"model":"local","input":"an entity"})");
}

TEST(EmbeddingsClient, Replies) {
  struct Case {
    const char* name;
    std::optional<ScriptedServer::Reply> reply;
    std::string expected_error;  // empty: success
    bool prefix_only = false;
    std::vector<float> expected_vector = {};
  };
  const std::vector<Case> cases = {
      {"refused connection", std::nullopt, "Embedding request failed: ", true},
      {"500 with a short text", ScriptedServer::Reply{500, "model crashed", "text/plain"},
       "Embedding API returned 500 Internal Server Error: model crashed"},
      {"empty data", ScriptedServer::Reply{200, R"({"data":[],"model":"local"})"}, "No embedding returned"},
      {"no model member", ScriptedServer::Reply{200, R"({"data":[{"embedding":[1],"index":0}]})"},
       "Failed to parse embedding response: ", true},
      {"a value that is not a number",
       ScriptedServer::Reply{200, R"({"data":[{"embedding":[1,"x"],"index":0}],"model":"local"})"},
       "Failed to parse embedding response: ", true},
      {"not JSON", ScriptedServer::Reply{200, "nope", "text/plain"}, "Failed to parse embedding response: ", true},
      {"nested 100,000 deep",
       ScriptedServer::Reply{200, nested_body(R"({"data":[{"embedding":[1],"index":0}],"model":"local","extra":)",
                                              100'000, "}")},
       "Failed to parse embedding response: nested deeper than 128 levels"},
      {"two elements, the first counts whatever its index",
       ScriptedServer::Reply{200, R"({"data":[{"embedding":[0.25,-1],"index":1},{"embedding":[9],"index":0}],)"
                                  R"("model":"local","usage":{"prompt_tokens":2,"total_tokens":2}})"},
       "", false, {0.25f, -1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedServer> server;
    uint16_t port = free_port();
    if (c.reply) {
      server.emplace();
      server->reply("/v1/embeddings", *c.reply);
      port = server->port();
    }
    auto service = EmbeddingsService::create("http://127.0.0.1:" + std::to_string(port));
    auto r = service->embed("text");
    if (c.expected_error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.expected_vector);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().text().starts_with(c.expected_error)) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.expected_error.size());
    } else {
      EXPECT_EQ(r.error().text(), c.expected_error);
    }
  }
}

TEST(EmbeddingsDimensions, WithoutExpectedDimension) {
  ScriptedServer server;
  server.reply("/v1/embeddings", {200, vector_reply(768)});
  server.reply("/v1/embeddings", {200, vector_reply(4096)});
  auto service = EmbeddingsService::create(server.base_url());
  LogCapture log;
  ASSERT_TRUE(service->embed("a"));
  EXPECT_EQ(service->expected_dim(), 768u);
  EXPECT_EQ(service->last_dim(), 768u);
  ASSERT_TRUE(service->embed("b"));
  std::string text = log.finish();
  EXPECT_EQ(service->expected_dim(), 768u);
  EXPECT_EQ(service->last_dim(), 4096u);
  EXPECT_NE(text.find(" INFO quillmere_desktop_lib::services::embeddings_service: First embedding received with "
                      "dimension: 768\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" WARN quillmere_desktop_lib::services::embeddings_service: Embedding dimension changed "
                      "unexpectedly: 768 -> 4096 (possible model switch)\n"),
            std::string::npos);
  EXPECT_NE(text.find(" WARN quillmere_desktop_lib::services::embeddings_service: Embedding dimension 4096 does not "
                      "match expected 768 - similarity comparisons may be invalid\n"),
            std::string::npos);
  // Nothing else: the first vector is compared with nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(EmbeddingsDimensions, WithExpectedDimension) {
  ScriptedServer server;
  server.reply("/v1/embeddings", {200, vector_reply(768)});
  LogCapture log;
  auto service = std::move(*EmbeddingsService::create(server.base_url())).with_expected_dimension(4096);
  ASSERT_TRUE(service.embed("a"));
  ASSERT_TRUE(service.embed("b"));
  std::string text = log.finish();
  EXPECT_EQ(service.expected_dim(), 4096u);
  EXPECT_NE(text.find("Embeddings service initialized with expected dimension: 4096\n"), std::string::npos) << text;
  EXPECT_NE(text.find("First embedding received with dimension: 768\n"), std::string::npos);
  // The mismatch is reported for every vector, the first included; the length never changed.
  size_t mismatches = 0;
  for (size_t at = 0; (at = text.find("Embedding dimension 768 does not match expected 4096", at)) != std::string::npos;
       ++at)
    ++mismatches;
  EXPECT_EQ(mismatches, 2u);
  EXPECT_EQ(text.find("changed unexpectedly"), std::string::npos);
}

// Concurrent first requests: exactly one of them sees "none received yet".
TEST(EmbeddingsDimensions, OneFirstVectorUnderConcurrency) {
  ScriptedServer server;
  server.reply("/v1/embeddings", {200, vector_reply(16)});
  auto service = EmbeddingsService::create(server.base_url());
  LogCapture log;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(service->embed("x")); });
  for (auto& t : threads) t.join();
  std::string text = log.finish();
  size_t firsts = 0;
  for (size_t at = 0; (at = text.find("First embedding received", at)) != std::string::npos; ++at) ++firsts;
  EXPECT_EQ(firsts, 1u);
  EXPECT_EQ(text.find("WARN"), std::string::npos);
}
