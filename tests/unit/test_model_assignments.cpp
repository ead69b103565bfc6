// Applying the stored model assignments: the model-folder scan, the main and
// the dedicated embeddings engine with the real llama-server, the fall-backs,
// the embeddings probe and the serialised runs.

#include "app/config.h"
#include "app/state.h"
#include "models/files.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qm;
using namespace qm::test;
namespace fs = std::filesystem;

namespace {

// Log target of the lines expected from AppState; engine lines carry another target and are
// spelled out where needed.
constexpr std::string_view kState = "quillmere_desktop_lib::state";

std::string info(std::string_view m) { return log_line("INFO", kState, m); }
std::string warn(std::string_view m) { return log_line("WARN", kState, m); }

// Returns void because ASSERT_TRUE needs that. A failure leaves only this helper, and the calling
// test carries on.
void open_database(const AppState& state) {
  ASSERT_TRUE(state.init_database(std::string(DEFAULT_DATABASE_PASSPHRASE)));
}

// Gives -1 when the engine record has no process. The read guard lasts only for this call, so
// callers can start a new run afterwards without blocking it.
pid_t main_pid(const AppState& state) {
  auto engine = state.ai_engine->read();
  return engine->process ? engine->process->pid() : -1;
}

}  // namespace

TEST(FindModelFiles, ChoosesTheModelAndTheProjector) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // a trailing '/' makes a folder
    // nullopt means that the scan returns nothing at all, so a projector without a model is not
    // reported either.
    std::optional<std::string> model;
    std::optional<std::string> projector;
  };
  // The names show what counts: "mmproj-x.gguf" and "vision-adapter.gguf" are never taken for the
  // model, and the ending must be exactly ".gguf", so "Model.GGUF" and "model.gguf.part" drop out
  // and "weights.gguf" wins.
  const std::vector<Case> cases = {
      {"model and projector", {"mmproj-x.gguf", "model.gguf"}, "model.gguf", "mmproj-x.gguf"},
      {"projector only", {"vision-adapter.gguf"}, std::nullopt, std::nullopt},
      {"other files are ignored", {"README.md", "model.gguf.part", "Model.GGUF", "weights.gguf"}, "weights.gguf",
       std::nullopt},
      {"no check for a regular file", {"dir.gguf/"}, "dir.gguf", std::nullopt},
      {"empty folder", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so files of an earlier row cannot be found by a later one.
    TempDir models;
    fs::create_directories(models / "m");
    for (const std::string& f : c.files) {
      if (f.ends_with('/')) fs::create_directories(models / "m" / f);
      else write_file(models / "m" / f, "x");
    }
    auto found = models::find_model_files(models.path(), "m");
    // Presence is settled first: a wrong hit or miss stops the test before the pair is
    // dereferenced, and rows that expect no model end at the next line.
    ASSERT_EQ(found.has_value(), c.model.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->first, models / "m" / *c.model) << c.name;
    EXPECT_EQ(found->second, c.projector ? std::optional(models / "m" / *c.projector) : std::nullopt) << c.name;
  }
  TempDir models;
  // A folder that does not exist gives the same empty result as an empty one, not an exception.
  EXPECT_FALSE(models::find_model_files(models.path(), "missing"));
}

TEST(ApplyModelAssignments, WithoutDatabaseDoesNothing) {
  TempDir home;
  auto state = make_engine_state(home.path(), llama_server_binary(), test_engine_settings());
  LogCapture log;
  // A closed database is not an error for the caller; the run reports success and leaves the
  // engine and the embeddings service unset.
  EXPECT_TRUE(state->apply_model_assignments());
  std::string text = log.finish();
  // A log line has its target followed by a colon, so finding no such text means that the run
  // logged nothing under this target. The text is printed on failure.
  EXPECT_EQ(text.find(std::string(kState) + ":"), std::string::npos) << text;
  EXPECT_FALSE(state->ai_engine->read()->running);
  EXPECT_FALSE(*state->embeddings_service->read());
}

// Nothing assigned: the start-time model runs the main engine, which also
// serves the embeddings probe.
TEST(ApplyModelAssignments, DefaultModelWhenNothingIsAssigned) {
  // Declared before the state so that it is destroyed after it; the folder with the model and the
  // database outlives everything that uses it.
  TempDir home;
  place_default_model(home.path(), test_model("tiny-random.gguf"));
  EngineSettings settings = test_engine_settings();
  auto state = make_engine_state(home.path(), llama_server_binary(), settings);
  open_database(*state);

  LogCapture log;
  ASSERT_TRUE(state->apply_model_assignments());
  std::string text = log.finish();
  const std::string port = std::to_string(settings.main_port);
  // Order matters here: the main engine has to be up before the embeddings port is chosen and
  // probed, since that same engine answers the probe.
  EXPECT_TRUE(appear_in_order(
      text, {info("No processing model assigned - attempting to start with default model"),
             info("AI engine started successfully (vision: disabled)"),
             info("No dedicated embeddings model assigned, using main LLM for embeddings on port " + port),
             info("Initializing embeddings service on port " + port + " (expected_dim: auto)"),
             info("Embeddings service initialized successfully on port " + port + " after 1 attempt(s)")}));
  EXPECT_TRUE(state->ai_engine->read()->running);
  EXPECT_EQ(state->ai_engine->read()->model_path, state->paths.model_path);
  EXPECT_EQ(*state->embeddings_port->read(), settings.main_port);
  // With nothing assigned, the port is set but no model record is stored, and the expected
  // dimension is logged as "auto".
  EXPECT_FALSE(*state->embeddings_model->read());
  auto service = state->embeddings_service->read();
  ASSERT_TRUE(*service);
  EXPECT_EQ((*service)->base_url(), "http://127.0.0.1:" + port);
  // The real llama-server was started by this test, so it is stopped here before the folder with
  // its model goes away.
  state->stop_ai_engine();
}

// An assigned processing model and a dedicated embeddings model each get an
// engine; a dedicated engine that cannot start falls back to the main one; a
// cleared processing assignment leaves the running engine alone.
TEST(ApplyModelAssignments, ProcessingAndDedicatedEmbeddingsEngines) {
  TempDir home;
  place_default_model(home.path(), test_model("tiny-random.gguf"));
  place_model(home.path(), "tiny-proc", test_model("tiny-scripted.gguf"));
  // The file name is given here; without one the model lands in "model.gguf", as the two paths
  // below show.
  place_model(home.path(), "nomic-embed-text-v1.5", test_model("tiny-random.gguf"), "nomic.gguf");
  EngineSettings settings = test_engine_settings();
  auto state = make_engine_state(home.path(), llama_server_binary(), settings);
  open_database(*state);
  insert_model_row(*state, "tiny-proc");
  insert_model_row(*state, "nomic-embed-text-v1.5");
  // Both roles are assigned before the first run, because a run reads the stored assignments
  // rather than taking them as arguments.
  assign_model(*state, "processing", "tiny-proc");
  assign_model(*state, "embeddings", "nomic-embed-text-v1.5");
  const fs::path proc_file = models_dir_of(home.path()) / "tiny-proc" / "model.gguf";
  const fs::path nomic_file = models_dir_of(home.path()) / "nomic-embed-text-v1.5" / "nomic.gguf";
  const std::string main_port = std::to_string(settings.main_port);
  const std::string embed_port = std::to_string(settings.dedicated_embeddings_port);

  {
    // Each run has its own capture in its own block, so lines of one run cannot satisfy the
    // expectations for the next. The block also ends the read guard on the embeddings engine
    // before another run has to replace that record.
    LogCapture log;
    ASSERT_TRUE(state->apply_model_assignments());
    std::string text = log.finish();
    // The sequence is main engine, dedicated engine, then the service on the dedicated port. The
    // dimension 768 is settled before the engine starts and is passed on to the service.
    EXPECT_TRUE(appear_in_order(
        text, {info("Applying processing model assignment: tiny-proc -> " + proc_file.string()),
               info("AI engine started successfully with tiny-proc (vision: disabled)"),
               info("Starting dedicated embeddings engine for nomic-embed-text-v1.5 on port " + embed_port +
                    " (dim: 768)"),
               info("Starting dedicated embeddings engine on port " + embed_port + " with model: " +
                    nomic_file.string()),
               info("Dedicated embeddings engine started on port " + embed_port),
               info("Initializing embeddings service on port " + embed_port + " (expected_dim: 768)"),
               info("Embeddings service initialized successfully on port " + embed_port + " after 1 attempt(s)")}));
    EXPECT_EQ(state->ai_engine->read()->model_path, proc_file);
    EXPECT_TRUE(state->ai_engine->read()->running);
    auto embed = state->embeddings_engine->read();
    ASSERT_TRUE(*embed);
    EXPECT_TRUE((*embed)->running);
    EXPECT_EQ((*embed)->port, settings.dedicated_embeddings_port);
    EXPECT_FALSE((*embed)->mmproj_path);
  }
  EXPECT_EQ(*state->embeddings_port->read(), settings.dedicated_embeddings_port);
  {
    // The extra block gives up this read guard before the next run.
    auto model = state->embeddings_model->read();
    ASSERT_TRUE(*model);
    EXPECT_EQ((*model)->model_id, "nomic-embed-text-v1.5");
    EXPECT_EQ((*model)->model_path, nomic_file);
    EXPECT_EQ((*model)->dimension, 768u);
  }
  EXPECT_EQ((*state->embeddings_service->read())->base_url(), "http://127.0.0.1:" + embed_port);
  // The number is copied now because the next run drops this record, and the test must still be
  // able to ask whether that process has ended.
  pid_t embed_pid = (*state->embeddings_engine->read())->process->pid();

  // The dedicated model's file is no model: its engine exits at start.
  fs::remove(nomic_file);
  // With the old entry removed first, the write creates a new file and cannot go through to
  // whatever place_model put there.
  write_file(nomic_file, "not a model");
  pid_t first_main = main_pid(*state);
  {
    LogCapture log;
    ASSERT_TRUE(state->apply_model_assignments());
    std::string text = log.finish();
    // The old dedicated engine is stopped before the new one is tried, so a failed start leaves no
    // dedicated engine at all. The run still succeeds: the failure is a warning, and the service
    // is set up on the main port.
    EXPECT_TRUE(appear_in_order(
        text, {info("Shutting down dedicated embeddings engine to free RAM"),
               warn("Failed to start dedicated embeddings engine: AI engine error: llama-server exited during start-up "
                    "(exit status 1); the model file may be unusable. Falling back to main engine."),
               info("Initializing embeddings service on port " + main_port + " (expected_dim: 768)"),
               info("Embeddings service initialized successfully on port " + main_port + " after 1 attempt(s)")}));
  }
  EXPECT_TRUE(process_ended(embed_pid));
  // The record is cleared, not just marked as stopped, so a present record goes with a dedicated
  // engine that started.
  EXPECT_FALSE(*state->embeddings_engine->read());
  EXPECT_EQ(*state->embeddings_port->read(), settings.main_port);
  // The dimension belongs to the assigned model and survives the fall-back, although another model
  // now answers on the main port.
  EXPECT_EQ((*state->embeddings_model->read())->dimension, 768u);
  EXPECT_EQ((*state->embeddings_service->read())->base_url(), "http://127.0.0.1:" + main_port);
  // Every run restarts the assigned processing engine.
  EXPECT_TRUE(process_ended(first_main));
  EXPECT_TRUE(state->ai_engine->read()->running);

  // Without a processing assignment the record in place is started: it runs already.
  assign_model(*state, "processing", std::nullopt);
  // Taken after the second run, as that run replaced the main process.
  pid_t running = main_pid(*state);
  {
    LogCapture log;
    ASSERT_TRUE(state->apply_model_assignments());
    std::string text = log.finish();
    // The success line also appears when nothing was started, because an engine that already runs
    // counts as a successful start. The process number below is what proves that it was left
    // alone.
    EXPECT_TRUE(appear_in_order(text, {info("No processing model assigned - attempting to start with default model"),
                                       log_line("INFO", "quillmere_desktop_lib::services::ai_engine",
                                                "AI engine already running"),
                                       info("AI engine started successfully (vision: disabled)")}));
  }
  EXPECT_EQ(main_pid(*state), running);
  // Despite the "default model" wording in the log, the record keeps the path of the model
  // assigned earlier.
  EXPECT_EQ(state->ai_engine->read()->model_path, proc_file);
  state->stop_embeddings_engine();
  state->stop_ai_engine();
}

// Which engine serves an embeddings model, the dimension it is expected to
// have, and what a model without files changes. No server runs here.
TEST(ApplyModelAssignments, EmbeddingsModelClassification) {
  struct Case {
    std::string embeddings;
    std::optional<std::string> processing;
    // Whether a separate engine is tried first. In this test it cannot start, so the log is what
    // shows the choice.
    bool dedicated;
    size_t dim;
  };
  // Only the nomic model has its own dimension, 768; the others get 4096. An id with "embed" in it
  // is not enough for a dedicated engine, as "llava-embed-test" shows, and a model assigned to
  // both roles, such as "my-embed", stays on the main engine.
  const std::vector<Case> cases = {
      {"nomic-embed-text-v1.5", "qwen2.5-vl-7b", true, 768},
      {"bge-small", std::nullopt, true, 4096},
      {"qwen2.5-vl-7b", "qwen2.5-vl-7b", false, 4096},
      {"llava-embed-test", std::nullopt, false, 4096},
      {"mistral-7b-instruct", std::nullopt, false, 4096},
      {"my-embed", "my-embed", false, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.embeddings);
    TempDir home;
    place_model(home.path(), c.embeddings, test_model("tiny-random.gguf"));
    EngineSettings settings = test_engine_settings();
    // No engine can come up in this test, so repeated attempts and pauses would add nothing.
    settings.embeddings_probe_attempts = 1;
    settings.embeddings_probe_interval = std::chrono::milliseconds(0);
    // The binary path names a file that does not exist. Each start fails at once with a fixed
    // message, which lets the test follow the choice of engine without running one.
    auto state = make_engine_state(home.path(), home / "no-server", settings);
    open_database(*state);
    insert_model_row(*state, c.embeddings);
    // When both roles name the same model its row was inserted just above, so it is not inserted
    // twice.
    if (c.processing && *c.processing != c.embeddings) insert_model_row(*state, *c.processing);
    assign_model(*state, "embeddings", c.embeddings);
    if (c.processing) assign_model(*state, "processing", c.processing);

    LogCapture log;
    // The run returns success although no engine starts; such failures are only logged.
    ASSERT_TRUE(state->apply_model_assignments());
    std::string text = log.finish();
    const std::string dim = std::to_string(c.dim);
    if (c.dedicated) {
      EXPECT_TRUE(appear_in_order(
          text, {info("Starting dedicated embeddings engine for " + c.embeddings + " on port " +
                      std::to_string(settings.dedicated_embeddings_port) + " (dim: " + dim + ")"),
                 warn("Failed to start dedicated embeddings engine: AI engine error: llama-server binary not found "
                      "at " +
                      (home / "no-server").string() + ". Falling back to main engine.")}));
    } else {
      EXPECT_TRUE(appear_in_order(text, {info("Using main engine for embeddings: " + c.embeddings + " (dim: " + dim +
                                              ")")}));
      // appear_in_order shows only that lines are present, so the absence of a dedicated start
      // needs its own search.
      EXPECT_EQ(text.find("Starting dedicated embeddings engine"), std::string::npos) << text;
    }
    // The model record is stored from the classification alone, with or without a running engine.
    auto model = state->embeddings_model->read();
    ASSERT_TRUE(*model);
    EXPECT_EQ((*model)->model_id, c.embeddings);
    EXPECT_EQ((*model)->dimension, c.dim);
    // Both branches end here: a main-engine model uses this port from the beginning, and a
    // dedicated one comes back to it after the failed start.
    EXPECT_EQ(*state->embeddings_port->read(), settings.main_port);
    // No engine of ours runs: nothing is probed.
    EXPECT_TRUE(appear_in_order(text, {warn("Failed to initialize embeddings service: Internal error: Embeddings "
                                            "service not ready on port " +
                                            std::to_string(settings.main_port) + ": no engine is running")}));
  }
}

// Assigned models whose folders hold no model file.
TEST(ApplyModelAssignments, AssignedModelsWithoutFiles) {
  TempDir home;
  EngineSettings settings = test_engine_settings();
  settings.embeddings_probe_attempts = 1;
  settings.embeddings_probe_interval = std::chrono::milliseconds(0);
  auto state = make_engine_state(home.path(), home / "no-server", settings);
  open_database(*state);
  // The models are known to the database but no files are placed, so the lookup fails at the
  // folder scan and not at the row.
  for (const char* id : {"ghost", "nomic-embed-ghost", "mistral-ghost"}) insert_model_row(*state, id);
  assign_model(*state, "processing", "ghost");
  // A recognisable record to detect overwriting: its dimension, 12, is neither of the values that
  // classification gives, 768 and 4096.
  const EmbeddingsModelInfo earlier{"earlier", home / "earlier.gguf", 12};

  // One id takes the dedicated path and the other the main-engine path. Both use the same state,
  // so the assignment and the earlier record are set again in each round.
  for (const char* embeddings : {"nomic-embed-ghost", "mistral-ghost"}) {
    SCOPED_TRACE(embeddings);
    assign_model(*state, "embeddings", embeddings);
    *state->embeddings_model->write() = earlier;
    LogCapture log;
    ASSERT_TRUE(state->apply_model_assignments());
    std::string text = log.finish();
    // A missing processing model does not end the run: it goes on to the default model, which then
    // fails on the absent binary, again with only a warning.
    std::vector<std::string> expected = {
        warn("Assigned processing model ghost not found in models directory " + state->paths.models_dir.string()),
        info("Attempting to start AI engine with default model..."),
        warn("llama-server binary not found at " + (home / "no-server").string() +
             ". AI features will be unavailable.")};
    // The line about missing files is expected for the dedicated path alone. For "mistral-ghost"
    // the test checks instead that the main engine was not announced for embeddings.
    if (std::string_view(embeddings).starts_with("nomic"))
      expected.push_back(warn("Embeddings model nomic-embed-ghost not found in models directory"));
    EXPECT_TRUE(appear_in_order(text, expected));
    EXPECT_EQ(text.find("Using main engine for embeddings"), std::string::npos) << text;
    // Neither case touches the embeddings model in use.
    auto model = state->embeddings_model->read();
    ASSERT_TRUE(*model);
    EXPECT_EQ((*model)->model_id, "earlier");
    EXPECT_EQ((*model)->dimension, 12u);
  }
}

TEST(ApplyModelAssignments, PoisonedConnectionIsTheOnlyFailure) {
  TempDir home;
  auto state = make_engine_state(home.path(), home / "no-server", test_engine_settings());
  // The database has to be open first: without one the run would return success before reaching
  // any connection.
  open_database(*state);
  (*state->db->read())->poison();
  auto r = state->apply_model_assignments();
  ASSERT_FALSE(r);
  // The error must reach the caller unchanged, with no prefix added. Missing files, a missing
  // binary or a failed engine end in a warning instead.
  EXPECT_EQ(r.error().display(), db::poisoned_error().display());
}

// A probe that never gets a vector gives up after its attempts and keeps the
// service stored before.
TEST(InitEmbeddingsService, ProbeGivesUp) {
  TempDir home;
  EngineSettings settings = test_engine_settings();
  auto state = make_engine_state(home.path(), home / "no-server", settings);
  // Listens on a port of its own, which is written into the state below so that the probe reaches
  // it instead of an engine.
  ScriptedServer server;  // answers every embeddings request with 503
  server.reply("/v1/embeddings", {503, R"({"error":{"message":"Loading model"}})"});
  *state->embeddings_port->write() = server.port();
  {
    // Only a server of ours is probed: the record claims one on that port.
    auto engine = state->ai_engine->write();
    // Port and flag must both be set, since the probe is made only if a running engine is recorded
    // for the embeddings port. No process stands behind the record.
    engine->port = server.port();
    engine->running = true;
  }
  // Only the stored address matters: it differs from the probed one, so a replaced service would
  // show up at the end.
  auto earlier = EmbeddingsService::create("http://127.0.0.1:1");
  ASSERT_TRUE(earlier);
  *state->embeddings_service->write() = std::move(*earlier);

  LogCapture log;
  // The retry messages are written at debug level, so the filter has to let that level through.
  log::install(log::Filter{{{"", log::Level::Debug}}}, false);
  auto r = state->init_embeddings_service();
  std::string text = log.finish();
  ASSERT_FALSE(r);
  const std::string port = std::to_string(server.port());
  // The time in the message is attempts times interval: 4 x 250 ms = 1000 ms, written as 1s.
  EXPECT_EQ(r.error().display(), "Internal error: Embeddings service not ready on port " + port +
                                     " after 4 attempts (1s). Entity resolution will use exact matching only.");
  std::vector<std::string> lines;
  // The loop includes the fourth attempt: the last failure also logs that it will retry, although
  // no fifth request follows.
  for (int i = 1; i <= 4; ++i) {
    lines.push_back(log_line("DEBUG", kState,
                             "Embeddings health check attempt " + std::to_string(i) + "/4 on port " + port +
                                 " failed, retrying in 250ms..."));
  }
  EXPECT_TRUE(appear_in_order(text, lines));
  // The exact count catches an extra probe, which the ordered search above would miss.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ((*state->embeddings_service->read())->base_url(), "http://127.0.0.1:1");
}

// A second run waits for the first and reads the assignments when its turn
// comes: the later request wins and the runs never interleave.
// With no engine of ours on the embeddings port there is nothing to probe:
// the service stays absent at once, whatever else listens there.
TEST(InitEmbeddingsService, NoEngineRunningFailsAtOnce) {
  TempDir home;
  // No engine is marked as running in this state, which is the one difference that matters from
  // the test before.
  auto state = make_engine_state(home.path(), home / "no-server", test_engine_settings());
  ScriptedServer server;  // somebody else's server, ready to answer
  // The reply is a valid vector, so a probe that was sent would succeed. The failure below
  // therefore comes from the check on the engine, made before any request.
  server.reply("/v1/embeddings", {200, R"({"data":[{"embedding":[0.5,0.5]}]})"});
  *state->embeddings_port->write() = server.port();
  auto r = state->init_embeddings_service();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Internal error: Embeddings service not ready on port " +
                                     std::to_string(server.port()) + ": no engine is running");
  // Proves that the foreign server was not contacted at all, not merely that its answer was thrown
  // away.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(*state->embeddings_service->read());
}

TEST(ApplyModelAssignments, RunsAreSerialised) {
  TempDir home;
  place_model(home.path(), "first", test_model("tiny-scripted.gguf"));
  place_model(home.path(), "second", test_model("tiny-random.gguf"));
  EngineSettings settings = test_engine_settings();
  // Only the order of the runs matters here. A failed probe is logged as a warning and does not
  // make a run fail, so one attempt is enough.
  settings.embeddings_probe_attempts = 1;
  auto state = make_engine_state(home.path(), llama_server_binary(), settings);
  open_database(*state);
  insert_model_row(*state, "first");
  insert_model_row(*state, "second");
  assign_model(*state, "processing", "first");

  LogCapture log;
  // The threads are declared outside the block so that they can be joined after the read guard is
  // gone. Joining inside it would deadlock, as the first run waits for that guard.
  std::thread a;
  std::thread b;
  {
    // The first run stops at the main engine's lock while this reader holds it.
    auto hold = state->ai_engine->read();
    a = std::thread([&] { EXPECT_TRUE(state->apply_model_assignments()); });
    // The lock prefers writers: once the first run waits for it (it has read
    // the assignments by then), a new reader on another thread is turned away.
    std::thread([&] {
      while (state->ai_engine->try_read_for(std::chrono::milliseconds(1))) std::this_thread::yield();
    }).join();
    // This must come after the wait above. Were it stored earlier, the first run could read
    // "second" too, and the log could not tell the runs apart.
    assign_model(*state, "processing", "second");
    // Started while the first run is still held up, so the two calls really overlap and something
    // has to make the second one wait.
    b = std::thread([&] { EXPECT_TRUE(state->apply_model_assignments()); });
  }
  a.join();
  b.join();
  std::string text = log.finish();
  const std::string done = "No dedicated embeddings model assigned";
  // Both runs log this line, and find returns the earliest one. It comes after the main engine has
  // been handled, so it marks that the first run is past that step.
  size_t first_done = text.find(done);
  ASSERT_NE(first_done, std::string::npos) << text;
  size_t second_start = text.find("Applying processing model assignment: second");
  ASSERT_NE(second_start, std::string::npos) << text;
  // If the second run had slipped in, its "Applying" line would stand before the first run's
  // closing line.
  EXPECT_LT(first_done, second_start) << text;
  // The later assignment wins: the second run read the database when its turn came and replaced
  // the engine started for "first".
  EXPECT_EQ(state->ai_engine->read()->model_path, models_dir_of(home.path()) / "second" / "model.gguf");
  EXPECT_TRUE(state->ai_engine->read()->running);
  state->stop_ai_engine();
}
