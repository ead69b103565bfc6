// The engine's child process: start, health wait, stop, drop and status, with
// the real llama-server and generated models, and with the stand-in for what
// the real server cannot be made to do.

#include "services/ai_engine.h"
#include "services/embeddings_service.h"
#include "support/engine_helpers.h"
#include "support/temp_dir.h"
#include "support/time_limits.h"

#include "gguf_model.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> proc_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// Local addresses ("0100007F" for 127.0.0.1) of the listening TCP sockets on `port`.
std::vector<std::string> listening_addresses(uint16_t port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, state;
      ls >> sl >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
        out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

json read_json(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in, nullptr, false);
}

// Writes a stand-in script as the "model" file.
fs::path stand_in_script(const TempDir& dir, const std::string& name, const json& script) {
  fs::path p = dir / name;
  write_file(p, script.dump());
  return p;
}

}  // namespace

// The real server with the scripted model: the exact arguments, 503 "Loading
// model" before 200, a chat completion returning the scripted text, an
// embedding of the model's width, a graceful stop.
TEST(EngineRealServer, StartChatEmbedStop) {
  ASSERT_TRUE(fs::exists(llama_server_binary())) << "run scripts/setup";
  TempDir dir;
  fs::path model = dir / "scripted.gguf";
  testmodels::ModelSpec recipe;
  recipe.vocab = testmodels::default_vocab_path();
  recipe.scripted = true;
  recipe.embedding_length = 48;
  recipe.replies = {{"document analysis expert", R"({"summary":"Quarterly report"})"},
                  {"Named Entity Recognition", R"({"entities":[]})"}};
  recipe.default_reply = "Plain chat answer.";
  ASSERT_TRUE(testmodels::write_model(recipe, model));

  uint16_t port = free_port();
  AiEngine engine = test_engine(llama_server_binary(), model, port);

  // Watch /health from the moment the start begins until the watcher itself
  // sees the server ready (it may be scheduled after the start has returned).
  std::atomic<bool> watching{true};
  std::vector<std::pair<long, std::string>> seen;
  std::thread watcher([&] {
    auto client = HttpClient::create(std::chrono::milliseconds(1000));
    (void)wait_until("the watcher to see the server ready", std::chrono::seconds(30), [&] {
      if (!watching) return true;
      auto r = client->get("http://127.0.0.1:" + std::to_string(port) + "/health");
      if (r && (seen.empty() || seen.back().first != r->status)) seen.emplace_back(r->status, r->body);
      return r && r->status == 200;
    }, std::chrono::milliseconds(1));
  });
  LogCapture log;
  const bool started = bool(engine.start());
  if (!started) watching = false;
  watcher.join();
  ASSERT_TRUE(started) << engine.last_error.value_or("");
  ASSERT_TRUE(engine.running);
  ASSERT_TRUE(engine.process);
  pid_t pid = engine.process->pid();

  std::vector<std::string> expected = {llama_server_binary().string()};
  ASSERT_TRUE(engine.threads);
  for (auto& a : engine_arguments(model, port, std::nullopt, *engine.threads)) expected.push_back(a);
  EXPECT_EQ(proc_cmdline(pid), expected);

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, 200);
  EXPECT_EQ(json::parse(seen.back().second)["status"], "ok");
  // A tiny model can load before a busy machine schedules the watcher: the
  // loading reply is checked whenever it was seen, and never required.
  if (seen.size() >= 2) {
    EXPECT_EQ(seen.front().first, 503);
    EXPECT_NE(seen.front().second.find("Loading model"), std::string::npos) << seen.front().second;
  }

  // Each request gets the reply its prompts select.
  auto analysis = engine.chat_completion(
      "You are a document analysis expert. Always respond with valid JSON only, no additional text.", "Text");
  ASSERT_TRUE(analysis) << analysis.error().display();
  EXPECT_EQ(*analysis, R"({"summary":"Quarterly report"})");
  auto entities = engine.chat_completion("You are a Named Entity Recognition expert. Extract ALL entities.", "Text");
  ASSERT_TRUE(entities) << entities.error().display();
  EXPECT_EQ(*entities, R"({"entities":[]})");
  auto chat = engine.chat_completion("You are a helpful assistant.", "What is in the document?");
  ASSERT_TRUE(chat) << chat.error().display();
  EXPECT_EQ(*chat, "Plain chat answer.");

  auto service = EmbeddingsService::create(engine.base_url());
  ASSERT_TRUE(service);
  auto vec = service->embed("test");
  ASSERT_TRUE(vec) << vec.error().display();
  EXPECT_EQ(vec->size(), 48u);
  EXPECT_EQ(service->expected_dim(), 48u);

  AiStatus st = engine.status();
  EXPECT_TRUE(st.running);
  EXPECT_TRUE(st.model_loaded);
  EXPECT_EQ(st.model_name, "scripted");

  // The context the server reports, and a chat prompt's tokens as the server
  // itself counts the very request (template, its opening token, a control
  // token's text read as the token).
  EXPECT_EQ(engine.context_tokens, 8192u);
  auto client = HttpClient::create(std::chrono::milliseconds(10'000));
  ASSERT_TRUE(client);
  for (auto [system, user] : {std::pair{"You are a helpful assistant.", "What is in the document?"},
                              std::pair{"", "1.1 Safety . . . . 3\n<|qm_script_0|> \xE6\x96\x87 9999"}}) {
    SCOPED_TRACE(user);
    auto own = client->post_json(engine.base_url() + "/v1/chat/completions/input_tokens",
                                 chat_completion_body(system, user));
    ASSERT_TRUE(own && own->status == 200);
    EXPECT_EQ(engine.count_chat_prompt_tokens(system, user), json::parse(own->body)["input_tokens"].get<uint64_t>());
  }

  // The real server needs time to wind down on a busy machine; the short test
  // grace would turn a graceful stop into a forced one.
  engine.timings.stop_grace = std::chrono::seconds(5);
  engine.stop();
  std::string text = log.finish();
  EXPECT_FALSE(engine.running);
  EXPECT_FALSE(engine.process);
  EXPECT_FALSE(engine.last_activity());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_NE(text.find("Starting llama-server: " + llama_server_binary().string() + " with model " + model.string() +
                      " (vision: false)"),
            std::string::npos);
  EXPECT_NE(text.find("AI engine started successfully on port " + std::to_string(port) + " (vision: false)"),
            std::string::npos);
  EXPECT_NE(text.find("Stopping AI engine"), std::string::npos);
  EXPECT_NE(text.find("AI engine stopped gracefully"), std::string::npos) << text;
  EXPECT_EQ(text.find("force stopped"), std::string::npos);
}

// The random model loads and embeds too; host and port variables of our own
// environment do not reach the server, which listens on loopback only.
TEST(EngineRealServer, RandomModelIgnoresOurServerVariables) {
  uint16_t port = free_port();
  uint16_t other = free_port();
  ::setenv("LLAMA_ARG_HOST", "0.0.0.0", 1);
  ::setenv("LLAMA_ARG_PORT", std::to_string(other).c_str(), 1);
  AiEngine engine = test_engine(llama_server_binary(), test_model("tiny-random.gguf"), port);
  auto started = engine.start();
  ::unsetenv("LLAMA_ARG_HOST");
  ::unsetenv("LLAMA_ARG_PORT");
  ASSERT_TRUE(started) << engine.last_error.value_or("");

  EXPECT_EQ(listening_addresses(port), std::vector<std::string>{"0100007F"});
  EXPECT_TRUE(listening_addresses(other).empty());
  auto service = EmbeddingsService::create(engine.base_url());
  auto vec = service->embed("hello world");
  ASSERT_TRUE(vec) << vec.error().display();
  EXPECT_EQ(vec->size(), 32u);
  EXPECT_EQ(engine.status().model_name, "tiny-random");
  engine.stop();
}

// The formats users download take the quantised kernels (and, on CPUs that
// have them, the repacked and matrix-extension paths) that F32 models never
// reach: the server the program starts must load, answer and embed with each.
TEST(EngineRealServer, QuantisedModelsStartAnswerAndEmbed) {
  for (const char* file : {"scripted-q8_0.gguf", "scripted-q4_k_m.gguf"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::exists(test_model(file))) << "generated by the build (qm_test_models)";
    AiEngine engine = test_engine(llama_server_binary(), test_model(file), free_port());
    // Loading and warming up a quantised model takes longer than the tiny ones.
    engine.timings.start_deadline = scaled(std::chrono::seconds(60));
    ASSERT_TRUE(engine.start()) << engine.last_error.value_or("");
    EXPECT_TRUE(engine.health_check());
    EXPECT_FALSE(engine.child_exited());

    auto reply = engine.chat_completion("You are a helpful assistant.", "What is in the document?");
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(*reply, QM_QUANTISED_MODEL_REPLY);

    auto service = EmbeddingsService::create(engine.base_url());
    ASSERT_TRUE(service);
    auto vec = service->embed("Acme Corporation signed the lease");
    ASSERT_TRUE(vec) << vec.error().display();
    EXPECT_EQ(vec->size(), 512u);
    EXPECT_TRUE(std::all_of(vec->begin(), vec->end(), [](float v) { return std::isfinite(v); }));
    engine.stop();
  }
}

// The threads for each load: every CPU spinning briefly at a barrier on a
// quiet machine; beside other programs half the CPUs, or one, for a token and
// every CPU for batches, sleeping at once. Never none.
TEST(EngineThreads, SettingPerLoadAndCpuCount) {
  struct Case {
    unsigned cores;
    MachineLoad load;
    EngineThreads expected;
  };
  const std::string spin = "GOMP_SPINCOUNT=10000", passive = "OMP_WAIT_POLICY=passive";
  for (const Case& c : {Case{0, MachineLoad::Quiet, {MachineLoad::Quiet, 1, 1, spin}},
                        Case{2, MachineLoad::Quiet, {MachineLoad::Quiet, 2, 2, spin}},
                        Case{15, MachineLoad::Quiet, {MachineLoad::Quiet, 15, 15, spin}},
                        Case{0, MachineLoad::PartlyBusy, {MachineLoad::PartlyBusy, 1, 1, spin}},
                        Case{2, MachineLoad::PartlyBusy, {MachineLoad::PartlyBusy, 2, 2, spin}},
                        Case{4, MachineLoad::PartlyBusy, {MachineLoad::PartlyBusy, 2, 4, passive}},
                        Case{3, MachineLoad::PartlyBusy, {MachineLoad::PartlyBusy, 1, 3, passive}},
                        Case{15, MachineLoad::PartlyBusy, {MachineLoad::PartlyBusy, 7, 15, passive}},
                        Case{0, MachineLoad::Busy, {MachineLoad::Busy, 1, 1, spin}},
                        Case{1, MachineLoad::Busy, {MachineLoad::Busy, 1, 1, spin}},
                        Case{2, MachineLoad::Busy, {MachineLoad::Busy, 2, 2, spin}},
                        Case{3, MachineLoad::Busy, {MachineLoad::Busy, 1, 3, passive}},
                        Case{4, MachineLoad::Busy, {MachineLoad::Busy, 1, 4, passive}},
                        Case{16, MachineLoad::Busy, {MachineLoad::Busy, 1, 16, passive}}}) {
    SCOPED_TRACE(testing::Message() << c.cores << " " << machine_load_name(c.load));
    EXPECT_EQ(engine_threads(c.cores, c.load), c.expected);
  }
  EXPECT_EQ(engine_threads(4, MachineLoad::Quiet).arguments(),
            (std::vector<std::string>{"--threads", "4", "--threads-batch", "4"}));
}

// Half a CPU of other programs' use ends a quiet machine; half the CPUs make a busy one.
TEST(EngineThreads, LoadFromTheOtherProgramsShare) {
  struct Case {
    double others;
    unsigned cores;
    MachineLoad load;
  };
  for (const Case& c : {Case{0, 1, MachineLoad::Quiet}, Case{0.5, 1, MachineLoad::Busy},
                        Case{0.49, 2, MachineLoad::Quiet}, Case{0.5, 2, MachineLoad::PartlyBusy},
                        Case{1, 2, MachineLoad::Busy}, Case{0.3, 8, MachineLoad::Quiet},
                        Case{1, 8, MachineLoad::PartlyBusy}, Case{3.9, 8, MachineLoad::PartlyBusy},
                        Case{4, 8, MachineLoad::Busy}, Case{7.4, 15, MachineLoad::PartlyBusy},
                        Case{7.5, 15, MachineLoad::Busy}, Case{15, 15, MachineLoad::Busy}}) {
    SCOPED_TRACE(testing::Message() << c.others << " of " << c.cores);
    EXPECT_EQ(judge_machine_load(c.others, c.cores), c.load);
  }
}

// The argument list and the environment the child really receives.
TEST(EngineStandIn, ArgumentsAndEnvironment) {
  const EngineThreads eight = engine_threads(8, MachineLoad::Busy);
  EXPECT_EQ(engine_arguments("/m/a.gguf", 8081, std::nullopt, eight),
            (std::vector<std::string>{"-m", "/m/a.gguf", "--port", "8081", "-c", "8192", "-ngl", "99", "--embeddings",
                                      "--pooling", "mean", "--log-disable", "--threads", "1", "--threads-batch", "8"}));

  struct Case {
    const char* name;
    bool projector_exists;
    MachineLoad load;
  };
  for (const Case& c : {Case{"projector present, quiet machine", true, MachineLoad::Quiet},
                        Case{"projector path set but missing, busy machine", false, MachineLoad::Busy}}) {
    SCOPED_TRACE(c.name);
    const EngineThreads setting = engine_threads(usable_cores(), c.load);
    const std::vector<std::string> threads = setting.arguments();
    TempDir dir;
    fs::path record = dir / "record.json";
    fs::path model = stand_in_script(dir, "a.gguf", {{"record", record.string()}});
    fs::path projector = dir / "mmproj.gguf";
    if (c.projector_exists) write_file(projector, "x");
    uint16_t port = free_port();
    AiEngine engine = test_engine(engine_stand_in(), model, port, projector);
    engine.load_at_start = [load = c.load] { return load; };
    fs::path config_home = dir / "config-home";
    set_engine_config_home(config_home);
    ::setenv("LLAMA_ARG_HOST", "0.0.0.0", 1);
    ::setenv("AIP_MODE", "PREDICTION", 1);
    LogCapture log;
    auto started = engine.start();
    ::unsetenv("LLAMA_ARG_HOST");
    ::unsetenv("AIP_MODE");
    ASSERT_TRUE(started) << engine.last_error.value_or("");
    std::string text = log.finish();

    std::vector<std::string> expected = {"-m",   model.string(), "--port",       std::to_string(port),
                                         "-c",   "8192",         "-ngl",         "99",
                                         "--embeddings", "--pooling", "mean", "--log-disable"};
    if (c.projector_exists) {
      expected.push_back("--mmproj");
      expected.push_back(projector.string());
    }
    expected.insert(expected.end(), threads.begin(), threads.end());
    json rec = read_json(record);
    EXPECT_EQ(rec["args"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ(engine.has_vision, c.projector_exists);
    EXPECT_EQ(text.find("Loading multimodal projector: " + projector.string()) != std::string::npos,
              c.projector_exists);

    std::vector<std::string> names;
    for (const auto& e : rec["env"]) {
      std::string entry = e.get<std::string>();
      std::string name = entry.substr(0, entry.find('='));
      names.push_back(name);
      EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "LANG" || name == "TMPDIR" ||
                  name.starts_with("LC_") || name == "XDG_CONFIG_HOME" || entry == setting.wait)
          << entry;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "XDG_CONFIG_HOME"), names.end());
    EXPECT_EQ(rec["env"].back(), setting.wait);
    EXPECT_EQ(engine.threads, setting);
    for (const auto& e : rec["env"]) {
      if (e.get<std::string>().starts_with("XDG_CONFIG_HOME=")) {
        EXPECT_EQ(e.get<std::string>(), "XDG_CONFIG_HOME=" + config_home.string());
      }
    }
    EXPECT_TRUE(fs::is_directory(config_home));
    EXPECT_TRUE(fs::is_empty(config_home));
    engine.stop();
  }
}

// How each kind of "/health" answer counts during the start.
TEST(EngineStandIn, HealthAnswersDuringStart) {
  struct Case {
    const char* health;
    bool healthy;
  };
  for (const Case& c : {Case{"ok", true}, Case{"not_json", true}, Case{"loading", false},
                        Case{"status_loading", false}, Case{"silent", false}}) {
    SCOPED_TRACE(c.health);
    TempDir dir;
    fs::path model = stand_in_script(dir, "m.gguf", {{"health", c.health}});
    AiEngine engine = test_engine(engine_stand_in(), model, free_port());
    engine.timings = fast_timings();
    LogCapture log;
    auto r = engine.start();
    std::string text = log.finish();
    EXPECT_EQ(r.has_value(), c.healthy);
    EXPECT_EQ(engine.running, c.healthy);
    if (c.healthy) {
      EXPECT_FALSE(engine.last_error);
      EXPECT_TRUE(engine.status().model_loaded);
      engine.stop();
      continue;
    }
    EXPECT_EQ(r.error().kind(), ErrorKind::AiEngine);
    EXPECT_EQ(r.error().text(), "llama-server failed to start within timeout");
    EXPECT_EQ(engine.last_error, "llama-server failed to start within timeout");
    EXPECT_FALSE(engine.process);
    // The stand-in keeps the default SIGTERM action, so it ends within the grace period.
    auto at = [&](const std::string& s) { return text.find(s); };
    ASSERT_NE(at("llama-server health check timed out after 1s"), std::string::npos) << text;
    EXPECT_LT(at("llama-server health check timed out after 1s"), at("Stopping AI engine"));
    EXPECT_LT(at("Stopping AI engine"), at("AI engine stopped gracefully"));
  }
}

// The context a started engine counts with: the server's own, when its
// "/props" names one, else the one it is started with.
TEST(EngineStandIn, ContextFromProps) {
  struct Case {
    const char* name;
    std::optional<json> props;
    uint32_t context;
  };
  const std::vector<Case> cases = {
      {"no /props", std::nullopt, 8192},
      {"a slot of 4096", json{{"default_generation_settings", {{"n_ctx", 4096}}}}, 4096},
      {"no context named", json{{"default_generation_settings", json::object()}}, 8192},
      {"a context of 0", json{{"default_generation_settings", {{"n_ctx", 0}}}}, 8192},
      {"not a number", json{{"default_generation_settings", {{"n_ctx", "4096"}}}}, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    json script = json::object();
    if (c.props) script["props"] = *c.props;
    AiEngine engine = test_engine(engine_stand_in(), stand_in_script(dir, "m.gguf", script), free_port());
    ASSERT_TRUE(engine.start()) << engine.last_error.value_or("");
    EXPECT_EQ(engine.context_tokens, c.context);
    engine.stop();
  }
}

TEST(EngineStandIn, ChildIgnoringSigtermIsKilled) {
  TempDir dir;
  fs::path model = stand_in_script(dir, "m.gguf", {{"ignore_sigterm", true}});
  AiEngine engine = test_engine(engine_stand_in(), model, free_port());
  ASSERT_TRUE(engine.start());
  pid_t pid = engine.process->pid();
  LogCapture log;
  engine.stop();
  std::string text = log.finish();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(engine.running);
  EXPECT_NE(text.find("AI engine force stopped"), std::string::npos) << text;
  EXPECT_EQ(text.find("stopped gracefully"), std::string::npos);
}

// A child that ends during the start fails it at once instead of waiting out
// the deadline.
TEST(EngineStandIn, ChildExitingAtOnceFailsTheStart) {
  TempDir dir;
  fs::path model = stand_in_script(dir, "m.gguf", {{"exit_code", 3}});
  AiEngine engine = test_engine(engine_stand_in(), model, free_port());
  engine.timings.start_deadline = std::chrono::seconds(600);
  LogCapture log;
  auto begun = std::chrono::steady_clock::now();
  auto r = engine.start();
  auto took = std::chrono::steady_clock::now() - begun;
  std::string text = log.finish();
  ASSERT_FALSE(r);
  const std::string said = "llama-server exited during start-up (exit status 3); the model file may be unusable";
  EXPECT_EQ(r.error().text(), said);
  EXPECT_EQ(engine.last_error, said);
  EXPECT_FALSE(engine.process);
  EXPECT_FALSE(engine.running);
  EXPECT_LT(took, std::chrono::seconds(300));
  EXPECT_NE(text.find("llama-server exited during start-up (exit status 3)"), std::string::npos) << text;
}

// Something already answering on the port is never taken for our server, and
// nothing is spawned.
TEST(EngineStandIn, ForeignServerOnThePort) {
  ScriptedServer foreign;
  foreign.reply("/health", {200, R"({"status":"ok"})"});
  uint16_t port = foreign.port();

  TempDir dir;
  fs::path record = dir / "record.json";
  fs::path model = stand_in_script(dir, "m.gguf", {{"record", record.string()}});
  AiEngine engine = test_engine(engine_stand_in(), model, port);
  auto r = engine.start();
  ASSERT_FALSE(r);
  std::string expected = "Port " + std::to_string(port) + " is already in use by another program";
  EXPECT_EQ(r.error().text(), expected);
  EXPECT_EQ(engine.last_error, expected);
  EXPECT_FALSE(engine.running);
  EXPECT_FALSE(engine.process);
  EXPECT_FALSE(fs::exists(record));
}

// Failures before or at the spawn: nothing runs, the message is stored and returned.
TEST(EngineStandIn, FailuresBeforeTheServerRuns) {
  TempDir dir;
  fs::path model = stand_in_script(dir, "m.gguf", json::object());
  fs::path not_executable = dir / "llama-server";
  write_file(not_executable, "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    fs::path server;
    fs::path model;
    std::string message;
  };
  for (const Case& c : {
           Case{dir / "missing-server", model, "llama-server binary not found at " + (dir / "missing-server").string()},
           Case{engine_stand_in(), dir / "missing.gguf", "Model file not found at " + (dir / "missing.gguf").string()},
           Case{not_executable, model, "Failed to start llama-server: Permission denied (os error 13)"},
       }) {
    SCOPED_TRACE(c.message);
    AiEngine engine = test_engine(c.server, c.model, free_port());
    auto r = engine.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AiEngine);
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(engine.last_error, c.message);
    EXPECT_FALSE(engine.running);
    EXPECT_FALSE(engine.process);
  }
}

TEST(EngineStandIn, RunningRecordAndItsLifecycle) {
  TempDir dir;
  fs::path model = stand_in_script(dir, "qwen.Q4.gguf", json::object());
  std::optional<AiEngine> engine = test_engine(engine_stand_in(), model, free_port());

  // A new record; stop with no child does nothing but reset the bookkeeping.
  EXPECT_FALSE(engine->running);
  EXPECT_FALSE(engine->has_vision);
  EXPECT_FALSE(engine->last_error);
  EXPECT_FALSE(engine->last_activity());
  engine->record_activity();
  {
    LogCapture log;
    engine->stop();
    EXPECT_EQ(log.finish(), "");
  }
  EXPECT_FALSE(engine->last_activity());

  // Started from a thread that ends: the child lives on with the application.
  std::thread([&] { ASSERT_TRUE(engine->start()); }).join();
  ASSERT_TRUE(engine->running);
  pid_t pid = engine->process->pid();
  AiStatus st = engine->status();
  EXPECT_TRUE(st.model_loaded);
  EXPECT_EQ(st.model_name, "qwen.Q4");
  EXPECT_EQ(st.to_json().dump(),
            R"({"running":true,"port":)" + std::to_string(engine->port) +
                R"(,"modelLoaded":true,"modelName":"qwen.Q4","hasVision":false,"error":null})");

  // Starting a running engine refreshes the activity and spawns nothing.
  auto before = engine->last_activity();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    LogCapture log;
    ASSERT_TRUE(engine->start());
    EXPECT_NE(log.finish().find("AI engine already running"), std::string::npos);
  }
  EXPECT_EQ(engine->process->pid(), pid);
  EXPECT_GT(engine->last_activity(), before);

  // A server that dies on its own leaves the record running, but not loaded.
  ::kill(pid, SIGKILL);
  const auto noticed = wait_until("the server gone or no longer loaded", std::chrono::seconds(2), [&] {
    return process_gone(pid) || !engine->status().model_loaded;
  }, std::chrono::milliseconds(10));
  st = engine->status();
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.model_loaded) << noticed.message();
  EXPECT_FALSE(st.model_name);
  engine->stop();

  // Dropping a record with a live child kills and reaps it at once.
  ASSERT_TRUE(engine->start());
  pid = engine->process->pid();
  {
    LogCapture log;
    engine.reset();
    EXPECT_NE(log.finish().find("Cleaning up AI engine process"), std::string::npos);
  }
  EXPECT_TRUE(process_gone(pid));
}

// Replacing an engine record drops the old one, child and all.
TEST(EngineStandIn, ReplacingARecordDropsItsChild) {
  TempDir dir;
  fs::path model = stand_in_script(dir, "m.gguf", json::object());
  AiEngine engine = test_engine(engine_stand_in(), model, free_port());
  ASSERT_TRUE(engine.start());
  pid_t pid = engine.process->pid();
  engine = test_engine(engine_stand_in(), model, free_port());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(engine.running);
  EXPECT_FALSE(engine.process);
}
