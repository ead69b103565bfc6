#pragma once
// What the analysis asks the local model and makes of its replies: the
// prompts, one chat completion retried while the model loads, the pass-1
// reply parsed or, when it is not the record, taken apart by the fallback,
// and pass 2's entity extraction over the whole text in overlapping chunks.

#include "services/ai_engine.h"
#include "services/insights_record.h"
#include "support/error.h"
#include "support/json.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

extern const std::string_view SUMMARY_PROMPT;
inline constexpr std::string_view SUMMARY_SYSTEM_PROMPT =
    "You are a document analysis expert. Always respond with valid JSON only, no additional text.";
inline constexpr float PARSED_INSIGHTS_CONFIDENCE = 0.85f;
inline constexpr float FALLBACK_INSIGHTS_CONFIDENCE = 0.5f;
inline constexpr int MODEL_LOADING_MAX_ATTEMPTS = 5;

inline constexpr size_t CHUNK_SIZE = 12'000;
inline constexpr size_t CHUNK_OVERLAP = 1'000;
inline constexpr size_t CHUNK_BOUNDARY_WINDOW = 200;
// Most names taken from one extraction reply: a reply holds at most 1,024
// tokens and every name costs at least one, so only a reply that is not the
// model's own answer names more, and each name costs the resolution an
// embedding request and a search while the connection is held.
inline constexpr size_t MAX_NAMES_PER_NER_REPLY = 1'024;
extern const std::string_view NER_PROMPT;
inline constexpr std::string_view NER_SYSTEM_PROMPT =
    "You are a Named Entity Recognition expert. Extract ALL entities from the text. Be thorough and exhaustive. "
    "Always respond with valid JSON only.";

// ---- A run's steps, reports and pauses ---------------------------------------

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

// ---- Model calls and replies ---------------------------------------------------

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

// The user prompt of one analysis request: `prompt` filled with `text`, or,
// when the engine counts more tokens for the request than its context holds
// beside a whole reply (CHAT_REPLY_TOKENS), with a start of `text` cut at a
// character boundary to fit. An engine that cannot count gets the whole
// text. `part` names the request in the log line of a cut ("pass 1", "chunk 2").
std::string prompt_within_context(const AiEngine& engine, const std::string& system_prompt, std::string_view prompt,
                                  std::string_view text, std::string_view document_id, std::string_view part);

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

// Keeps the first `most` names of the lists taken in order (people,
// organizations, dates, amounts); returns how many they held before.
size_t keep_first_names(std::initializer_list<std::vector<std::string>*> lists, size_t most);

}  // namespace qm
