// Model download, verification, pause, cancel and delete against the real
// encrypted database and a loopback HTTPS server whose certificate is made for
// this run. The model rows are seeded with the digests of generated files.
#include "app/download.h"
#include "commands/models.h"
#include "commands/registry.h"
#include "commands/settings.h"
#include "support/headless_shell.h"
#include "support/https_server.h"
#include "support/lifecycle_helpers.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "support/time_limits.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace qm;
using namespace qm::commands;
namespace fs = std::filesystem;
using test::TempDir;

namespace {

// Progress events come once per MiB of a file, so the bodies below are sized in MiB to make the
// number of events predictable.
constexpr int64_t MiB = 1048576;


// One file to seed. The size and, unless a hash is given, the digest in its row come from body,
// even when url points to a path where the test serves something else.
struct SeedFile {
  std::string filename;
  std::string body;
  std::string url;                   // empty: the server's /<model>/<filename>
  std::optional<std::string> hash;  // none: the body's digest
};

// Each test gets its own home directory, database, certificate authority and server, so request
// counts and events start from zero.
class ModelDownloadTest : public ::testing::Test {
 protected:
  ModelDownloadTest()
      : state_(test::make_state_with_database(home_.path())), pki_(test::make_test_pki(home_ / "pki")), server_(pki_) {
    // app_ only borrows the shell and the state; both are declared before it and so outlive it.
    app_.shell = &shell_;
    app_.state = state_.get();
    // The test server's host is the only one allowed, and its own authority is added so that the
    // certificate made for this run verifies.
    settings_.allowed_hosts = {server_.host()};
    settings_.extra_ca_file = pki_.ca_cert;
    // Generous, because gated transfers stand still while a test does its checks, and that pause
    // must not count as a stall.
    settings_.stall_timeout = std::chrono::seconds(20);
    // Downloads go online only in this mode.
    exec("UPDATE settings SET value = '\"full\"' WHERE key = 'network_mode'");
  }

  fs::path models_dir() const { return state_->paths.models_dir; }

  // Runs fn with the connection locked. Statements created inside fn are finished before the lock
  // is released, and a fatal assertion inside fn leaves only fn, not the test.
  template <class F>
  void sql(F&& fn) {
    auto db = state_->db->read();
    auto conn = (*db)->lock();
    ASSERT_TRUE(conn.has_value());
    fn(**conn);
  }
  void exec(const std::string& statement, const std::vector<db::Value>& params = {}) {
    sql([&](db::Connection& c) {
      auto r = c.execute(statement, params);
      ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().display();
    });
  }
  // First column of the first row as text. No row and a NULL both give nullopt; an SQL error does
  // too, but is also recorded as a test failure.
  std::optional<std::string> text(const std::string& query, const std::vector<db::Value>& params) {
    std::optional<std::string> out;
    sql([&](db::Connection& c) {
      auto st = c.prepare(query);
      ASSERT_TRUE(st.has_value()) << st.error().display();
      ASSERT_TRUE(st->bind_all(params).has_value());
      auto has = st->step();
      ASSERT_TRUE(has.has_value());
      if (*has && st->column_type(0) != db::ColumnType::Null) {
        // Integer columns are turned into decimal text, so a flag compares as "0" or "1" in the
        // tests.
        auto v = st->column_type(0) == db::ColumnType::Integer ? std::to_string(*st->i64(0)) : *st->text(0);
        out = v;
      }
    });
    return out;
  }

  // A catalog row and its file rows; each file is served unless it has its own URL.
  void seed(const std::string& id, const std::vector<SeedFile>& files) {
    // The model's size is the sum of its files, the total that progress events and the reply are
    // checked against.
    int64_t total = 0;
    for (const auto& f : files) total += static_cast<int64_t>(f.body.size());
    exec("INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, catalog_updated_at) "
         "VALUES (?1, ?2, 'huggingface', 'org/repo', 'v1.0', ?3, '[\"chat\"]', '2026-01-01T00:00:00+00:00')",
         {id, "Model " + id, total});
    for (const auto& f : files) {
      std::string url = f.url;
      // A file with its own URL is not served here; the test has to register that path itself, or
      // leave it out when no request is expected.
      if (url.empty()) {
        url = server_.url("/" + id + "/" + f.filename);
        server_.serve("/" + id + "/" + f.filename, f.body);
      }
      // size_bytes is also the limit for the transfer: a body that runs past it is aborted. Tests
      // that want a conflict change this row afterwards.
      exec("INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes) VALUES (?1, ?2, ?3, ?4, "
           "?5)",
           {id, f.filename, url, f.hash.value_or(sha256_hex(f.body)), static_cast<int64_t>(f.body.size())});
    }
  }

  // Hands over settings_ directly, without going through the command table or the user's
  // configuration file.
  CommandResult download(const std::string& id) { return download_model_with(id, app_, *state_, settings_); }

  // Payloads in the order they were emitted, counted from the start of the test. Tests that loop
  // over several models therefore note the count before each round.
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : shell_.events()) {
      if (e.event == name) out.push_back(e.payload);
    }
    return out;
  }
  // Waits (bounded) until `n` events of that name were emitted.
  ::testing::AssertionResult wait_events(const std::string& name, size_t n) const {
    // Polls every 5 ms for at most 30 s, since the download that emits the events runs on another
    // thread.
    return test::wait_until(std::to_string(n) + " " + name + " events", std::chrono::seconds(30),
                            [&] { return events(name).size() >= n; }, std::chrono::milliseconds(5));
  }

  // The row without a file_id stands for the whole model. nullopt means that there is no such row,
  // which is how a cancelled download looks.
  std::optional<std::string> progress_status(const std::string& id) {
    return text("SELECT status FROM download_progress WHERE model_id = ?1 AND file_id IS NULL", {id});
  }
  int64_t files_marked(const std::string& id) {
    // COUNT yields a row even when nothing matches, so the result can be dereferenced.
    return std::stoll(*text("SELECT COUNT(*) FROM model_files WHERE model_id = ?1 AND is_downloaded = 1", {id}));
  }
  std::string model_downloaded(const std::string& id) {
    // The model must exist: without a row there is nothing to dereference.
    return *text("SELECT is_downloaded FROM models WHERE id = ?1", {id});
  }

  // The order matters: state_ and pki_ keep their files under home_, and server_ starts from pki_.
  // Destruction runs the other way, so the directory goes last.
  TempDir home_;
  std::unique_ptr<AppState> state_;
  test::RecordingShell shell_;
  App app_;
  test::TestPki pki_;
  test::TestHttpsServer server_;
  downloads::DownloadSettings settings_;
};

// Compared with the whole error object, so an additional key in the answer fails the test as well.
json error_json(const char* code, const std::string& message) {
  return json{{"code", code}, {"message", message}};
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not survive
  // the change.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again; setting it to an empty string would
    // not be the same.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// ---- A whole download --------------------------------------------------------

TEST_F(ModelDownloadTest, TwoFilesThroughTheCommandWriteFilesRowsEventsAndReply) {
  // Sizes just past a MiB mark: a has 2097152 + 100000 = 2197152 bytes and passes two marks, b has
  // 1048576 + 7 = 1048583 and passes one.
  std::string a = test::generated_bytes(2 * MiB + 100000, 1), b = test::generated_bytes(MiB + 7, 2);
  seed("tiny-model", {{"a-model.gguf", a, {}, {}}, {"b-mmproj.gguf", b, {}, {}}});
  const int64_t total = static_cast<int64_t>(a.size() + b.size());

  // The allowed host and the extra authority come from the user's configuration.
  test::write_file(home_ / "config/quillmere/config.json",
                   json{{"download_hosts", {server_.host()}}, {"download_ca_file", pki_.ca_cert.string()}}.dump());
  // Must be set before the command is sent: this call goes through the command table and takes no
  // settings from the test, so the host and the authority can only come from this file.
  ScopedEnv xdg("XDG_CONFIG_HOME", (home_ / "config").string());
  test::PendingAnswer pending;
  Invocation inv = pending.make("download_model", json{{"modelId", "tiny-model"}});
  ASSERT_TRUE(invoke_handler(app_, inv));
  auto answer = pending.wait(60);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->value.dump();

  json reply = answer->value;
  ASSERT_TRUE(reply["updated_at"].is_string());
  // updated_at is the one value that cannot be known beforehand, so it is copied from the reply;
  // everything else must match exactly. file_id is null because the reply speaks for the whole
  // model.
  EXPECT_EQ(reply.dump(), json({{"model_id", "tiny-model"},
                                {"file_id", nullptr},
                                {"bytes_downloaded", total},
                                {"total_bytes", total},
                                {"status", "completed"},
                                {"error_message", nullptr},
                                {"started_at", nullptr},
                                {"updated_at", reply["updated_at"]}})
                              .dump());

  fs::path folder = models_dir() / "tiny-model";
  EXPECT_EQ(test::read_file(folder / "a-model.gguf"), a);
  EXPECT_EQ(test::read_file(folder / "b-mmproj.gguf"), b);

  // One progress event per MiB reached in each file; the second file's counts
  // continue from the first file's size.
  auto progress = events("model:download-progress");
  // Two events for the first file and one for the second. The 100000 and 7 bytes after the last
  // marks bring none, so the last progress event need not show the full total; completion has its
  // own event.
  ASSERT_EQ(progress.size(), 3u);
  // before is the size of the files already finished. bytes_downloaded counts within the current
  // file, total_downloaded across the whole model.
  auto expect_progress = [&](const json& p, int file_index, const std::string& filename, int64_t got, int64_t size,
                             int64_t before) {
    EXPECT_EQ(p.dump(), json({{"model_id", "tiny-model"},
                              {"file_index", file_index},
                              {"total_files", 2},
                              {"filename", filename},
                              {"bytes_downloaded", got},
                              {"file_bytes", size},
                              {"total_bytes", total},
                              {"total_downloaded", before + got}})
                            .dump());
  };
  const int64_t size_a = static_cast<int64_t>(a.size()), size_b = static_cast<int64_t>(b.size());
  for (int i = 0; i < 3; ++i) {
    int64_t got = progress[static_cast<size_t>(i)]["bytes_downloaded"];
    // Marks in the order of the events: i = 0 and 1 are 1 and 2 MiB of the first file, i = 2 is 1
    // MiB of the second.
    int64_t mib = i < 2 ? i + 1 : 1;
    // The count is what had arrived when the mark was passed, seldom the mark itself. For the
    // second file it can only lie between 1048576 and its full size of 1048583.
    EXPECT_GE(got, mib * MiB);
    EXPECT_LT(got, mib * MiB + 65536);  // the chunk that reached the mark
    if (i < 2) expect_progress(progress[static_cast<size_t>(i)], 0, "a-model.gguf", got, size_a, 0);
    else expect_progress(progress[static_cast<size_t>(i)], 1, "b-mmproj.gguf", got, size_b, size_a);
  }
  auto complete = events("model:download-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].dump(), R"({"model_id":"tiny-model","success":true,"error":null})");
  // A download announces verification only when a digest does not match; a good one ends with the
  // completion event alone.
  EXPECT_TRUE(events("model:verification-complete").empty());

  // Rows: both files and the model marked, the progress row completed.
  EXPECT_EQ(files_marked("tiny-model"), 2);
  // The row holds the full path of the file, made of the models directory, the model id and the
  // file name.
  EXPECT_EQ(*text("SELECT local_path FROM model_files WHERE filename = ?1", {"b-mmproj.gguf"}),
            (folder / "b-mmproj.gguf").string());
  EXPECT_TRUE(text("SELECT verified_at FROM model_files WHERE filename = ?1", {"a-model.gguf"}).has_value());
  EXPECT_EQ(model_downloaded("tiny-model"), "1");
  EXPECT_EQ(*text("SELECT download_path FROM models WHERE id = ?1", {"tiny-model"}), folder.string());
  // The model row and the reply carry the same time, so they can be compared directly.
  EXPECT_EQ(*text("SELECT downloaded_at FROM models WHERE id = ?1", {"tiny-model"}), reply["updated_at"]);
  EXPECT_EQ(*progress_status("tiny-model"), "completed");
  EXPECT_EQ(*text("SELECT bytes_downloaded FROM download_progress WHERE model_id = ?1", {"tiny-model"}),
            std::to_string(total));

  // Downloading a downloaded model answers at once, without a request.
  size_t requests = server_.request_count();
  auto again = download("tiny-model");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["status"], "completed");
  // The answer for a model that is already there still reports the full size, although nothing is
  // transferred.
  EXPECT_EQ((*again)["bytes_downloaded"], total);
  EXPECT_EQ(server_.request_count(), requests);
}

// ---- Failures that are recorded and announced -----------------------------------

TEST_F(ModelDownloadTest, HttpErrorStatusFailsTheDownload) {
  // The row holds the digest of "x", so serving exactly that body at the same path later lets the
  // second attempt pass.
  seed("m", {{"f.gguf", "x", server_.url("/gone.gguf"), {}}});
  server_.serve_status("/gone.gguf", 404);
  auto r = download("m");
  ASSERT_FALSE(r);
  // One text in three places: the returned error, the progress row and the completion event.
  EXPECT_EQ(r.error().to_json(), error_json("NETWORK_ERROR", "Download failed: HTTP 404 Not Found"));
  EXPECT_EQ(*progress_status("m"), "failed");
  EXPECT_EQ(*text("SELECT error_message FROM download_progress WHERE model_id = ?1", {"m"}),
            "Download failed: HTTP 404 Not Found");
  auto complete = events("model:download-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].dump(), R"({"model_id":"m","success":false,"error":"Download failed: HTTP 404 Not Found"})");
  // The body of an error response must not end up under the model file's name.
  EXPECT_FALSE(fs::exists(models_dir() / "m" / "f.gguf"));

  // Once the file is there, a new call succeeds; the old message stays in the row.
  server_.serve("/gone.gguf", "x");
  ASSERT_TRUE(download("m").has_value());
  EXPECT_EQ(*progress_status("m"), "completed");
  EXPECT_EQ(*text("SELECT error_message FROM download_progress WHERE model_id = ?1", {"m"}),
            "Download failed: HTTP 404 Not Found");
}

TEST_F(ModelDownloadTest, RefusedUrlsMakeNoRequestAtAll) {
  // The port is real, so a request that slipped through would be counted. localhost reaches the
  // same machine but is not the allowed text. In the last URL the part before the @ is only user
  // information; the host after it is the allowed one, and the URL is refused all the same.
  std::string port = std::to_string(server_.port());
  std::vector<std::string> urls = {
      "http://127.0.0.1:" + port + "/m/f.gguf",            // unencrypted scheme
      "HTTPS://127.0.0.1:" + port + "/m/f.gguf",           // scheme in capitals
      "https://localhost:" + port + "/m/f.gguf",           // another host
      "https://127.0.0.1:" + port + "@127.0.0.1/m/f.gguf",  // user information
  };
  int n = 0;
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    // A new id for each URL, so every round has its own progress row and the status cannot come
    // from an earlier one.
    std::string id = "m" + std::to_string(n++);
    seed(id, {{"f.gguf", "body", url, {}}});
    auto r = download(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(), error_json("VALIDATION_ERROR", "Invalid download URL: " + url));
    EXPECT_EQ(*progress_status(id), "failed");
    EXPECT_EQ(events("model:download-complete").back().dump(),
              json({{"model_id", id}, {"success", false}, {"error", "Invalid download URL: " + url}}).dump());
  }
  // Checked once after the loop, and so for all the URLs together.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ModelDownloadTest, DigestMismatchRemovesTheFileAndEmitsBothEvents) {
  std::string body = test::generated_bytes(300000, 3);
  std::string upper = sha256_hex(body);
  // toupper is undefined for negative values, so the character is made unsigned first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The recorded digest in capitals: the computed one is lower case and never matches it.
  seed("m", {{"f.gguf", body, {}, upper}});
  auto r = download("m");
  ASSERT_FALSE(r);
  // Both digests appear as they were compared, the recorded one in capitals and the computed one
  // in lower case.
  std::string message = "Hash mismatch for f.gguf: expected " + upper + ", got " + sha256_hex(body);
  EXPECT_EQ(r.error().to_json(), error_json("VALIDATION_ERROR", message));
  EXPECT_FALSE(fs::exists(models_dir() / "m" / "f.gguf"));
  EXPECT_EQ(files_marked("m"), 0);
  EXPECT_EQ(*progress_status("m"), "failed");

  std::vector<std::string> order;
  for (const auto& e : shell_.events()) order.push_back(e.event);
  // No progress event, since 300000 bytes do not reach a MiB. The mismatch is announced before the
  // download is declared failed.
  EXPECT_EQ(order, (std::vector<std::string>{"model:verification-complete", "model:download-complete"}));
  // Here hash_mismatch holds the file name alone; the full message goes into the completion event.
  EXPECT_EQ(events("model:verification-complete")[0].dump(),
            R"({"model_id":"m","verified":false,"hash_mismatch":"f.gguf"})");
  EXPECT_EQ(events("model:download-complete")[0].dump(),
            json({{"model_id", "m"}, {"success", false}, {"error", message}}).dump());
}

// A body that grows past the catalog's size for the file is not that file:
// the transfer ends there, before the rest of it is written.
TEST_F(ModelDownloadTest, BodyLargerThanTheCatalogSaysIsAbortedAtOnce) {
  std::string body = test::generated_bytes(3'000'000, 5);
  seed("m", {{"f.gguf", body}});
  // Only the size is changed. The digest still fits the full body, so nothing but the size limit
  // can refuse this download.
  exec("UPDATE model_files SET size_bytes = 100000 WHERE model_id = 'm'", {});
  auto r = download("m");
  ASSERT_FALSE(r);
  const std::string message = "The download is larger than the expected 100000 bytes";
  EXPECT_EQ(r.error().to_json(), error_json("VALIDATION_ERROR", message));
  EXPECT_FALSE(fs::exists(models_dir() / "m" / "f.gguf"));
  EXPECT_EQ(files_marked("m"), 0);
  EXPECT_EQ(*progress_status("m"), "failed");
  ASSERT_EQ(events("model:download-complete").size(), 1u);
  EXPECT_EQ(events("model:download-complete")[0].dump(),
            json({{"model_id", "m"}, {"success", false}, {"error", message}}).dump());
}

TEST_F(ModelDownloadTest, FailedRowWriteAfterVerificationIsAFailure) {
  seed("m", {{"f.gguf", "tiny", {}, {}}});
  // Fires on updates of is_downloaded in model_files and nowhere else. Marking the verified file
  // fails, while the progress row can still be set to failed.
  exec("CREATE TRIGGER refuse_mark BEFORE UPDATE OF is_downloaded ON model_files "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto r = download("m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_json(), error_json("DATABASE_ERROR", "Database error: disk says no"));
  // The bytes arrived and matched, yet without its file row the model must not count as
  // downloaded.
  EXPECT_EQ(model_downloaded("m"), "0");
  EXPECT_EQ(*progress_status("m"), "failed");
  EXPECT_EQ(events("model:download-complete").back()["success"], false);
}

// ---- Failures that leave the rows as they were -------------------------------------

TEST_F(ModelDownloadTest, CutOffOrStalledBodyIsANetworkErrorAndMarksNothing) {
  // Only the stalled file should end on the limit: a loaded machine can pause
  // the server between two reads of the good one.
  settings_.stall_timeout = test::scaled(std::chrono::milliseconds(1000));
  // The first file stays below a MiB and is complete; the second breaks 10 bytes after its first
  // MiB, once by a closed connection and once by silence.
  std::string first = test::generated_bytes(200000, 4), second = test::generated_bytes(2 * MiB, 5);
  server_.serve_cut("/cut.gguf", second, MiB + 10);
  server_.serve_stall("/stall.gguf", second, MiB + 10);
  for (const char* path : {"/cut.gguf", "/stall.gguf"}) {
    SCOPED_TRACE(path);
    // Makes a model id from the path: "/cut.gguf" gives "mcut.gguf", cut at the dot to "mcut".
    std::string id = std::string("m") + (path + 1);
    id.resize(id.find('.'));
    seed(id, {{"a.gguf", first, {}, {}}, {"b.gguf", second, server_.url(path), {}}});
    auto r = download(id);
    ASSERT_FALSE(r);
    // The two causes have different messages, so only the code they share is compared.
    EXPECT_EQ(r.error().code, ErrorCode::NetworkError) << r.error().message;
    // The first file was verified and stays marked; the broken one and the model are not.
    EXPECT_EQ(*text("SELECT is_downloaded FROM model_files WHERE model_id = ?1 AND filename = 'b.gguf'", {id}), "0");
    EXPECT_EQ(files_marked(id), 1);
    EXPECT_EQ(model_downloaded(id), "0");
    // A broken connection leaves the row at downloading and, as checked after the loop, sends no
    // completion event; an HTTP error status, in contrast, is recorded as failed and announced.
    EXPECT_EQ(*progress_status(id), "downloading");
  }
  EXPECT_TRUE(events("model:download-complete").empty());
}

// ---- Running downloads: one at a time, pause, cancel, delete ------------------------

TEST_F(ModelDownloadTest, SecondDownloadOfTheSameModelIsRefusedWhileOneRuns) {
  std::string body = test::generated_bytes(3 * MiB, 6);
  seed("m", {{"f.gguf", body, server_.url("/gated.gguf"), {}}});
  // The server stops after 2 of 3 MiB until the gate opens, which keeps the first download running
  // for as long as the test needs.
  server_.serve_gated("/gated.gguf", body, 2 * MiB);
  // launch::async forces a real second thread; a deferred call would not start before get() and
  // the wait below would run out.
  auto first = std::async(std::launch::async, [&] { return download("m"); });
  // Two events mean that 2 MiB have arrived, so the first download is registered and stands at the
  // gate.
  ASSERT_TRUE(wait_events("model:download-progress", 2));

  // Answered at once on this thread, not queued behind the first; the single request counted at
  // the end shows that it never reached the server.
  auto second = download("m");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_json(), error_json("VALIDATION_ERROR", "Download already in progress for model m"));

  // Pausing only marks the row; the running download still completes it.
  ASSERT_TRUE(pause_download("m", *state_).has_value());
  EXPECT_EQ(*progress_status("m"), "paused");
  server_.open_gate();
  auto r = first.get();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*progress_status("m"), "completed");
  EXPECT_EQ(test::read_file(models_dir() / "m" / "f.gguf"), body);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ModelDownloadTest, CancelOrDeleteDuringADownloadLeavesNothingBehind) {
  for (const char* command : {"cancel_download", "delete_model"}) {
    SCOPED_TRACE(command);
    // The command's name doubles as model id, giving each round its own rows, folder and server
    // path.
    std::string id = command;
    std::string body = test::generated_bytes(3 * MiB, 7);
    std::string done = test::generated_bytes(1000, 8);
    seed(id, {{"a.gguf", done, {}, {}}, {"b.gguf", body, server_.url("/" + id + "/gated"), {}}});
    server_.serve_gated("/" + id + "/gated", body, 2 * MiB);
    // Events of the earlier round are still in the list, so the wait below counts from here.
    size_t before = events("model:download-progress").size();
    auto running = std::async(std::launch::async, [&] { return download(id); });
    ASSERT_TRUE(wait_events("model:download-progress", before + 2));
    // The unfinished file already lies in the model's folder; without this check its absence later
    // would prove nothing.
    ASSERT_TRUE(fs::exists(models_dir() / id / "b.gguf"));

    auto stopped = std::string(command) == "cancel_download" ? cancel_download(id, *state_) : delete_model(id, *state_);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(*stopped, json(nullptr));
    // The gate is never opened in this test, so the call can only end through the cancellation,
    // not because the body was completed.
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(), error_json("NETWORK_ERROR", "Download cancelled"));
    // The waiting caller and the listeners of the completion event learn the same reason.
    EXPECT_EQ(events("model:download-complete").back().dump(),
              json({{"model_id", id}, {"success", false}, {"error", "Download cancelled"}}).dump());

    // The whole folder goes, including a.gguf, which was complete and verified before the command
    // came.
    EXPECT_FALSE(fs::exists(models_dir() / id));
    EXPECT_EQ(files_marked(id), 0);
    EXPECT_EQ(model_downloaded(id), "0");
    // The progress row is deleted, not marked as cancelled.
    EXPECT_FALSE(progress_status(id).has_value());
  }
}

// After a completed download both commands put the model back as the catalog
// made it: no row says downloaded once the files are gone.
TEST_F(ModelDownloadTest, CancelOrDeleteAfterCompletionResetsTheModel) {
  for (const char* command : {"cancel_download", "delete_model"}) {
    SCOPED_TRACE(command);
    std::string id = command;
    seed(id, {{"f.gguf", "weights", {}, {}}});
    // Replaces the task row left by the earlier round, whose model_id was emptied there, so each
    // round starts with its own model assigned.
    exec("INSERT OR REPLACE INTO model_assignments (task, model_id, updated_at) VALUES ('processing', ?1, 'now')",
         {id});
    ASSERT_TRUE(download(id).has_value());
    auto r = std::string(command) == "cancel_download" ? cancel_download(id, *state_) : delete_model(id, *state_);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(fs::exists(models_dir() / id));
    EXPECT_EQ(model_downloaded(id), "0");
    // nullopt here means a NULL column, not a missing row: the line above has just read a flag
    // from the same model row.
    EXPECT_FALSE(text("SELECT download_path FROM models WHERE id = ?1", {id}).has_value());
    EXPECT_FALSE(text("SELECT local_path FROM model_files WHERE model_id = ?1", {id}).has_value());
    EXPECT_EQ(files_marked(id), 0);
    EXPECT_FALSE(progress_status(id).has_value());
    // The task row stays, with no model.
    EXPECT_EQ(*text("SELECT COUNT(*) FROM model_assignments WHERE task = 'processing' AND model_id IS NULL", {}), "1");
  }
  // Unknown identifiers are no error.
  EXPECT_EQ(*delete_model("nothing-here", *state_), json(nullptr));
  EXPECT_EQ(*cancel_download("nothing-here", *state_), json(nullptr));
}

// Leaving "full" for another network mode stops a running download as
// cancelling does: its transfer ends at once, its file and progress row go,
// the model stays not downloaded and no completion is announced. Another
// download needs "full" again, and then the same model downloads whole.
TEST_F(ModelDownloadTest, LeavingFullModeStopsARunningDownload) {
  // Changes only network_mode; the other fields of PartialSettings stay unset. The reply is
  // checked so that a change that did not take hold is noticed here.
  const auto mode = [&](const char* m) {
    auto r = update_settings(PartialSettings{.network_mode = m}, *state_);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)["network_mode"], m);
  };
  // Each round relies on full mode at its start: the fixture sets it for the first one, and the
  // end of the round restores it for the next.
  for (const char* other : {"offline", "security_updates"}) {
    SCOPED_TRACE(other);
    const std::string id = std::string("m-") + other;
    const std::string path = "/" + id + "/slow";
    const std::string body = test::generated_bytes(4 * MiB, 10);
    constexpr size_t held = 2 * MiB;
    seed(id, {{"f.gguf", body, server_.url(path), {}}});
    // The server sends 2 of the 4 MiB and then waits for the gate, so the transfer cannot finish
    // before the mode changes.
    server_.serve_slow(path, body, held);
    // Server and shell count across both rounds; the checks below are relative to these three
    // numbers.
    const size_t requests = server_.request_count();
    const size_t completions = events("model:download-complete").size();
    const size_t progress = events("model:download-progress").size();

    auto running = std::async(std::launch::async, [&] { return download(id); });
    // The first MiB is enough: it shows that the transfer runs and that the file is on disk.
    ASSERT_TRUE(wait_events("model:download-progress", progress + 1));
    ASSERT_TRUE(fs::exists(models_dir() / id / "f.gguf"));
    mode(other);
    // Stopped before the reply: nothing of the download is left.
    EXPECT_FALSE(fs::exists(models_dir() / id));
    EXPECT_FALSE(progress_status(id).has_value());
    EXPECT_EQ(files_marked(id), 0);
    EXPECT_EQ(model_downloaded(id), "0");

    auto stopped = running.get();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().to_json(), error_json("NETWORK_ERROR", "Download cancelled"));
    // Released only now, the hub finds the connection closed: the client
    // took no more than the kernel may have accepted before its reset came.
    server_.open_gate();
    // The server notices the closed connection only when it tries to send more, which happens on
    // its own thread, hence the bounded wait.
    ASSERT_TRUE(test::wait_until("the hub to find the transfer closed", std::chrono::seconds(30),
                                 [&] { return server_.transfer(path).closed_early; }));
    // At most one further step may have gone out after the 2 MiB that were sent before the gate.
    EXPECT_LE(server_.transfer(path).sent, held + test::TestHttpsServer::kSlowStepBytes);
    EXPECT_EQ(server_.request_count(), requests + 1);
    auto ended = events("model:download-complete");
    ASSERT_EQ(ended.size(), completions + 1);
    EXPECT_EQ(ended.back().dump(), json({{"model_id", id}, {"success", false}, {"error", "Download cancelled"}}).dump());
    // Looked at again after the download's thread has ended, so nothing was written back after the
    // settings call had returned.
    EXPECT_FALSE(fs::exists(models_dir() / id));
    EXPECT_FALSE(progress_status(id).has_value());

    auto refused = download(id);
    ASSERT_FALSE(refused.has_value());
    // In this mode the download is turned away before a connection is made: the request count
    // stays where it was.
    EXPECT_EQ(refused.error().code, ErrorCode::PreconditionFailed);
    EXPECT_EQ(server_.request_count(), requests + 1);

    mode("full");
    auto again = download(id);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ((*again)["status"], "completed");
    // Digests are compared instead of the bodies, so a mismatch prints two short strings and not 4
    // MiB of data.
    auto stored = test::read_file(models_dir() / id / "f.gguf");
    EXPECT_EQ(sha256_hex(stored), sha256_hex(body));
    EXPECT_EQ(model_downloaded(id), "1");
    EXPECT_EQ(*progress_status(id), "completed");
    EXPECT_EQ(events("model:download-complete").back().dump(),
              json({{"model_id", id}, {"success", true}, {"error", nullptr}}).dump());
  }
}

// A model folder that cannot be removed: cancelling reports it as deleting
// does, with the file system's text, and changes no row, so nothing claims the
// files are gone while they stay; once the folder can go, the same call works.
TEST_F(ModelDownloadTest, AFolderThatCannotBeRemovedIsReportedByCancelAndDelete) {
  // The refusal depends on who runs the test: root gets EPERM, number 1, and other users EACCES,
  // number 13.
  const json refused = error_json("IO_ERROR", ::geteuid() == 0 ? "Operation not permitted (os error 1)"
                                                                : "Permission denied (os error 13)");
  auto run = [&](const std::string& command, const std::string& id) {
    return command == "cancel_download" ? cancel_download(id, *state_) : delete_model(id, *state_);
  };
  for (const std::string command : {"cancel_download", "delete_model"}) {
    SCOPED_TRACE(command + " after the download");
    const std::string id = command + "-completed";
    seed(id, {{"f.gguf", "weights", {}, {}}});
    ASSERT_TRUE(download(id).has_value());
    {
      // The folder is locked for this block only; the same command is repeated after it and must
      // then succeed.
      test::Undeletable lock(models_dir() / id);
      if (!lock.active()) GTEST_SKIP() << "the file system refuses to make a folder undeletable here";
      auto r = run(command, id);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_json(), refused);
      // A refused command must be refused as a whole: the file, both flags and the progress row
      // are as they were after the download.
      EXPECT_EQ(test::read_file(models_dir() / id / "f.gguf"), "weights");
      EXPECT_EQ(model_downloaded(id), "1");
      EXPECT_EQ(files_marked(id), 1);
      EXPECT_EQ(progress_status(id), "completed");
    }
    EXPECT_EQ(*run(command, id), json(nullptr));
    EXPECT_FALSE(fs::exists(models_dir() / id));
    EXPECT_EQ(files_marked(id), 0);
  }

  SCOPED_TRACE("cancel_download while the download runs");
  const std::string id = "running";
  const std::string body = test::generated_bytes(3 * MiB, 9);
  seed(id, {{"b.gguf", body, server_.url("/" + id + "/gated"), {}}});
  server_.serve_gated("/" + id + "/gated", body, 2 * MiB);
  const size_t before = events("model:download-progress").size();
  auto running = std::async(std::launch::async, [&] { return download(id); });
  // The folder has to exist before it can be locked, and the first progress event proves that
  // writing has begun.
  ASSERT_TRUE(wait_events("model:download-progress", before + 1));
  {
    test::Undeletable lock(models_dir() / id);
    if (!lock.active()) GTEST_SKIP() << "the file system refuses to make a folder undeletable here";
    auto r = cancel_download(id, *state_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_json(), refused);
    // The download stops all the same; what it wrote stays, and so do the rows.
    auto stopped = running.get();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().to_json(), error_json("NETWORK_ERROR", "Download cancelled"));
    EXPECT_TRUE(fs::exists(models_dir() / id / "b.gguf"));
    EXPECT_EQ(progress_status(id), "downloading");
  }
  // No download is running any more; this call clears the leftover file and the progress row.
  EXPECT_EQ(*cancel_download(id, *state_), json(nullptr));
  EXPECT_FALSE(fs::exists(models_dir() / id));
  EXPECT_FALSE(progress_status(id).has_value());
}

// ---- Identifiers that must not become paths ----------------------------------------

TEST_F(ModelDownloadTest, UnsafeModelIdsTouchNothingOnDisk) {
  TempDir outside;
  test::write_file(outside / "keep.txt", "outside");
  test::write_file(models_dir() / "other" / "keep.gguf", "other model");
  test::write_file(models_dir() / "a" / "b" / "keep.gguf", "nested");
  test::write_file(state_->paths.base_dir / "data" / "keep.txt", "data");
  // Joined to the models directory, ".." and "../data" climb out of it, an absolute path replaces
  // it, "" and "." name the directory itself, so deleting them would take every model, and "a/b"
  // reaches into another folder.
  std::vector<std::string> ids = {"..", "../data", outside.path().string(), "", ".", "a/b"};
  for (const auto& id : ids) {
    SCOPED_TRACE("id '" + id + "'");
    // The rows exist, so the download is refused because of the id and not because the model is
    // unknown.
    seed(id, {{"f.gguf", "x", {}, {}}});
    // Cancel and delete answer as they do for an unknown id; what matters is that the files
    // written above survive, which is checked after the loop.
    EXPECT_EQ(*cancel_download(id, *state_), json(nullptr));
    EXPECT_EQ(*delete_model(id, *state_), json(nullptr));
    auto r = download(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(), error_json("VALIDATION_ERROR", "Invalid model id: " + id));
  }
  // Here the id is harmless and the file name is the one that climbs. It has its own URL so that
  // the name is not used to build one.
  seed("bad-file", {{"..", "x", server_.url("/dotdot"), {}}});
  auto r = download("bad-file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_json(), error_json("VALIDATION_ERROR", "Invalid file name: .."));

  EXPECT_EQ(test::read_file(outside / "keep.txt"), "outside");
  EXPECT_EQ(test::read_file(models_dir() / "other" / "keep.gguf"), "other model");
  EXPECT_EQ(test::read_file(models_dir() / "a" / "b" / "keep.gguf"), "nested");
  EXPECT_EQ(test::read_file(state_->paths.base_dir / "data" / "keep.txt"), "data");
  EXPECT_TRUE(fs::exists(state_->paths.database_path));
  EXPECT_EQ(server_.request_count(), 0u);
  // The name is checked before the model's folder is made, so not even an empty one appears.
  EXPECT_FALSE(fs::exists(models_dir() / "bad-file"));
}

// ---- Verification -----------------------------------------------------------------

TEST_F(ModelDownloadTest, VerifyModelChecksEachDownloadedFile) {
  fs::path dir = models_dir() / "v";
  std::string good = test::generated_bytes(2 * MiB + 3, 9), bad = "changed on disk";
  test::write_file(dir / "good.gguf", good);
  test::write_file(dir / "bad.gguf", bad);
  // A directory under a file's name can be found but not read, which stands apart from a missing
  // file in the last part of the test.
  fs::create_directories(dir / "folder.gguf");
  // Inserted directly instead of through seed: verification reads the disk and needs nothing from
  // the server.
  exec("INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, catalog_updated_at, "
       "is_downloaded) VALUES ('v', 'V', 'p', 'r', 'v1', 1, '[]', 'now', 1)");
  // size_bytes is 1 for every file although good.gguf has over 2 MiB, so a file passes on its
  // digest alone. 'then' in verified_at is a marker that would show if verification wrote to the
  // row.
  auto add = [&](const std::string& name, const std::string& hash, std::optional<std::string> path, int downloaded) {
    exec("INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes, is_downloaded, local_path, "
         "verified_at) VALUES ('v', ?1, 'https://x/', ?2, 1, ?3, ?4, 'then')",
         {name, hash, downloaded, path ? db::Value(*path) : db::Value(nullptr)});
  };
  auto verify = [&] { return verify_model("v", app_, *state_); };

  add("good.gguf", sha256_hex(good), (dir / "good.gguf").string(), 1);
  // Not marked as downloaded and therefore left out: files_checked stays at 1 and its impossible
  // digest does no harm.
  add("not-downloaded.gguf", "0", std::nullopt, 0);
  auto valid = verify();
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(valid->dump(), R"({"model_id":"v","verified":true,"files_checked":1,"files_valid":1,"errors":[]})");
  EXPECT_EQ(events("model:verification-complete").back().dump(),
            R"({"model_id":"v","verified":true,"hash_mismatch":null})");

  add("bad.gguf", sha256_hex("original"), (dir / "bad.gguf").string(), 1);
  // Marked as downloaded but without a path: this counts as checked and invalid, it is not
  // skipped.
  add("no-path.gguf", "0", std::nullopt, 1);
  add("gone.gguf", "0", (dir / "gone.gguf").string(), 1);
  auto mixed = verify();
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ((*mixed)["verified"], false);
  // good, bad, no-path and gone make four; only the first is valid. One bad file does not stop the
  // check of those after it.
  EXPECT_EQ((*mixed)["files_checked"], 4);
  EXPECT_EQ((*mixed)["files_valid"], 1);
  std::vector<std::string> errors = (*mixed)["errors"];
  // One message per invalid file, in the order in which the rows were added.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Hash mismatch for bad.gguf: expected " + sha256_hex("original") + ", got " + sha256_hex(bad),
                        "No local path for: no-path.gguf", "File not found: gone.gguf"}));
  // From this command the event carries the whole message, unlike a mismatch during a download,
  // where it holds only the file name.
  EXPECT_EQ(events("model:verification-complete").back()["hash_mismatch"], errors[0]);
  // Nothing about the rows changes.
  EXPECT_EQ(*text("SELECT COUNT(*) FROM model_files WHERE model_id = 'v' AND is_downloaded = 1 AND verified_at = "
                  "'then'",
                  {}),
            "4");

  // A file that cannot be read fails the whole check, without an event.
  size_t before = events("model:verification-complete").size();
  add("folder.gguf", "0", (dir / "folder.gguf").string(), 1);
  auto unreadable = verify();
  ASSERT_FALSE(unreadable);
  // Number 21 is EISDIR. A missing file is merely listed among the errors, but a read error ends
  // the command, and the results for the other files are not reported.
  EXPECT_EQ(unreadable.error().to_json(), error_json("IO_ERROR", "Is a directory (os error 21)"));
  EXPECT_EQ(events("model:verification-complete").size(), before);

  // An unknown model: nothing checked, not verified.
  auto unknown = verify_model("unknown", app_, *state_);
  ASSERT_TRUE(unknown.has_value());
  // No errors and still not verified: an empty set of files does not pass. The event is sent in
  // this case too.
  EXPECT_EQ(unknown->dump(), R"({"model_id":"unknown","verified":false,"files_checked":0,"files_valid":0,"errors":[]})");
  EXPECT_EQ(events("model:verification-complete").back()["hash_mismatch"], nullptr);
}

// Uses a state made without a database, so all five commands have to notice that by themselves
// before they touch disk or network.
TEST(ModelDownloadWithoutDatabase, EveryCommandAnswersDatabaseNotInitialized) {
  TempDir home;
  auto state = test::make_state(home.path());
  test::RecordingShell shell;
  App app{&shell, state.get()};
  downloads::DownloadSettings settings;
  std::vector<CommandResult> results = {download_model_with("m", app, *state, settings),
                                        verify_model("m", app, *state), pause_download("m", *state),
                                        cancel_download("m", *state), delete_model("m", *state)};
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(), error_json("INTERNAL_ERROR", "Database not initialized"));
  }
  // Even the download announces nothing when it fails this early, so the caller has only the
  // returned error to go by.
  EXPECT_TRUE(shell.events().empty());
}
