#pragma once
// Client of an engine's embeddings endpoint, with the vector dimension it
// expects and the one it last saw.

#include "error.h"
#include "platform/http_client.h"
#include "services/engine_activity.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace qm {

inline constexpr std::chrono::seconds kEmbeddingsRequestTimeout{30};

class EmbeddingsService {
 public:
  // A client of "{base_url}/v1/embeddings" with the 30-second time-out. Fails
  // only when the HTTP client cannot be built; the caller treats that as fatal.
  static std::expected<EmbeddingsService, std::string> create(std::string base_url);

  EmbeddingsService(std::string base_url, HttpClient client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}

  // Sets the dimension the assigned model should produce.
  EmbeddingsService with_expected_dimension(size_t dimension) &&;

  // The use of the engine whose server answers: each request counts on it
  // from its start to its end, so that the idle monitor leaves that engine
  // running while entities are resolved. Without one nothing is counted.
  void set_engine_activity(std::shared_ptr<EngineActivity> activity) { activity_ = std::move(activity); }

  // One request; the vector of the first element of "data". Length changes
  // are logged, never failed.
  Result<std::vector<float>> embed(const std::string& text) const;

  const std::string& base_url() const { return base_url_; }
  const HttpClient& client() const { return client_; }
  size_t expected_dim() const { return expected_dim_->load(); }
  void set_expected_dim(size_t d) const { expected_dim_->store(d); }
  size_t last_dim() const { return last_dim_->load(); }
  void set_last_dim(size_t d) const { last_dim_->store(d); }

 private:
  void track_dimension(size_t d) const;

  std::string base_url_;
  HttpClient client_;
  // Atomics behind pointers keep the service movable.
  std::unique_ptr<std::atomic<size_t>> expected_dim_ = std::make_unique<std::atomic<size_t>>(0);
  std::unique_ptr<std::atomic<size_t>> last_dim_ = std::make_unique<std::atomic<size_t>>(0);
  std::shared_ptr<EngineActivity> activity_;
};

// The request body of an embedding, compact, members in their fixed order.
std::string embedding_body(const std::string& text);

}  // namespace qm
