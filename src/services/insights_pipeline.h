#pragma once
// The analysis run of a document with the local model in three passes (a
// structured analysis of the text's beginning, entity extraction over the
// whole text in overlapping chunks, resolution of every entity against the
// library), reporting its progress and storing the row.

#include "db/sqlite.h"
#include "services/ai_engine.h"
#include "services/embeddings_service.h"
#include "services/insights_extraction.h"
#include "services/insights_record.h"
#include "support/error.h"
#include "support/rwlock.h"

#include <cstddef>
#include <optional>
#include <string>

namespace qm {

inline constexpr size_t MIN_INSIGHTS_TEXT_BYTES = 50;
inline constexpr size_t SUMMARY_TEXT_LIMIT = 20'000;
inline constexpr size_t ENTITY_CONTEXT_TEXT_LIMIT = 12'000;
// Most names resolved per document, all chunks together: one reply's worth, so none holds the connection longer.
inline constexpr size_t MAX_NAMES_PER_DOCUMENT = MAX_NAMES_PER_NER_REPLY;

// Why a run made no analysis (its record is then the empty one).
enum class InsightsSkip { TextTooShort, EngineNotRunning };

struct InsightsOutcome {
  DocumentInsights insights;  // as stored, or the empty record when skipped
  std::optional<InsightsSkip> skipped;
};

// Analyses `text` (the document's extracted text as stored) and stores the
// row with the document's entity graph, in one transaction: the row is
// "ready" only with the whole graph. The caller holds the connection mutex for
// the whole run, and the connection is in no transaction when it starts; the
// run takes the engine's read lock through passes 1 and 2 only.
Result<InsightsOutcome> run_insights_pipeline(db::Connection& conn, const std::string& document_id,
                                              const std::string& text, RwLock<AiEngine>& engine,
                                              const EmbeddingsService& embeddings,
                                              InsightsProgressCallback progress = {},
                                              const InsightsTimings& timings = {});

}  // namespace qm
