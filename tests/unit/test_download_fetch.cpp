// The streaming HTTPS fetch against a loopback server with a certificate made
// for this run: TLS trust, redirects, time-outs, cancellation.
#include "models/download_fetch.h"
#include "support/https_server.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/time_limits.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qm;
using namespace qm::downloads;
using test::TempDir;
using test::TestHttpsServer;

namespace {


// Accepts everything, so any error in a test comes from the fetch and not from the sink. The flags
// show how far the transfer got.
class MemorySink : public DownloadSink {
 public:
  VoidResult open() override {
    opened = true;
    return {};
  }
  VoidResult write(const char* d, size_t n) override {
    data.append(d, n);
    return {};
  }
  VoidResult finish() override {
    finished = true;
    return {};
  }
  bool opened = false, finished = false;
  std::string data;
};

class FetchTest : public ::testing::Test {
 protected:
  // Relies on declaration order: dir_ must exist before the certificates are written into it, and
  // the server needs those certificates to start.
  FetchTest() : pki_(test::make_test_pki(dir_ / "pki")), server_(pki_) {
    settings_.allowed_hosts = {server_.host()};
    // Without this the certificate made for the run would chain to no root the client knows.
    settings_.extra_ca_file = pki_.ca_cert;
    // Long enough for a loaded machine, which can pause the server between
    // two reads; the test of the limit itself sets its own.
    settings_.stall_timeout = test::scaled(std::chrono::milliseconds(1000));
  }
  // Blocks until the transfer ends. Tests change settings_ or cancelled_ first, or raise the flag
  // from another thread.
  std::expected<void, FetchError> get(const std::string& path, DownloadSink& sink) {
    return fetch(server_.url(path), settings_, cancelled_, sink);
  }
  TempDir dir_;
  test::TestPki pki_;
  TestHttpsServer server_;
  DownloadSettings settings_;
  // Atomic because one test sets it from a second thread while fetch is running.
  std::atomic<bool> cancelled_{false};
};

}  // namespace

TEST_F(FetchTest, StreamsTheWholeBodyIntoTheFileWhileHashingIt) {
  // Three MiB plus 17 bytes, so the body does not divide evenly into power-of-two buffers and must
  // end in a partial one.
  std::string body = test::generated_bytes(3 * 1048576 + 17, 1);
  server_.serve("/m/a.gguf", body);
  std::vector<std::pair<int64_t, size_t>> chunks;
  // The callback gets the running total and the size of the new chunk; the last total must equal
  // the body's length.
  HashingFileSink sink(dir_ / "a.gguf", [&](int64_t got, size_t n) { chunks.emplace_back(got, n); });
  ASSERT_TRUE(get("/m/a.gguf", sink));
  EXPECT_EQ(test::read_file(dir_ / "a.gguf"), body);
  EXPECT_EQ(sink.digest(), sha256_hex(body));
  EXPECT_EQ(sink.received(), static_cast<int64_t>(body.size()));
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().first, static_cast<int64_t>(body.size()));
}

// With no body there may be no write at all, so creating the file cannot depend on one. The digest
// is that of empty input, and a null progress callback is accepted.
TEST_F(FetchTest, AnEmptyBodyStillCreatesTheFile) {
  server_.serve("/empty", "");
  HashingFileSink sink(dir_ / "empty", nullptr);
  ASSERT_TRUE(get("/empty", sink));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "empty"));
  EXPECT_EQ(sink.digest(), sha256_hex(""));
}

TEST_F(FetchTest, FailuresAreClassified) {
  server_.serve_status("/missing", 404);
  server_.serve_cut("/cut", test::generated_bytes(200000, 1), 70000);
  server_.serve_stall("/stall", test::generated_bytes(200000, 1), 70000);
  server_.serve("/target", "redirected body");
  server_.serve_redirect("/to-https", server_.url("/target"));
  server_.serve_redirect("/to-http", "http://127.0.0.1:" + std::to_string(server_.port()) + "/target");
  struct Case {
    const char* path;
    FetchError::Kind kind;
    long status;
  };
  // Only an HTTP error carries a status; the others report 0. A transfer broken after the body
  // began is a Body error, while a refused redirect counts as a Request error.
  for (const Case& c : std::vector<Case>{{"/missing", FetchError::Kind::Status, 404},
                                         {"/cut", FetchError::Kind::Body, 0},
                                         {"/stall", FetchError::Kind::Body, 0},
                                         {"/to-http", FetchError::Kind::Request, 0}}) {
    SCOPED_TRACE(c.path);
    // A fresh sink per case, so finished cannot carry over from an earlier one.
    MemorySink sink;
    auto r = get(c.path, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_FALSE(sink.finished);
  }
  MemorySink sink;
  ASSERT_TRUE(get("/to-https", sink));
  // Only the target's body reaches the sink, nothing from the redirect response.
  EXPECT_EQ(sink.data, "redirected body");
}

TEST_F(FetchTest, AStallIsNoticedAfterTheConfiguredTime) {
  // Set without scaling because the message checked below names the limit in seconds.
  settings_.stall_timeout = std::chrono::milliseconds(1000);
  server_.serve_stall("/stall", test::generated_bytes(100000, 1), 50000);
  MemorySink sink;
  auto start = std::chrono::steady_clock::now();
  auto r = get("/stall", sink);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No data received for 1 seconds");
  // The bound sits a little under the limit to allow for timer slack. There is no upper bound,
  // since a loaded machine may take longer.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // Bytes that arrived before the stall have already been passed to the sink, even though the
  // fetch fails.
  EXPECT_EQ(sink.data.size(), 50000u);
}

TEST_F(FetchTest, TheServerMustBeTrusted) {
  server_.serve("/a", "x");
  settings_.extra_ca_file.reset();
  MemorySink sink;
  auto r = get("/a", sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FetchError::Kind::Request);
  // Trust is settled before any body arrives, so the sink must not even be opened; a file sink
  // would otherwise leave an empty file.
  EXPECT_FALSE(sink.opened);
}

TEST_F(FetchTest, PlainHttpIsNeverSpoken) {
  MemorySink sink;
  auto r = fetch("http://127.0.0.1:" + std::to_string(server_.port()) + "/a", settings_, cancelled_, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FetchError::Kind::Request);
  // The refusal must come before a request is sent, not from the server's answer.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(FetchTest, RaisingTheCancelFlagEndsAWaitingTransfer) {
  server_.serve_gated("/gated", test::generated_bytes(500000, 1), 100000);
  // Far longer than the test should run, so the stall limit cannot end the transfer before the
  // cancel flag does.
  settings_.stall_timeout = std::chrono::seconds(60);
  MemorySink sink;
  std::thread canceller([&] {
    while (server_.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives the transfer time to receive what the server releases and settle into waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled_ = true;
  });
  auto r = get("/gated", sink);
  // Joined before the assertions: a fatal one returns at once, and destroying a joinable thread
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FetchError::Kind::Cancelled);
  EXPECT_EQ(r.error().message, "Download cancelled");
}
