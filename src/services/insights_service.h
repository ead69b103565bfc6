#pragma once
// The analysis of a document: its record and insights row, and the run that
// makes it with the local model in three passes (a structured analysis of the
// text's beginning, entity extraction over the whole text in overlapping
// chunks, resolution of every entity against the library).

#include "db/sqlite.h"
#include "error.h"
#include "services/ai_engine.h"
#include "services/embeddings_service.h"
#include "support/json.h"
#include "support/rwlock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// ---- Records ---------------------------------------------------------------

struct ExtractedEntities {
  std::vector<std::string> people;
  std::vector<std::string> organizations;
  std::vector<std::string> dates;
  std::vector<std::string> amounts;

  bool operator==(const ExtractedEntities&) const = default;
};

struct DocumentInsights {
  std::string summary;
  std::vector<std::string> key_points;
  std::vector<std::string> action_items;
  std::string document_type;
  std::string business_context;
  std::string priority;
  std::vector<std::string> topics;
  ExtractedEntities entities;
  std::string sentiment;
  std::vector<std::string> risk_factors;
  std::vector<std::string> opportunities;
  float confidence = 0.0f;

  bool operator==(const DocumentInsights&) const = default;
};

// The JSON forms: every member, in field order; `confidence` in its shortest
// 32-bit form, null when not finite.
json to_json(const ExtractedEntities& e);
json to_json(const DocumentInsights& r);
// Compact text of the JSON form (what the `entities` column holds).
std::string to_json_text(const DocumentInsights& r);

// Strict readers: one object (or an array of the field values in order) and
// nothing after it. A member given twice, of the wrong type or null, an
// array with too many elements, or no summary fails; unknown keys are skipped.
std::expected<DocumentInsights, std::string> read_document_insights(std::string_view text);
std::expected<ExtractedEntities, std::string> read_extracted_entities(std::string_view text);

enum class InsightStatus { Pending, Generating, Ready, Failed, Skipped };

std::string_view insight_status_text(InsightStatus s);
// Lower-cased, then one of the five texts; anything else is pending.
InsightStatus parse_insight_status(std::string_view text);

struct StoredInsights {
  std::string id;
  std::string document_id;
  std::optional<DocumentInsights> insights;
  InsightStatus status = InsightStatus::Pending;
  std::optional<std::string> model_version;
  std::optional<int64_t> generation_time_ms;
  std::string created_at;
  std::optional<std::string> updated_at;
};

// ---- Store (the caller holds the connection mutex) -------------------------

// Records a state, creating a state-only row when the document has none.
VoidResult set_insight_status(db::Connection& conn, const std::string& document_id, InsightStatus status);

// None when the document has no row. Unreadable JSON only selects fallbacks;
// a column of the wrong storage class is an error.
Result<std::optional<StoredInsights>> get_stored_insights(db::Connection& conn, const std::string& document_id);

// Writes the member "insights" (the record or null) into `object`; fails
// when `object` is not an object.
VoidResult serialize_insights_field(json& object, const std::optional<DocumentInsights>& insights);

// ---- The run ---------------------------------------------------------------

inline constexpr size_t MIN_INSIGHTS_TEXT_BYTES = 50;
inline constexpr size_t SUMMARY_TEXT_LIMIT = 20'000;
inline constexpr size_t ENTITY_CONTEXT_TEXT_LIMIT = 12'000;
extern const std::string_view SUMMARY_PROMPT;
inline constexpr std::string_view SUMMARY_SYSTEM_PROMPT =
    "You are a document analysis expert. Always respond with valid JSON only, no additional text.";
inline constexpr float PARSED_INSIGHTS_CONFIDENCE = 0.85f;
inline constexpr float FALLBACK_INSIGHTS_CONFIDENCE = 0.5f;
inline constexpr std::string_view INSIGHTS_MODEL_VERSION = "qwen2.5-vl-7b-instruct-q4_k_m";
inline constexpr int MODEL_LOADING_MAX_ATTEMPTS = 5;

inline constexpr size_t CHUNK_SIZE = 12'000;
inline constexpr size_t CHUNK_OVERLAP = 1'000;
inline constexpr size_t CHUNK_BOUNDARY_WINDOW = 200;
// Most names taken from one extraction reply: a reply holds at most 1,024
// tokens and every name costs at least one, so only a reply that is not the
// model's own answer names more, and each name costs the resolution an
// embedding request and a search while the connection is held.
inline constexpr size_t MAX_NAMES_PER_NER_REPLY = 1'024;
// Most names resolved per document, all chunks together: one reply's worth, so none holds the connection longer.
inline constexpr size_t MAX_NAMES_PER_DOCUMENT = MAX_NAMES_PER_NER_REPLY;
extern const std::string_view NER_PROMPT;
inline constexpr std::string_view NER_SYSTEM_PROMPT =
    "You are a Named Entity Recognition expert. Extract ALL entities from the text. Be thorough and exhaustive. "
    "Always respond with valid JSON only.";

enum class InsightsStep { Summary, NerExtraction, EntityResolution };
std::string_view insights_step_name(InsightsStep s);

struct InsightsProgress {
  InsightsStep step;
  std::string message;
  float fraction;
};

// May be shared between threads; called on the run's thread. Empty: no reports.
using InsightsProgressCallback = std::function<void(InsightsProgress)>;

// The pauses of a run. The program uses the defaults; tests shorten them.
struct InsightsTimings {
  std::chrono::milliseconds pause_after_summary{500};
  std::chrono::milliseconds pause_between_chunks{200};
  // A model still loading is retried after this times the failed attempt's number.
  std::chrono::milliseconds retry_delay_step{500};
};

// Why a run made no analysis (its record is then the empty one).
enum class InsightsSkip { TextTooShort, EngineNotRunning };

struct InsightsOutcome {
  DocumentInsights insights;  // as stored, or the empty record when skipped
  std::optional<InsightsSkip> skipped;
};

// Analyses `text` (the document's extracted text as stored) and stores the
// row. The caller holds the connection mutex for the whole run; the run takes
// the engine's read lock through passes 1 and 2 only.
Result<InsightsOutcome> run_insights_pipeline(db::Connection& conn, const std::string& document_id,
                                              const std::string& text, RwLock<AiEngine>& engine,
                                              const EmbeddingsService& embeddings,
                                              InsightsProgressCallback progress = {},
                                              const InsightsTimings& timings = {});

// One chat completion, retried while the server is still loading its model.
Result<std::string> call_model_with_retry(const AiEngine& engine, const std::string& system_prompt,
                                          const std::string& user_prompt,
                                          std::chrono::milliseconds retry_delay_step = std::chrono::milliseconds(500));
bool is_model_loading_error(const AppError& e);

Result<DocumentInsights> parse_insights_response(std::string_view reply);
DocumentInsights extract_insights_fallback(std::string_view reply);
// The first quoted value after "key" and a colon, as written (no unescaping).
std::optional<std::string> extract_json_string_field(std::string_view text, std::string_view key);

// `prompt` with "{document_text}" replaced by `text`; the inserted text is not searched.
std::string fill_prompt(std::string_view prompt, std::string_view text);

// ---- Pass 2 ----------------------------------------------------------------

struct TextChunk {
  size_t start;
  size_t end;
};

std::vector<TextChunk> split_into_chunks(std::string_view text);

ExtractedEntities extract_entities_chunked(const AiEngine& engine, const std::string& document_id,
                                           const std::string& text, const InsightsProgressCallback& progress,
                                           const InsightsTimings& timings = {});

std::vector<std::string> json_string_list(const json& value);
std::vector<std::string> json_field_string_list(const json& value, std::string_view key);
std::vector<std::string> dedupe_case_insensitive(const std::vector<std::string>& names);
std::vector<std::string> dedupe_exact(const std::vector<std::string>& names);
std::vector<std::string> merge_entity_lists(const std::vector<std::string>& first,
                                            const std::vector<std::string>& second, bool case_insensitive);

}  // namespace qm
