/*
 * Turns a document's text into structured insights with the help of a language model. The text is
 * put into a prompt, shortened when the prompt would leave too little of the context for the
 * reply, and sent again while the model is still loading. A summary reply is read either by a JSON
 * parse or by a looser search for single fields, each setting its own confidence. For entities the
 * text is split into overlapping chunks, asked about one after the other, and the names found are
 * joined without duplicates. The functions share no changing state, but the JSON keys in the
 * prompts and those read from the replies must agree.
 */
#include "services/insights_extraction.h"

#include "support/log.h"
#include "support/utf8.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <thread>
#include <unordered_set>

namespace qm {

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::services::insights_service";
// Must be spelled exactly as in the prompts below; fill_prompt leaves a prompt without it
// unchanged, and the model would never see the document.
constexpr std::string_view kPlaceholder = "{document_text}";
}  // namespace

// The keys shown to the model here are the ones parse_insights_response and
// extract_insights_fallback look up, so a key renamed on one side silently yields defaults or
// empty lists. `extern` gives the constant external linkage, which a namespace-level const lacks
// by default.
extern const std::string_view SUMMARY_PROMPT = R"PROMPT(You are an AI assistant specialized in document analysis. Analyze the following document and provide structured insights.

Document Content:
---
{document_text}
---

Please provide the following in JSON format:
1. A concise executive summary (2-3 sentences)
2. 3-5 key points from the document
3. Any action items or next steps mentioned
4. Extract entities: people names, organization names, important dates, and monetary amounts
5. Classify the document type (e.g., "Contract", "Invoice", "Report", "Proposal", "Memo", "Policy", "Strategic Report", etc.)
6. Determine business context: one of "Contracts & Agreements", "Financial Documents", "Daily Operations", or "Compliance & Legal"
7. Assess priority level: "high" (urgent/important), "medium" (routine business), or "low" (informational)
8. Overall sentiment of the document
9. Main topics/themes (3-5 topics)
10. Any risk factors mentioned (if applicable)
11. Any opportunities identified (if applicable)

Return a valid JSON object with the following structure:
{
  "summary": "Executive summary string",
  "keyPoints": ["key point 1", "key point 2", "key point 3"],
  "actionItems": ["action item 1", "action item 2"],
  "entities": {
    "people": ["Person Name"],
    "organizations": ["Company Name"],
    "dates": ["January 15, 2025"],
    "amounts": ["$1,000.00"]
  },
  "documentType": "Report",
  "businessContext": "Daily Operations",
  "priority": "medium",
  "sentiment": "neutral",
  "topics": ["topic1", "topic2"],
  "riskFactors": ["risk factor 1"],
  "opportunities": ["opportunity 1"]
}

Respond with ONLY the JSON object, no other text.)PROMPT";

// extract_entities_chunked reads the four lists under exactly these keys. It asks this once per
// chunk, so "the following text" is a single chunk and not the whole document.
extern const std::string_view NER_PROMPT = R"PROMPT(Extract ALL named entities from the following text. Be exhaustive - find every single entity mentioned.

Text:
---
{document_text}
---

Instructions:
1. Extract EVERY person name mentioned (full names, partial names, titles with names)
2. Extract EVERY organization name (companies, agencies, institutions, teams, departments)
3. Extract EVERY date and time reference (specific dates, relative dates, time periods)
4. Extract EVERY monetary amount (prices, costs, revenues, budgets, salaries)

Be thorough:
- Include company names even if abbreviated (e.g., "IBM", "AWS", "CBTS")
- Include subsidiaries, partners, vendors, and competitors mentioned
- Include dates in any format (MM/DD/YY, January 1, 2025, Q1 2025, FY2024)
- Include currency amounts in any format ($1M, $1,000,000, 1 million dollars)

Return a JSON object:
{
  "people": ["Person Name 1", "Person Name 2"],
  "organizations": ["Company A", "Company B", "Agency C"],
  "dates": ["January 15, 2025", "Q1 2025", "FY2024"],
  "amounts": ["$1,000,000", "$50M", "2.5 billion"]
}

Respond with ONLY the JSON object, no other text.)PROMPT";

std::string_view insights_step_name(InsightsStep s) {
  switch (s) {
    case InsightsStep::Summary: return "Summary";
    case InsightsStep::NerExtraction: return "NerExtraction";
    case InsightsStep::EntityResolution: return "EntityResolution";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new step is not handled.
  return "Summary";
}

// ---- Model calls and replies -------------------------------------------------

std::string fill_prompt(std::string_view prompt, std::string_view text) {
  std::string out;
  out.reserve(prompt.size() + text.size());
  size_t from = 0;
  // The search resumes after the placeholder in the prompt, never in the inserted text, so a
  // document that itself contains "{document_text}" is put in literally and not expanded again.
  for (size_t at = prompt.find(kPlaceholder); at != std::string_view::npos; at = prompt.find(kPlaceholder, from)) {
    out.append(prompt.substr(from, at - from));
    out.append(text);
    from = at + kPlaceholder.size();
  }
  out.append(prompt.substr(from));
  return out;
}

namespace {

// Counts after the first before a text is sent as last cut, fitting or not.
constexpr int kMaxCutCounts = 6;
// Tokens a cut aims below the limit, so that the first cut mostly lands within it.
constexpr uint64_t kCutMargin = 16;

}  // namespace

// Cuts from the end: pass 1 is about the document's beginning, and the last
// 1,000 bytes of a chunk are read again with the next one. Each cut takes the
// bytes that the tokens still too many cost at the density last seen (the
// whole prompt's at first, then that of the bytes the previous cut removed),
// so a text of even density fits after one cut and one that changes as it
// goes after a few, a little short of the most that would fit.
std::string prompt_within_context(const AiEngine& engine, const std::string& system_prompt, std::string_view prompt,
                                  std::string_view text, std::string_view document_id, std::string_view part) {
  std::string user_prompt = fill_prompt(prompt, text);
  const std::optional<uint64_t> given_tokens = engine.count_chat_prompt_tokens(system_prompt, user_prompt);
  const uint64_t context = engine.context_tokens;
  // The reply's share is capped at the context size because the subtraction is unsigned: a context
  // smaller than that share gives a limit of 0 instead of wrapping to a huge number.
  const uint64_t limit = context - std::min<uint64_t>(context, CHAT_REPLY_TOKENS);
  // Without a token count there is nothing to measure a cut by, so the text goes out whole.
  if (!given_tokens || *given_tokens <= limit) return user_prompt;

  size_t kept = text.size();
  uint64_t tokens = *given_tokens;
  // `tokens` is above the limit here and so at least 1, which keeps the division defined. The
  // prompt's own words are counted in the tokens but not in the bytes, so this first density comes
  // out somewhat low.
  double bytes_per_token = static_cast<double>(text.size()) / static_cast<double>(tokens);
  for (int count = 0; count < kMaxCutCounts && tokens > limit && kept > 0; ++count) {
    // For 8,000 bytes, 2,000 tokens and a limit of 1,500, the density is 4 bytes per token and the
    // cut is (500 + 16) * 4 = 2,064 bytes, leaving 5,936. The loop condition keeps `tokens -
    // limit` from wrapping.
    const auto cut = static_cast<size_t>(std::ceil(static_cast<double>(tokens - limit + kCutMargin) * bytes_per_token));
    // The clamp removes at least one byte, so each round makes progress, and at most what is left.
    // Rounding down to a character boundary can only shorten the text further.
    const size_t shorter = utf8::floor_char_boundary(text, kept - std::clamp<size_t>(cut, 1, kept));
    auto counted = engine.count_chat_prompt_tokens(system_prompt, fill_prompt(prompt, text.substr(0, shorter)));
    // A count that fails midway gives up on cutting and returns the prompt with the full text, not
    // the last shorter one.
    if (!counted) return user_prompt;
    // Skipped when the shorter text did not lower the count, since the unsigned difference would
    // then be zero or wrap; the previous density stays in use.
    if (*counted < tokens) bytes_per_token = static_cast<double>(kept - shorter) / static_cast<double>(tokens - *counted);
    kept = shorter;
    tokens = *counted;
  }
  QM_INFO(kTarget,
          "Text of {} for document {} cut to {} of {} bytes for the model's context: {} prompt tokens instead of {}, "
          "with {} for the reply in {}",
          part, document_id, kept, text.size(), tokens, *given_tokens, CHAT_REPLY_TOKENS, context);
  return fill_prompt(prompt, text.substr(0, kept));
}

// Both phrases must appear in the displayed error, so a 503 for another reason is not retried. The
// test depends on the wording that AppError::display passes on.
bool is_model_loading_error(const AppError& e) {
  std::string text = e.display();
  return text.find("503 Service Unavailable") != std::string::npos && text.find("Loading model") != std::string::npos;
}

Result<std::string> call_model_with_retry(const AiEngine& engine, const std::string& system_prompt,
                                          const std::string& user_prompt, std::chrono::milliseconds retry_delay_step) {
  for (int attempt = 1;; ++attempt) {
    auto reply = engine.chat_completion(system_prompt, user_prompt);
    if (reply) return reply;
    if (!is_model_loading_error(reply.error()) || attempt >= MODEL_LOADING_MAX_ATTEMPTS) return reply;
    // The wait grows with each attempt: a step of 2,000 ms gives 2,000, then 4,000, then 6,000.
    // The calling thread sleeps through it, and after the last permitted attempt the error is
    // returned without waiting.
    auto delay = retry_delay_step * attempt;
    QM_WARN(kTarget, "AI model still loading (attempt {}/{}), retrying in {}ms", attempt, MODEL_LOADING_MAX_ATTEMPTS,
            delay.count());
    std::this_thread::sleep_for(delay);
  }
}

namespace {

// The text from the first "{" to the last "}", when the last comes after the first.
std::optional<std::string_view> braced_span(std::string_view reply) {
  // This drops any prose or code fence around the object: "Result: {\"a\":1} done" gives {"a":1}.
  // Two separate objects in a reply come out as one span, together with the text between them.
  size_t open = reply.find('{');
  size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
  return reply.substr(open, close - open + 1);
}

std::string string_member(const json& obj, std::string_view key, std::string_view fallback) {
  auto it = obj.is_object() ? obj.find(key) : obj.end();
  if (obj.is_object() && it != obj.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

// Only an exact match in any letter case counts; "Mostly positive" becomes "neutral".
std::string normalise_sentiment(std::string_view text) {
  std::string lower = utf8::to_lower(text);
  if (lower == "positive" || lower == "negative" || lower == "neutral") return lower;
  return "neutral";
}

}  // namespace

// Only a reply without a braced span or with invalid JSON is an error. A member that is missing or
// of the wrong type takes its default or an empty list, so an incomplete answer still gives a
// result.
Result<DocumentInsights> parse_insights_response(std::string_view reply) {
  auto span = braced_span(reply);
  if (!span) return std::unexpected(AppError::inference_failed("No JSON object found in response"));
  std::string error;
  auto v = parse_json(*span, &error);
  if (!v) return std::unexpected(AppError::inference_failed(fmt::format("Invalid JSON: {}", error)));

  DocumentInsights r;
  r.summary = string_member(*v, "summary", "");
  r.key_points = json_field_string_list(*v, "keyPoints");
  r.action_items = json_field_string_list(*v, "actionItems");
  // The nested call makes "document_type" the fallback for "documentType", and "Other" the
  // fallback for both.
  r.document_type = string_member(*v, "documentType", string_member(*v, "document_type", "Other"));
  r.business_context = string_member(*v, "businessContext", "Daily Operations");
  auto priority = v->is_object() ? v->find("priority") : v->end();
  r.priority = v->is_object() && priority != v->end() && priority->is_string()
                   ? utf8::to_lower(priority->get<std::string>())
                   : "medium";
  r.topics = json_field_string_list(*v, "topics");
  if (v->is_object()) {
    if (auto e = v->find("entities"); e != v->end()) {
      r.entities.people = json_field_string_list(*e, "people");
      r.entities.organizations = json_field_string_list(*e, "organizations");
      r.entities.dates = json_field_string_list(*e, "dates");
      r.entities.amounts = json_field_string_list(*e, "amounts");
    }
  }
  r.sentiment = normalise_sentiment(string_member(*v, "sentiment", "neutral"));
  r.risk_factors = json_field_string_list(*v, "riskFactors");
  r.opportunities = json_field_string_list(*v, "opportunities");
  r.confidence = PARSED_INSIGHTS_CONFIDENCE;
  return r;
}

// Searches the raw text without parsing it, so a field can be recovered from a reply that is
// broken or cut off elsewhere. The quoted key must be followed by a colon and a quoted value, with
// white space allowed around the colon; a hit that does not fit, such as the key's word used as a
// value, is passed over and the search goes on.
std::optional<std::string> extract_json_string_field(std::string_view text, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\"";
  auto skip_space = [&](size_t p) {
    size_t len = 0;
    while (p < text.size() && utf8::white_space_at(text, p, len)) p += len;
    return p;
  };
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    size_t p = skip_space(at + needle.size());
    if (p >= text.size() || text[p] != ':') continue;
    p = skip_space(p + 1);
    if (p >= text.size() || text[p] != '"') continue;
    size_t value_start = p + 1;
    size_t value_end = text.find('"', value_start);
    // An empty value does not count, nor one that is never closed.
    if (value_end == std::string_view::npos || value_end == value_start) continue;
    return std::string(text.substr(value_start, value_end - value_start));
  }
  return std::nullopt;
}

// Fills only the single text fields; the lists of key points, topics and entities are not
// recovered. It cannot fail: a field that is not found gets the same default as in the JSON parse.
DocumentInsights extract_insights_fallback(std::string_view reply) {
  DocumentInsights r;
  r.summary = extract_json_string_field(reply, "summary").value_or("");
  auto type = extract_json_string_field(reply, "documentType");
  if (!type) type = extract_json_string_field(reply, "document_type");
  r.document_type = type.value_or("Other");
  auto sentiment = extract_json_string_field(reply, "sentiment");
  r.sentiment = sentiment ? normalise_sentiment(*sentiment) : "neutral";
  r.business_context = extract_json_string_field(reply, "businessContext").value_or("Daily Operations");
  r.priority = extract_json_string_field(reply, "priority").value_or("medium");
  r.confidence = FALLBACK_INSIGHTS_CONFIDENCE;
  return r;
}

// ---- Pass 2 ----------------------------------------------------------------

std::vector<TextChunk> split_into_chunks(std::string_view text) {
  const size_t len = text.size();
  // An empty text also gives one chunk, {0, 0}, so the result always has at least one element.
  if (len <= CHUNK_SIZE) return {{0, len}};
  std::vector<TextChunk> chunks;
  size_t start = 0;
  while (true) {
    size_t end = std::min(len, start + CHUNK_SIZE);
    if (start + CHUNK_SIZE < len) {
      // Every cut sits on a character boundary at or below its byte position.
      end = utf8::floor_char_boundary(text, end);
      // Only the last CHUNK_BOUNDARY_WINDOW bytes or so are searched for a better cut, which
      // limits how much shorter than CHUNK_SIZE a chunk can get.
      size_t window = utf8::floor_char_boundary(text, end - CHUNK_BOUNDARY_WINDOW);
      size_t better = 0;
      // Scans backwards, so the last sentence mark in the window wins, and the cut falls right
      // after it. Testing single bytes works because these ASCII marks never occur inside a
      // multi-byte UTF-8 character.
      for (size_t p = end; p > window; --p) {
        char c = text[p - 1];
        if (c == '.' || c == '!' || c == '?') {
          better = p;
          break;
        }
      }
      if (better == 0) {
        size_t clen = 0;
        // White space is the second choice. This scan runs forwards, character by character, as
        // white space can take several bytes; each hit replaces the one before, so the last
        // remains. It counts on `clen` being set for other characters too. With no hit at all, the
        // cut stays at the full size.
        for (size_t p = window; p < end; p += clen)
          if (utf8::white_space_at(text, p, clen)) better = p + clen;
      }
      if (better != 0) end = better;
    }
    chunks.push_back({start, end});
    if (end >= len) break;
    // The next chunk begins before this one's end, so a name split by the cut can be read whole in
    // the second. To move forward at all, CHUNK_SIZE must exceed the boundary window and the
    // overlap together, with a few bytes to spare for rounding.
    start = utf8::floor_char_boundary(text, end - CHUNK_OVERLAP);
  }
  if (chunks.size() > 1)
    QM_INFO(kTarget, "Split {} chars into {} chunks (chunk_size={}, overlap={})", len, chunks.size(), CHUNK_SIZE,
            CHUNK_OVERLAP);
  return chunks;
}

std::vector<std::string> json_string_list(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  // Elements that are not strings are left out, not converted: ["a", 5, null] gives just "a".
  for (const json& e : value)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::string> json_field_string_list(const json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end()) return {};
  return json_string_list(*it);
}

namespace {

std::string name_key(std::string_view name, bool case_insensitive) {
  std::string_view trimmed = utf8::trim(name);
  return case_insensitive ? utf8::to_lower(trimmed) : std::string(trimmed);
}

std::vector<std::string> dedupe(const std::vector<std::string>& names, bool case_insensitive) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string key = name_key(name, case_insensitive);
    // The empty test must come first, as the key is moved into the set. The first spelling is kept
    // as it was given: "Acme" followed by " ACME" leaves "Acme".
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace

std::vector<std::string> dedupe_case_insensitive(const std::vector<std::string>& names) { return dedupe(names, true); }
std::vector<std::string> dedupe_exact(const std::vector<std::string>& names) { return dedupe(names, false); }

// Names of `first` take precedence in both order and spelling. Unlike the dedupe functions, this
// one stores the trimmed name.
std::vector<std::string> merge_entity_lists(const std::vector<std::string>& first,
                                            const std::vector<std::string>& second, bool case_insensitive) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto* list : {&first, &second}) {
    for (const auto& name : *list) {
      std::string key = name_key(name, case_insensitive);
      if (key.empty() || !seen.insert(std::move(key)).second) continue;
      out.emplace_back(utf8::trim(name));
    }
  }
  return out;
}

// Keeps the first `most` names of the lists taken in order (people,
// organizations, dates, amounts); returns how many they held before.
size_t keep_first_names(std::initializer_list<std::vector<std::string>*> lists, size_t most) {
  size_t named = 0;
  for (const auto* list : lists) named += list->size();
  size_t room = most;
  for (auto* list : lists) {
    // Shrinking the list before subtracting keeps `room` from wrapping below zero. With a limit of
    // 5 and lists of 3, 4, 2 and 1 names, 3, 2, 0 and 0 are kept and 10 is returned.
    if (list->size() > room) list->resize(room);
    room -= list->size();
  }
  return named;
}

ExtractedEntities extract_entities_chunked(const AiEngine& engine, const std::string& document_id,
                                           const std::string& text, const InsightsProgressCallback& progress,
                                           const InsightsTimings& timings) {
  std::vector<TextChunk> chunks = split_into_chunks(text);
  const size_t n = chunks.size();
  QM_INFO(kTarget, "Starting multi-chunk NER extraction: {} chunks from {} chars", n, text.size());
  const std::string system_prompt(NER_SYSTEM_PROMPT);
  ExtractedEntities all;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) std::this_thread::sleep_for(timings.pause_between_chunks);
    // Progress is reported before the chunk is worked on, as the share already finished: the third
    // of four chunks reports 0.5. The closing report after the loop brings it to 1.0.
    if (progress)
      progress({InsightsStep::NerExtraction, fmt::format("Extracting entities from chunk {}/{}", i + 1, n),
                static_cast<float>(i) / static_cast<float>(n)});
    std::string_view chunk = std::string_view(text).substr(chunks[i].start, chunks[i].end - chunks[i].start);
    std::string user_prompt =
        prompt_within_context(engine, system_prompt, NER_PROMPT, chunk, document_id, fmt::format("chunk {}", i));
    auto reply = call_model_with_retry(engine, system_prompt, user_prompt, timings.retry_delay_step);
    if (!reply) {
      std::string error = reply.error().display();
      // The three cases differ only in what is logged. Each one skips the chunk and goes on, so
      // the caller gets the names of the chunks that worked and no error for the rest.
      if (error.find("exceeds the available context size") != std::string::npos)
        QM_WARN(kTarget, "NER extraction skipped for chunk {}: input exceeds context window", i);
      else if (is_model_loading_error(reply.error()))
        QM_WARN(kTarget, "NER extraction deferred for chunk {}: model still loading", i);
      else
        QM_WARN(kTarget, "NER extraction failed for chunk {}: {}", i, error);
      continue;
    }
    auto span = braced_span(*reply);
    std::optional<json> v = span ? parse_json(*span) : std::nullopt;
    if (!v) {
      QM_WARN(kTarget, "Failed to parse NER response for chunk {}", i);
      continue;
    }
    auto people = json_field_string_list(*v, "people");
    auto orgs = json_field_string_list(*v, "organizations");
    auto dates = json_field_string_list(*v, "dates");
    auto amounts = json_field_string_list(*v, "amounts");
    // The limit applies to one reply, across all four lists, before anything is joined. As people
    // come first, an overlong reply loses amounts and dates before it loses people.
    if (size_t named = keep_first_names({&people, &orgs, &dates, &amounts}, MAX_NAMES_PER_NER_REPLY);
        named > MAX_NAMES_PER_NER_REPLY)
      QM_WARN(kTarget, "NER response for chunk {} names {} entities; {} beyond the first {} are dropped", i, named,
              named - MAX_NAMES_PER_NER_REPLY, MAX_NAMES_PER_NER_REPLY);
    QM_DEBUG(kTarget, "Chunk {} NER: {} people, {} orgs, {} dates, {} amounts", i, people.size(), orgs.size(),
             dates.size(), amounts.size());
    all.people.insert(all.people.end(), people.begin(), people.end());
    all.organizations.insert(all.organizations.end(), orgs.begin(), orgs.end());
    all.dates.insert(all.dates.end(), dates.begin(), dates.end());
    all.amounts.insert(all.amounts.end(), amounts.begin(), amounts.end());
  }
  if (progress) progress({InsightsStep::NerExtraction, fmt::format("Entity extraction complete ({} chunks)", n), 1.0f});
  // Duplicates are expected here, since neighbouring chunks share text. People and organizations
  // are compared without regard to case, dates and amounts with it, so "$5M" and "$5m" both stay.
  ExtractedEntities out{dedupe_case_insensitive(all.people), dedupe_case_insensitive(all.organizations),
                        dedupe_exact(all.dates), dedupe_exact(all.amounts)};
  QM_INFO(kTarget, "Multi-chunk NER complete: {} people, {} orgs, {} dates, {} amounts (from {} chunks)",
          out.people.size(), out.organizations.size(), out.dates.size(), out.amounts.size(), n);
  return out;
}

}  // namespace qm
