// The analysis that follows an import: the insights pipeline for each queued
// document, its reports forwarded as progress events.

#include "app/background_processing.h"

#include "app/state.h"
#include "platform/runtime.h"
#include "services/insights_store.h"
#include "support/log.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <string_view>

namespace qm {
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::documents";

// Each step's slice of the pipeline's share of the scale.
constexpr float kStepStart[] = {0.0f, 0.2f, 0.7f};
constexpr float kStepEnd[] = {0.2f, 0.7f, 1.0f};

// Why a document got no analysis, or the analysis that was stored.
struct Outcome {
  bool analysed = false;
  std::string skipped_because;
};

// What an analysis that threw reports: logged here, the failure for its events.
AppError stopped_by_exception(const std::string& document_id, std::string_view what) {
  QM_ERROR(kTarget, "Analysis of document {} stopped by an exception: {}", document_id, what);
  return AppError::internal(fmt::format("Analysis stopped unexpectedly: {}", what));
}

Outcome analyse(const App& app, const QueuedDocument& doc, db::Database& database, const AppState& state) {
  auto embeddings = state.embeddings_service->read();
  if (!*embeddings) {
    QM_WARN(kTarget, "Embeddings service not available for entity resolution");
    return {false, AppError::internal("Embeddings service not initialized").display()};
  }

  // A document whose text cannot be read gets no analysis; its state says so,
  // so the details never wait on one that will not come.
  auto mark_skipped = [&](std::string reason) {
    if (auto conn = database.lock()) (void)set_insight_status(**conn, doc.document_id, InsightStatus::Skipped);
    return Outcome{false, std::move(reason)};
  };
  auto text = [&]() -> Result<std::string> {
    QM_TRY_ASSIGN(auto conn, database.lock());
    return conn->query_row("SELECT extracted_text FROM documents WHERE id = ?", {doc.document_id},
                           [](db::Statement& st) { return st.text(0); });
  }();
  if (!text) {
    QM_INFO(kTarget, "No text found for document {}", doc.document_id);
    return mark_skipped(fmt::format("No text found for document {}", doc.document_id));
  }
  if (text->empty()) {
    QM_INFO(kTarget, "No text for insights generation for document {}", doc.document_id);
    return mark_skipped(fmt::format("No text for insights generation for document {}", doc.document_id));
  }

  auto conn = database.lock();
  if (!conn) return {false, conn.error().display()};
  InsightsProgressCallback progress = [app, id = doc.document_id, filename = doc.filename,
                                       fault = state.config.test_throw_in_analysis](InsightsProgress report) {
    if (fault) throw std::runtime_error("test fault inside the analysis");
    float overall = overall_progress(report.step, report.fraction);
    QM_INFO(kTarget, "Insights progress: stage={}, progress={:.2f}, overall={:.2f}, message={}",
            insights_step_name(report.step), report.fraction, overall, report.message);
    app.emit("document:processing-progress", processing_progress_payload(id, overall, report.message, filename));
  };
  // The connection stays held for the whole run: the pipeline writes through it.
  // Whatever the run throws is caught while the connection is still held, so
  // that the analysis is recorded as failed through it. Unwinding through the
  // guard instead would poison the connection for every later command, and
  // the analysis would stay "generating" until the next start.
  auto run = [&]() -> Result<InsightsOutcome> {
    auto died = [&](std::string_view what) -> Result<InsightsOutcome> {
      AppError e = stopped_by_exception(doc.document_id, what);
      (void)set_insight_status(**conn, doc.document_id, InsightStatus::Failed);
      return std::unexpected(std::move(e));
    };
    try {
      return run_insights_pipeline(**conn, doc.document_id, *text, *state.ai_engine, **embeddings,
                                   std::move(progress));
    } catch (const std::exception& e) {
      return died(e.what());
    } catch (...) {
      return died("unknown exception");
    }
  }();
  if (!run) return {false, run.error().display()};
  if (run->skipped) {
    switch (*run->skipped) {
      case InsightsSkip::TextTooShort:
        return {false, fmt::format("Skipping insights for document {} - text too short", doc.document_id)};
      case InsightsSkip::EngineNotRunning:
        return {false, "AI engine not running, marking insights as skipped"};
    }
  }
  return {true, {}};
}

}  // namespace

json processing_progress_payload(const std::string& document_id, float progress, std::string_view stage,
                                 const std::optional<std::string>& filename) {
  json p = json::object();
  p["document_id"] = document_id;
  p["progress"] = json_float(progress);
  p["stage"] = stage;
  if (filename) p["filename"] = *filename;
  return p;
}

json insights_event_payload(const std::string& document_id, std::string_view status,
                            const std::optional<std::string>& error) {
  json p = json::object();
  p["document_id"] = document_id;
  p["status"] = status;
  if (error) p["error"] = *error;
  return p;
}

float overall_progress(InsightsStep step, float fraction) {
  const auto i = static_cast<size_t>(step);
  float d = kStepEnd[i] - kStepStart[i];
  d = d * fraction;
  float p = kStepStart[i] + d;
  p = p * 40.0f;
  p = p + 50.0f;
  return p;
}

void background_processing_task(const App& app, const std::vector<QueuedDocument>& documents,
                                const AppState& state) {
  for (const auto& doc : documents) {
    QM_INFO(kTarget, "Generating AI insights for document {}", doc.document_id);
    app.emit("document:processing-progress",
             processing_progress_payload(doc.document_id, 55, "Generating AI insights", doc.filename));
    app.emit("document:insights-started", insights_event_payload(doc.document_id, "generating", std::nullopt));

    Outcome outcome;
    try {
      auto database = state.db->read();
      // Every announced document is also finished, so the interface's queue
      // never keeps an entry for one that was never analysed.
      if (!*database) outcome = {false, kDatabaseNotInitialized};
      else outcome = analyse(app, doc, **database, state);
    } catch (const std::exception& e) {
      outcome = {false, stopped_by_exception(doc.document_id, e.what()).display()};
    } catch (...) {
      outcome = {false, stopped_by_exception(doc.document_id, "unknown exception").display()};
    }

    if (outcome.analysed) {
      QM_INFO(kTarget, "AI insights generated for document {}", doc.document_id);
      app.emit("document:insights-completed", insights_event_payload(doc.document_id, "ready", std::nullopt));
    } else {
      QM_WARN(kTarget, "AI insights failed for document {}: {}", doc.document_id, outcome.skipped_because);
      app.emit("document:insights-skipped",
               insights_event_payload(doc.document_id, "skipped", outcome.skipped_because));
    }
    app.emit("document:processing-progress", processing_progress_payload(doc.document_id, 100, "Complete", doc.filename));
    json done = json::object();
    done["document_id"] = doc.document_id;
    app.emit("document:processing-completed", done);
  }
}

void start_background_processing(const App& app, std::vector<QueuedDocument> documents, const AppState& state) {
  auto spawned = runtime::spawn("insights", [app, documents = std::move(documents), &state]() {
    // As a command task's: whatever escapes is logged, and the process stays up.
    try {
      background_processing_task(app, documents, state);
    } catch (const std::exception& e) {
      QM_ERROR(kTarget, "Background processing failed: {}", e.what());
    } catch (...) {
      QM_ERROR(kTarget, "Background processing failed");
    }
  });
  if (!spawned) QM_ERROR(kTarget, "Background processing could not be started: {}", spawned.error());
}

}  // namespace qm
