#include "services/insights_pipeline.h"

#include "services/entity_resolution.h"
#include "services/entity_service.h"
#include "services/entity_vector_store.h"
#include "services/insights_store.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"

#include <thread>

namespace qm {

namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib::services::insights_service";

// What the steps of one run share.
struct InsightsRun {
  db::Connection& conn;
  const std::string& document_id;
  const std::string& text;
  const InsightsProgressCallback& progress;
  const InsightsTimings& timings;

  void report(InsightsStep step, std::string message, float fraction) const {
    if (progress) progress({step, std::move(message), fraction});
  }
  VoidResult status(InsightStatus s) const { return set_insight_status(conn, document_id, s); }
};

// Pass 1: the record from the start of the text, parsed or, when the reply is
// not the record, taken apart by the fallback.
Result<DocumentInsights> summarise(const InsightsRun& run, const AiEngine& ai) {
  const std::string& text = run.text;
  run.report(InsightsStep::Summary, "Generating document summary", 0.0f);
  std::string_view summary_text =
      std::string_view(text).substr(0, utf8::floor_char_boundary(text, SUMMARY_TEXT_LIMIT));
  QM_INFO(kTarget, "Pass 1: Generating insights for document {} ({} chars for summary)", run.document_id,
          summary_text.size());
  const std::string system_prompt(SUMMARY_SYSTEM_PROMPT);
  std::string user_prompt =
      prompt_within_context(ai, system_prompt, SUMMARY_PROMPT, summary_text, run.document_id, "pass 1");
  auto reply = call_model_with_retry(ai, system_prompt, user_prompt, run.timings.retry_delay_step);
  if (!reply) {
    QM_ERROR(kTarget, "AI inference failed for document {}: {}", run.document_id, reply.error().display());
    return std::unexpected(reply.error());
  }
  DocumentInsights record;
  if (auto parsed = parse_insights_response(*reply)) {
    record = std::move(*parsed);
  } else {
    QM_WARN(kTarget, "Failed to parse AI response for document {}: {}. Using fallback extraction.", run.document_id,
            parsed.error().display());
    record = extract_insights_fallback(*reply);
  }
  run.report(InsightsStep::Summary, "Summary complete", 1.0f);
  return record;
}

// Pass 2's names joined to pass 1's, each list's first spelling kept.
void merge_extracted_entities(DocumentInsights& record, const ExtractedEntities& ner) {
  size_t pass1_orgs = record.entities.organizations.size();
  ExtractedEntities merged{merge_entity_lists(record.entities.people, ner.people, true),
                           merge_entity_lists(record.entities.organizations, ner.organizations, true),
                           merge_entity_lists(record.entities.dates, ner.dates, false),
                           merge_entity_lists(record.entities.amounts, ner.amounts, false)};
  QM_INFO(kTarget, "Entity merge complete: Pass1 had {} orgs, NER had {} orgs, merged has {} orgs", pass1_orgs,
          ner.organizations.size(), merged.organizations.size());
  record.entities = std::move(merged);
}

// The names the analysis keeps and resolves, whatever number of chunks gave them.
void bound_document_names(const std::string& document_id, ExtractedEntities& e) {
  if (size_t named = keep_first_names({&e.people, &e.organizations, &e.dates, &e.amounts}, MAX_NAMES_PER_DOCUMENT);
      named > MAX_NAMES_PER_DOCUMENT)
    QM_WARN(kTarget, "Document {} names {} entities; {} beyond the first {} are dropped", document_id, named,
            named - MAX_NAMES_PER_DOCUMENT, MAX_NAMES_PER_DOCUMENT);
}

int64_t milliseconds_since(std::chrono::steady_clock::time_point started) {
  auto elapsed = std::chrono::steady_clock::now() - started;
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// When resolution fails, the names are still linked to the document, each as
// an entity of its own. Gives the message of the last report.
Result<std::string> store_entities_unresolved(const InsightsRun& run, const ExtractedEntities& e) {
  const std::string& document_id = run.document_id;
  auto basic = store_entities_basic(run.conn, time::now_rfc3339(), document_id, e.people, e.organizations, e.dates,
                                    e.amounts);
  if (basic) {
    QM_INFO(kTarget, "Fallback entity storage succeeded for document {}: {} entities stored", document_id, *basic);
    return fmt::format("Entities stored ({} total)", *basic);
  }
  QM_ERROR(kTarget, "Fallback entity storage also failed for document {}: {}", document_id,
           basic.error().display());
  // A transaction the database rolled back took the row with it.
  if (!run.conn.in_transaction()) return std::unexpected(basic.error());
  return std::string("Entity storage skipped");
}

// Pass 3: the names matched to the library's entities or made new ones, inside
// the transaction of the stored row. Gives the message of the last report,
// made once the graph is committed. A failure here leaves the stored record as
// it is; only the loss of the transaction itself ends the run.
Result<std::string> resolve_entities(const InsightsRun& run, const EmbeddingsService& embeddings,
                                     const ExtractedEntities& e) {
  const std::string& document_id = run.document_id;
  const std::string& text = run.text;
  run.report(InsightsStep::EntityResolution, "Resolving entities", 0.0f);
  size_t total = e.people.size() + e.organizations.size() + e.dates.size() + e.amounts.size();
  QM_INFO(kTarget, "Pass 3: Resolving {} entities for document {} (people: {}, orgs: {})", total, document_id,
          debug::list(e.people), debug::list(e.organizations));
  std::string context(std::string_view(text).substr(0, utf8::floor_char_boundary(text, ENTITY_CONTEXT_TEXT_LIMIT)));
  run.report(InsightsStep::EntityResolution, fmt::format("Building entity graph ({} entities)", total), 0.3f);

  auto resolved = resolve_document_entities(run.conn, embeddings, document_id, e.people, e.organizations, e.dates,
                                            e.amounts, context);
  if (resolved) {
    QM_INFO(kTarget, "Entity resolution complete for document {}: {} matched, {} created", document_id,
            resolved->matched, resolved->created);
    return fmt::format("Entity graph complete ({} matched, {} new)", resolved->matched, resolved->created);
  }
  QM_WARN(kTarget, "Entity resolution failed for document {}: {}. Falling back to basic entity storage.", document_id,
          resolved.error().display());
  // The database rolled the transaction back (a full disk, say): the row went
  // with it, and the fallback's writes would each be committed on their own.
  if (!run.conn.in_transaction()) return std::unexpected(resolved.error());
  return store_entities_unresolved(run, e);
}

// The in-memory copy of the entities notes the resolution's writes as they
// are made; a transaction that does not commit (failed, or thrown through)
// takes them back.
struct ForgetUncommittedEntities {
  db::Connection& conn;
  bool committed = false;
  ~ForgetUncommittedEntities() {
    if (!committed) drop_entity_cache(conn);
  }
};

}  // namespace

Result<InsightsOutcome> run_insights_pipeline(db::Connection& conn, const std::string& document_id,
                                              const std::string& text, RwLock<AiEngine>& engine,
                                              const EmbeddingsService& embeddings, InsightsProgressCallback progress,
                                              const InsightsTimings& timings) {
  const auto started = std::chrono::steady_clock::now();
  const InsightsRun run{conn, document_id, text, progress, timings};

  if (utf8::trim(text).size() < MIN_INSIGHTS_TEXT_BYTES) {
    QM_INFO(kTarget, "Skipping insights for document {} - text too short", document_id);
    QM_TRY(run.status(InsightStatus::Skipped));
    return InsightsOutcome{DocumentInsights{}, InsightsSkip::TextTooShort};
  }
  QM_TRY(run.status(InsightStatus::Generating));

  DocumentInsights record;
  {
    // Held once through passes 1 and 2: a second read while a stop waits for
    // the write side would block behind it (the lock prefers writers).
    std::optional<RwLock<AiEngine>::ReadGuard> guard;
    guard.emplace(engine.read());
    const AiEngine& ai = **guard;
    if (!ai.running) {
      QM_WARN(kTarget, "AI engine not running, marking insights as skipped");
      guard.reset();
      QM_TRY(run.status(InsightStatus::Skipped));
      return InsightsOutcome{DocumentInsights{}, InsightsSkip::EngineNotRunning};
    }

    auto summary = summarise(run, ai);
    if (!summary) {
      guard.reset();
      bool loading = is_model_loading_error(summary.error());
      QM_TRY(run.status(loading ? InsightStatus::Pending : InsightStatus::Failed));
      return std::unexpected(summary.error());
    }
    record = std::move(*summary);
    std::this_thread::sleep_for(timings.pause_after_summary);

    ExtractedEntities ner = extract_entities_chunked(ai, document_id, text, progress, timings);
    merge_extracted_entities(record, ner);
    bound_document_names(document_id, record.entities);
  }

  int64_t generation_time_ms = milliseconds_since(started);
  // The row says "ready" only together with the document's whole graph. A run
  // that ends before the commit (the process killed, say) leaves the state
  // "generating" written above, which the next start settles as interrupted.
  std::string graph_report;
  ForgetUncommittedEntities entities{conn};
  auto stored = db::with_transaction(conn, [&]() -> VoidResult {
    QM_TRY(store_insights_row(conn, document_id, record, generation_time_ms));
    QM_TRY_ASSIGN(graph_report, resolve_entities(run, embeddings, record.entities));
    return {};
  });
  if (!stored) {
    // Nothing runs any more: the row must not stay "generating".
    (void)run.status(InsightStatus::Failed);
    return std::unexpected(stored.error());
  }
  entities.committed = true;
  run.report(InsightsStep::EntityResolution, std::move(graph_report), 1.0f);

  QM_INFO(kTarget, "Generated insights for document {} in {}ms", document_id, generation_time_ms);
  return InsightsOutcome{std::move(record), std::nullopt};
}

}  // namespace qm
