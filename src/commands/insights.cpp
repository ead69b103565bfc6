/*
 * Reads, generates and skips the stored insights of one document. Reading and skipping use a
 * connection directly and answer failures with error objects. Generating checks the engine,
 * fetches the text, then runs the pipeline under the embeddings and connection locks; once the
 * database is open, its failures become ok envelopes whose data carries success false and a
 * message. A caller of the generate command therefore has to look inside the data, not just at the
 * envelope.
 */
#include "commands/insights.h"

#include "dispatch/wrapper.h"
#include "services/insights_pipeline.h"
#include "services/insights_store.h"

namespace qm::commands {
namespace {

constexpr const char* kEngineNotRunning = "AI engine is not running. Please wait for it to start.";
constexpr const char* kNoText = "No text available for analysis";
constexpr const char* kNoEmbeddings = "Embeddings service not initialized. Entity resolution unavailable.";
constexpr const char* kTextTooShort = "Text too short for analysis";

// Success is derived from the presence of insights, so the flag and the record cannot disagree.
// All three keys are set in both cases, with null for the absent one.
json generate_data(const std::optional<DocumentInsights>& insights, const std::optional<std::string>& error) {
  json data = json::object();
  data["success"] = insights.has_value();
  data["insights"] = insights ? to_json(*insights) : json(nullptr);
  data["error"] = nullable(error);
  return ApiResponse::ok(std::move(data)).to_json();
}

json refuse(std::string message) { return generate_data(std::nullopt, std::move(message)); }

// The stored text, or none when there is none to read for any reason.
std::optional<std::string> stored_text(db::Database& db, const std::string& id) {
  // The guard is released on return. generate_document_insights locks the same connection again
  // afterwards, so this lock must not outlive the read.
  auto conn = db.lock();
  if (!conn) return std::nullopt;
  auto text = (*conn)->query_row("SELECT extracted_text FROM documents WHERE id = ?", {id},
                                 [](db::Statement& st) { return st.text(0); });
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

CommandResult get_document_insights(std::string id, const AppState& state) {
  return with_connection(state, ErrorCode::DatabaseError, [&](db::Connection& conn) -> CommandResult {
    // The result has two layers: an error means the read failed, while an empty optional means
    // nothing is stored for this id.
    auto stored = get_stored_insights(conn, id);
    if (!stored) return command_failure(stored.error());
    json data = json::object();
    // With nothing stored, the reply still has the same four keys, with status pending and null
    // for the rest, so a reader needs no separate shape for a new document.
    if (!*stored) {
      data["insights"] = nullptr;
      data["status"] = std::string(insight_status_text(InsightStatus::Pending));
      data["model_version"] = nullptr;
      data["generation_time_ms"] = nullptr;
    } else {
      const StoredInsights& row = **stored;
      // This writes into data and can fail; a failure replaces the whole reply, so no partly
      // filled record goes out.
      if (auto w = serialize_insights_field(data, row.insights); !w)
        return command_failure(w.error());
      data["status"] = std::string(insight_status_text(row.status));
      data["model_version"] = nullable(row.model_version);
      data["generation_time_ms"] = nullable(row.generation_time_ms);
    }
    return ApiResponse::ok(std::move(data)).to_json();
  });
}

CommandResult skip_document_insights(std::string id, const AppState& state) {
  return with_connection(state, ErrorCode::DatabaseError, [&](db::Connection& conn) -> CommandResult {
    // Only the status is set here, and the reply is a bare true.
    if (auto r = set_insight_status(conn, id, InsightStatus::Skipped); !r)
      return command_failure(r.error());
    return ApiResponse::ok(json(true)).to_json();
  });
}

// Lock order: the engine's flag alone first; then db -> embeddings_service ->
// connection mutex for the whole run, inside which the run takes the engine's
// read side itself.
CommandResult generate_document_insights(std::string id, const AppState& state) {
  // The read guard is a temporary that ends with this condition, so the engine lock is free before
  // the database lock is taken. The engine may stop between this check and the run, which is why
  // EngineNotRunning is handled again after the pipeline.
  if (!state.ai_engine->read()->running) return refuse(kEngineNotRunning);

  return with_database(state, ErrorCode::DatabaseError, [&](db::Database& db) -> CommandResult {
    std::optional<std::string> text = stored_text(db, id);
    // A failed read and an empty text get the same refusal, because stored_text folds its errors
    // into an empty optional.
    if (!text || text->empty()) return refuse(kNoText);

    std::shared_ptr<RwLock<AiEngine>> engine = state.ai_engine;
    // Keep this guard in a named variable: the pipeline receives a reference to the service inside
    // it, which has to stay locked until the run ends.
    auto embeddings = state.embeddings_service->read();
    if (!*embeddings) return refuse(kNoEmbeddings);

    auto conn = db.lock();
    if (!conn) return refuse(conn.error().display());

    auto outcome = run_insights_pipeline(**conn, id, *text, *engine, **embeddings);
    if (!outcome) return refuse(outcome.error().display());
    // A skipped document got no analysis: the run recorded skipped and kept
    // any earlier one, and the caller hears why instead of an empty record.
    if (outcome->skipped) {
      switch (*outcome->skipped) {
        case InsightsSkip::TextTooShort: return refuse(kTextTooShort);
        case InsightsSkip::EngineNotRunning: return refuse(kEngineNotRunning);
      }
    }
    return generate_data(std::move(outcome->insights), std::nullopt);
  });
}

void register_insights(CommandTable& t) {
  add_command(t, "get_document_insights", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return get_document_insights(std::move(id), *app.state); });
  add_command(t, "generate_document_insights", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return generate_document_insights(std::move(id), *app.state); });
  add_command(t, "skip_document_insights", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return skip_document_insights(std::move(id), *app.state); });
}

}  // namespace qm::commands
