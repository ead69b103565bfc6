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
  auto client =
      HttpClient::create(std::chrono::duration_cast<std::chrono::milliseconds>(kEmbeddingsRequestTimeout));
  QM_TRY(client);
  return EmbeddingsService(std::move(base_url), std::move(*client));
}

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

Result<std::vector<float>> EmbeddingsService::embed(const std::string& text) const {
  std::optional<EngineActivity::Request> in_use;
  if (activity_) in_use.emplace(*activity_);
  auto resp = client_.post_json(base_url_ + "/v1/embeddings", embedding_body(text));
  if (!resp) return std::unexpected(AppError::internal("Embedding request failed: " + resp.error().message));
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(AppError::internal(
        fmt::format("Embedding API returned {}: {}", http_status_text(resp->status), utf8::sanitize(resp->body))));
  }
  auto reply = engine_replies::read_embedding(resp->body);
  if (!reply) return std::unexpected(AppError::internal("Failed to parse embedding response: " + reply.error()));
  if (!reply->has_vector) return std::unexpected(AppError::internal("No embedding returned"));
  track_dimension(reply->vector.size());
  return std::move(reply->vector);
}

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
  if (expected != 0 && d != expected)
    QM_WARN(kTarget, "Embedding dimension {} does not match expected {} - similarity comparisons may be invalid", d,
            expected);
}

}  // namespace qm
