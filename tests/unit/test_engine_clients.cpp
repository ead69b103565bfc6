// The chat-completion client and the embeddings service against scripted
// loopback replies: error texts, the request bodies byte for byte, and the
// bookkeeping of embedding dimensions.

#include "services/ai_engine.h"
#include "services/embeddings_service.h"
#include "support/engine_helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

using namespace qm;
using namespace qm::test;

namespace {

// Calls the chat client and the embeddings service over real HTTP on loopback, then checks the
// value or error returned, the requests the server recorded and the log lines captured. A test
// queues replies for a path, points the client at the server's port, makes its calls and only then
// reads the records. Queued replies are used in order and the last one is given again, which lets
// one reply serve repeated or concurrent calls. A log capture must be opened before the calls
// whose lines it is to hold.
const std::string kLoadingBody = R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";

// Gives an engine that passes for started although no process was launched. The paths need not
// exist, since create() succeeds without them and the requests go to whatever listens on the port.
AiEngine running_engine(uint16_t port) {
  auto e = AiEngine::create("/unused/llama-server", "/unused/model.gguf", std::nullopt, port);
  e->running = true;  // the client only looks at the flag
  return std::move(*e);
}

// A body nested `depth` arrays deep inside an otherwise valid reply's member.
std::string nested_body(const std::string& before, size_t depth, const std::string& after) {
  // As many brackets are closed as opened, so the text stays valid JSON and a parse failure can
  // only be due to the depth.
  return before + std::string(depth, '[') + std::string(depth, ']') + after;
}

// The value 0.5 is exact in binary, so it comes through JSON and float unchanged and tests may
// compare it with ==.
std::string vector_reply(size_t dim) {
  json v = json::array();
  for (size_t i = 0; i < dim; ++i) v.push_back(0.5);
  // The array is spelled out because a brace list around a single json value can be taken as a
  // copy of that value, which would make "data" an object.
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
  // The rows settle which parts of a reply are required. Usage may be absent, but one that holds
  // only prompt_tokens fails the parse although the content is readable. An empty choices array
  // parses and has an error of its own, while a missing one is a parse failure. Empty content is a
  // success; null content is not.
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
    // Without a reply nothing is bound to this port, so the connection is refused; otherwise the
    // server's own port replaces it.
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
    // A refused connection or an error status leaves the engine marked as running: the client
    // reports the failure and does not touch that state.
    EXPECT_TRUE(engine.running);
    // This has to be an ASSERT, because the lines below read either the value or the error and
    // only one of them exists.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text());
    if (c.ok) {
      EXPECT_EQ(*r, c.expected);
      continue;
    }
    EXPECT_EQ(r.error().kind(), ErrorKind::InferenceFailed);
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().text().starts_with(c.expected)) << r.error().text();
      // Something must follow the prefix, so an error that lost the library's own detail fails
      // here.
      EXPECT_GT(r.error().text().size(), c.expected.size());
    } else {
      EXPECT_EQ(r.error().text(), c.expected);
    }
  }
}

// A newly created engine is not running, and the call returns before it records activity or opens
// a connection. The request list is checked as well, because the error alone would not show that
// nothing was sent.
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

  // The two calls were made one after the other, so the records are in call order: the chat
  // request first, then the embedding.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  // Compared as text, so member order and number format count. A temperature held as a float and
  // widened would be written 0.10000000149011612 and fail. In the raw string \" and \n are the
  // two-character JSON escapes, while the umlauts are expected as plain UTF-8.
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
    // Compared exactly, so the rows use values such as 0.25 and -1 that a float holds without
    // rounding.
    std::vector<float> expected_vector = {};
  };
  // The model member is required here: a reply with a usable vector but no model fails to parse.
  // With one text the first element is taken even when its index is 1, unlike the batch request
  // below, which places vectors by index.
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
    // Connection, status and parse failures all carry this one kind, so only the text tells them
    // apart. The chat client uses InferenceFailed for the same failures.
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().text().starts_with(c.expected_error)) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.expected_error.size());
    } else {
      EXPECT_EQ(r.error().text(), c.expected_error);
    }
  }
}

// With no dimension set, the first vector's length becomes the expected one and later vectors do
// not replace it. After 768 and then 4096 the expected value is still 768 and the last one 4096,
// so the second vector draws two warnings: one against the previous length, one against the
// expected length.
TEST(EmbeddingsDimensions, WithoutExpectedDimension) {
  ScriptedServer server;
  server.reply("/v1/embeddings", {200, vector_reply(768)});
  server.reply("/v1/embeddings", {200, vector_reply(4096)});
  auto service = EmbeddingsService::create(server.base_url());
  // Opened after create(), so the three lines counted at the end come from the two calls alone.
  LogCapture log;
  ASSERT_TRUE(service->embed("a"));
  EXPECT_EQ(service->expected_dim(), 768u);
  EXPECT_EQ(service->last_dim(), 768u);
  ASSERT_TRUE(service->embed("b"));
  std::string text = log.finish();
  EXPECT_EQ(service->expected_dim(), 768u);
  EXPECT_EQ(service->last_dim(), 4096u);
  // Level and module path are part of the match, so a change of either breaks this test even if
  // the message stays the same.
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
  // The service is moved out and returned by value, so what follows is a plain object and not a
  // result to be checked. The capture is already open because this call writes the "initialized"
  // line looked for below.
  auto service = std::move(*EmbeddingsService::create(server.base_url())).with_expected_dimension(4096);
  ASSERT_TRUE(service.embed("a"));
  ASSERT_TRUE(service.embed("b"));
  std::string text = log.finish();
  // The first vector does not replace a dimension that was set beforehand: after two vectors of
  // 768 it is still 4096.
  EXPECT_EQ(service.expected_dim(), 4096u);
  EXPECT_NE(text.find("Embeddings service initialized with expected dimension: 4096\n"), std::string::npos) << text;
  EXPECT_NE(text.find("First embedding received with dimension: 768\n"), std::string::npos);
  // The mismatch is reported for every vector, the first included; the length never changed.
  size_t mismatches = 0;
  // Moving one character past each hit keeps find from returning the same place again.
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
  // The eight calls share one service with no lock around them, so deciding which vector is the
  // first has to be a single atomic step inside the service.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(service->embed("x")); });
  // Joined before the log is taken, so that no line can arrive too late to be counted.
  for (auto& t : threads) t.join();
  std::string text = log.finish();
  size_t firsts = 0;
  for (size_t at = 0; (at = text.find("First embedding received", at)) != std::string::npos; ++at) ++firsts;
  EXPECT_EQ(firsts, 1u);
  // Each vector has 16 values, so a warning would mean that a thread compared its length with one
  // not yet set.
  EXPECT_EQ(text.find("WARN"), std::string::npos);
}

// ---- Several texts in one request ----

namespace {

// A reply whose "data" holds the given vectors with the given indices, in that order.
std::string indexed_reply(const std::vector<std::pair<int, std::vector<float>>>& items) {
  json data = json::array();
  for (const auto& [index, v] : items) data.push_back(json{{"embedding", v}, {"index", index}});
  return json{{"object", "list"}, {"data", data}, {"model", "local"}}.dump();
}

const std::vector<std::string> kThree = {"a", "b", "c"};
// Several texts go as an array, where one text goes as a plain string.
const std::string kThreeBody = R"({"model":"local","input":["a","b","c"]})";

}  // namespace

// What a request of several texts gives each text, and when the texts are
// asked for again one per request: every reply that does not place exactly
// one vector on each text.
TEST(EmbeddingsBatch, RepliesAndFallbacks) {
  const ScriptedServer::Reply single_ok{200, vector_reply(2)};
  const std::vector<float> single_vector(2, 0.5f);
  struct Case {
    const char* name;
    ScriptedServer::Reply batch;
    // One entry is enough when the three answers are alike, as the last queued reply repeats. The
    // row with a refused text lists all three because the middle one differs.
    std::vector<ScriptedServer::Reply> singles;  // the replies to one text each, in order
    // Per text: its vector, or the start of its error.
    std::vector<std::variant<std::vector<float>, std::string>> expected;
  };
  // A faulty batch reply is dropped whole. With indices 0 and 1 only, two texts did get a vector,
  // yet all three are asked again and end with the single reply's values. Indices 0, 0, 1 have the
  // right count but leave text 2 without a vector, and index 3 lies outside 0 to 2.
  const std::vector<Case> cases = {
      {"vectors placed by their index, not their order",
       {200, indexed_reply({{2, {3.0f}}, {0, {1.0f}}, {1, {2.0f}}})},
       {},
       {std::vector<float>{1.0f}, std::vector<float>{2.0f}, std::vector<float>{3.0f}}},
      {"fewer vectors than texts", {200, indexed_reply({{0, {1.0f}}, {1, {2.0f}}})}, {single_ok},
       {single_vector, single_vector, single_vector}},
      {"an index given twice", {200, indexed_reply({{0, {1.0f}}, {0, {2.0f}}, {1, {3.0f}}})}, {single_ok},
       {single_vector, single_vector, single_vector}},
      {"an index beyond the texts", {200, indexed_reply({{0, {1.0f}}, {1, {2.0f}}, {3, {3.0f}}})}, {single_ok},
       {single_vector, single_vector, single_vector}},
      {"a reply that is not JSON", {200, "nope", "text/plain"}, {single_ok},
       {single_vector, single_vector, single_vector}},
      {"an error status, then one text refused on its own",
       {500, "input (3002 tokens) is too large to process", "text/plain"},
       {single_ok, {500, "too large", "text/plain"}, single_ok},
       {single_vector, std::string("Embedding API returned 500 Internal Server Error: too large"), single_vector}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    // The batch reply must be queued first, since the single requests go to the same path and take
    // what follows it.
    server.reply("/v1/embeddings", c.batch);
    for (const auto& r : c.singles) server.reply("/v1/embeddings", r);
    auto service = EmbeddingsService::create(server.base_url());
    auto results = service->embed_batch(kThree);
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // The alternative held says which outcome is due: a vector for success, a string for an
      // error. In the last row the text refused in the middle leaves its neighbours' vectors
      // intact.
      if (const auto* v = std::get_if<std::vector<float>>(&c.expected[i])) {
        ASSERT_TRUE(results[i]) << results[i].error().text();
        EXPECT_EQ(*results[i], *v);
      } else {
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().kind(), ErrorKind::Internal);
        EXPECT_EQ(results[i].error().text(), std::get<std::string>(c.expected[i]));
      }
    }
    auto reqs = server.requests();
    // A batch reply that places every vector costs one request; a fallback costs that one plus one
    // per text, 1 + 3 = 4.
    ASSERT_EQ(reqs.size(), c.singles.empty() ? 1u : 4u);
    EXPECT_EQ(reqs[0].body, kThreeBody);
    EXPECT_EQ(reqs[0].content_type, "application/json");
    // Asked again, each text on its own exactly as a single embedding is.
    for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].body, embedding_body(kThree[i - 1]));
  }
}

// Requests of at most EMBEDDING_BATCH_SIZE texts; one text alone goes as a
// single embedding does.
TEST(EmbeddingsBatch, TextsSplitIntoRequests) {
  ScriptedServer server;
  std::vector<std::pair<int, std::vector<float>>> full;
  // Vector i holds the number i, so a vector handed to the wrong text is noticed.
  for (size_t i = 0; i < EMBEDDING_BATCH_SIZE; ++i) full.push_back({static_cast<int>(i), {static_cast<float>(i)}});
  server.reply("/v1/embeddings", {200, indexed_reply(full)});
  server.reply("/v1/embeddings", {200, vector_reply(1)});
  std::vector<std::string> texts;
  // The <= adds one text more than a request may hold, so the last one is left to go alone.
  for (size_t i = 0; i <= EMBEDDING_BATCH_SIZE; ++i) texts.push_back("text " + std::to_string(i));
  auto service = EmbeddingsService::create(server.base_url());
  auto results = service->embed_batch(texts);
  ASSERT_EQ(results.size(), texts.size());
  for (size_t i = 0; i < EMBEDDING_BATCH_SIZE; ++i) EXPECT_EQ(*results[i], std::vector<float>{static_cast<float>(i)});
  EXPECT_EQ(*results.back(), std::vector<float>{0.5f});
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            embedding_body(std::span<const std::string>(texts.data(), EMBEDDING_BATCH_SIZE)));
  // This literal ties the test to a batch size of 16: texts 0 to 15 fill the first request and
  // "text 16" is the one left over. Changing the constant means changing this line.
  EXPECT_EQ(reqs[1].body, R"({"model":"local","input":"text 16"})");
  // An empty list gives an empty result and sends nothing, so the count below is still 2.
  EXPECT_TRUE(service->embed_batch({}).empty());
  EXPECT_EQ(server.requests().size(), 2u);
}

namespace {

// A loopback server that reads each request and closes the connection
// without a reply. A request is recorded before its connection is closed, so
// every request the client has given up on is recorded by then.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the kernel picks a free one and getsockname reads it back.
    // Listening starts before the constructor returns, so a client that connects before the thread
    // accepts is queued and not refused.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started in the constructor body, when mutex_ and bodies_ already exist although they are
    // declared after thread_.
    thread_ = std::thread([this] {
      for (;;) {
        // Connections are handled one at a time, so bodies_ is in the order of acceptance. The
        // call fails once the destructor shuts the socket down, which is how the thread ends.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string body = read_body(c);
        {
          // Held for the append only and released before the close, so a reader woken by the close
          // does not find the mutex still taken.
          std::lock_guard l(mutex_);
          bodies_.push_back(std::move(body));
        }
        ::close(c);
      }
    });
  }
  // The shutdown wakes the thread blocked in accept4. The descriptor is closed only after the
  // join, because until then the thread may still use it and its number must not be given to
  // another file.
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> bodies() const {
    std::lock_guard l(mutex_);
    return bodies_;
  }

 private:
  // The body after the headers, as long as its Content-Length says.
  static std::string read_body(int c) {
    std::string in;
    char buf[4096];
    // Here npos means "not known yet": the loop reads until the headers are complete and then
    // until their length of body has arrived.
    size_t want = std::string::npos;
    size_t head = std::string::npos;
    while (want == std::string::npos || in.size() < head + want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // Zero is the peer closing and a negative value an error; either way the part received so
      // far is used.
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      // The search covers everything received and not just the new piece, so an end of headers
      // split between two reads is still found.
      if (head == std::string::npos && (head = in.find("\r\n\r\n")) != std::string::npos) {
        head += 4;
        std::string lower = in.substr(0, head);
        // HTTP header names ignore case. The cast to unsigned char is needed because tolower is
        // undefined for negative values other than EOF.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t at = lower.find("content-length:");
        // The 15 is the length of "content-length:". After it stoul skips the space and stops at
        // the line end. A request without the header counts as having no body.
        want = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
      }
    }
    return head == std::string::npos ? std::string() : in.substr(head);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  // Mutable so that bodies(), which is const, can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
};

}  // namespace

// A server that answers nothing: the request of several texts, then one of
// its texts alone, get no reply; every other text gets that error without
// being sent, in this call and in the next one handed the same state.
TEST(EmbeddingsBatch, NoAnswerStopsSending) {
  std::vector<std::string> texts;
  // Four texts more than one request holds, so a second batch would be recorded if sending went
  // on.
  for (size_t i = 0; i < EMBEDDING_BATCH_SIZE + 4; ++i) texts.push_back("text " + std::to_string(i));
  SilentServer server;
  auto service = EmbeddingsService::create(server.base_url());
  // Starts empty and is filled by the first call when no reply comes. The second call finds it
  // filled and returns that error for its text.
  std::optional<AppError> no_answer;
  auto results = service->embed_batch(texts, &no_answer);
  auto later = service->embed_batch(std::vector<std::string>{"later"}, &no_answer);

  ASSERT_EQ(results.size(), texts.size());
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Embedding request failed: ")) << r.error().text();
  }
  ASSERT_TRUE(no_answer);
  ASSERT_FALSE(later.front());
  EXPECT_EQ(later.front().error().text(), no_answer->text());
  // Two bodies for all the texts of both calls: the full first batch, then text 0 alone. The
  // second silence ends the sending, so text 1, the remaining four and "later" are absent.
  EXPECT_EQ(server.bodies(),
            (std::vector<std::string>{embedding_body(std::span<const std::string>(texts.data(), EMBEDDING_BATCH_SIZE)),
                                      embedding_body(texts[0])}));
}

// The dimension checks run on every vector of a request, in the texts' order.
TEST(EmbeddingsBatch, DimensionChecksPerVector) {
  ScriptedServer server;
  auto wide = [](size_t n) { return std::vector<float>(n, 0.25f); };
  // The reply lists texts 1, 2, 0, with lengths 768, 4096, 768. In the texts' order they run 768,
  // 768, 4096, which gives one change and one mismatch. Checked in the reply's order, a second
  // change from 4096 back to 768 would add a fourth log line.
  server.reply("/v1/embeddings", {200, indexed_reply({{1, wide(768)}, {2, wide(4096)}, {0, wide(768)}})});
  auto service = EmbeddingsService::create(server.base_url());
  LogCapture log;
  auto results = service->embed_batch(kThree);
  std::string text = log.finish();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2]->size(), 4096u);
  EXPECT_EQ(service->expected_dim(), 768u);
  // This is the length of the last text; the reply's order would have left 768.
  EXPECT_EQ(service->last_dim(), 4096u);
  EXPECT_NE(text.find("First embedding received with dimension: 768\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Embedding dimension changed unexpectedly: 768 -> 4096 (possible model switch)\n"),
            std::string::npos);
  EXPECT_NE(text.find("Embedding dimension 4096 does not match expected 768 - similarity comparisons may be invalid\n"),
            std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}
