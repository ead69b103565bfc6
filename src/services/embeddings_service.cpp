/*
 * Sends texts to an engine's embeddings endpoint and turns the replies into float vectors. Single
 * and grouped requests both go through post, which also reports whether any reply came;
 * embed_batch uses that to tell a server that refuses a text from one that is silent. Vectors that
 * arrive are then measured against the last seen and the expected dimension, two atomics that
 * const methods update and where 0 means not known yet.
 */
#include "services/embeddings_service.h"

#include "services/engine_replies.h"
#include "support/json.h"
#include "support/log.h"
#include "support/utf8.h"

namespace qm {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::services::embeddings_service";
}

std::expected<EmbeddingsService, std::string> EmbeddingsService::create(std::string base_url) {
  QM_TRY_ASSIGN(auto client,
                HttpClient::create(std::chrono::duration_cast<std::chrono::milliseconds>(kEmbeddingsRequestTimeout)));
  return EmbeddingsService(std::move(base_url), std::move(client));
}

// Callable only on a temporary or moved-from-here service, which it hands on by move; the stored
// dimension travels with it.
EmbeddingsService EmbeddingsService::with_expected_dimension(size_t dimension) && {
  expected_dim_->store(dimension);
  QM_INFO(kTarget, "Embeddings service initialized with expected dimension: {}", dimension);
  return std::move(*this);
}

std::string embedding_body(const std::string& text) {
  json body = json::object();
  body["model"] = "local";
  body["input"] = text;
  return dump_json(body);
}

// A single text still gives an array here, unlike the overload for one string.
std::string embedding_body(std::span<const std::string> texts) {
  json body = json::object();
  body["model"] = "local";
  body["input"] = json::array();
  for (const auto& t : texts) body["input"].push_back(t);
  return dump_json(body);
}

Result<std::string> EmbeddingsService::post(const std::string& body, bool& answered) const {
  std::optional<EngineActivity::Request> in_use;
  // Held until the function returns, so the engine counts as in use for the whole request.
  if (activity_) in_use.emplace(*activity_);
  auto resp = client_.post_json(base_url_ + "/v1/embeddings", body);
  // Set before the status is looked at: a 500 reply counts as answered, a failed connection does
  // not.
  answered = resp.has_value();
  if (!resp) return std::unexpected(AppError::internal("Embedding request failed: " + resp.error().message));
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(AppError::internal(
        fmt::format("Embedding API returned {}: {}", http_status_text(resp->status), utf8::sanitize(resp->body))));
  }
  return std::move(resp->body);
}

// Leaves the dimension checks to the callers, embed and embed_batch, which run them once per
// vector.
Result<std::vector<float>> EmbeddingsService::embed_one(const std::string& text, bool& answered) const {
  QM_TRY_ASSIGN(auto body, post(embedding_body(text), answered));
  auto reply = engine_replies::read_embedding(body);
  if (!reply) return std::unexpected(AppError::internal("Failed to parse embedding response: " + reply.error()));
  if (!reply->has_vector) return std::unexpected(AppError::internal("No embedding returned"));
  return std::move(reply->vector);
}

Result<std::vector<float>> EmbeddingsService::embed(const std::string& text) const {
  bool answered = false;
  auto v = embed_one(text, answered);
  if (v) track_dimension(v->size());
  return v;
}

std::optional<std::vector<std::vector<float>>> EmbeddingsService::embed_together(std::span<const std::string> texts,
                                                                                 bool& answered) const {
  auto body = post(embedding_body(texts), answered);
  if (!body) {
    QM_DEBUG(kTarget, "Embedding request for {} texts failed: {}. Asking one text per request.", texts.size(),
             body.error().display());
    return std::nullopt;
  }
  auto items = engine_replies::read_embeddings(*body);
  std::string why;
  std::vector<std::vector<float>> out(texts.size());
  std::vector<bool> seen(texts.size(), false);
  if (!items) {
    why = items.error();
  } else if (items->size() != texts.size()) {
    why = fmt::format("{} vectors for {} texts", items->size(), texts.size());
  } else {
    for (auto& item : *items) {
      // With the counts equal, in-range indexes without repeats mean that every slot gets filled.
      // For three texts, indexes 2, 0, 1 are put in order, while 0, 2, 2 are rejected at the
      // second 2.
      if (item.index >= texts.size() || seen[item.index]) {
        why = fmt::format("index {} out of place", item.index);
        break;
      }
      seen[item.index] = true;
      out[item.index] = std::move(item.vector);
    }
  }
  if (!why.empty()) {
    QM_DEBUG(kTarget, "Embedding reply for {} texts not usable: {}. Asking one text per request.", texts.size(), why);
    return std::nullopt;
  }
  return out;
}

std::vector<Result<std::vector<float>>> EmbeddingsService::embed_batch(std::span<const std::string> texts,
                                                                       std::optional<AppError>* no_answer) const {
  std::vector<Result<std::vector<float>>> out;
  out.reserve(texts.size());
  std::optional<AppError> own;
  // Without a caller's slot the error is remembered for this call only.
  std::optional<AppError>& unanswered = no_answer ? *no_answer : own;
  // 35 texts make groups of 16, 16 and 3; with 33 the last group holds one text and goes straight
  // to the one-text path.
  for (size_t at = 0; at < texts.size(); at += EMBEDDING_BATCH_SIZE) {
    auto group = texts.subspan(at, std::min(EMBEDDING_BATCH_SIZE, texts.size() - at));
    if (!unanswered && group.size() > 1) {
      bool answered = false;
      if (auto vectors = embed_together(group, answered)) {
        for (auto& v : *vectors) {
          track_dimension(v.size());
          out.emplace_back(std::move(v));
        }
        continue;
      }
    }
    // Reached when the grouped request failed, the group has one text or an earlier request went
    // unanswered. If text 5 of 20 gets no answer, texts 6 to 19 receive a copy of its error
    // without being sent.
    for (const auto& text : group) {
      if (unanswered) {
        out.emplace_back(std::unexpected(*unanswered));
        continue;
      }
      bool answered = false;
      auto v = embed_one(text, answered);
      if (v) track_dimension(v->size());
      else if (!answered) unanswered = v.error();
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Only logs and records, never refuses a vector. Starting from 0 and 0, a first length of 768 also
// becomes the expected one; a following 1024 then warns twice, and another 1024 warns only about
// the expected length.
void EmbeddingsService::track_dimension(size_t d) const {
  // The exchange makes exactly one request see "none received yet".
  size_t previous = last_dim_->exchange(d);
  size_t expected = expected_dim_->load();
  if (previous == 0) {
    QM_INFO(kTarget, "First embedding received with dimension: {}", d);
    if (expected == 0) {
      expected_dim_->store(d);
      return;
    }
  }
  if (previous != 0 && d != previous)
    QM_WARN(kTarget, "Embedding dimension changed unexpectedly: {} -> {} (possible model switch)", previous, d);
  // Also runs for the first vector when an expected dimension was set beforehand.
  if (expected != 0 && d != expected)
    QM_WARN(kTarget, "Embedding dimension {} does not match expected {} - similarity comparisons may be invalid", d,
            expected);
}

}  // namespace qm
