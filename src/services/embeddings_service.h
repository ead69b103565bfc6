#pragma once
// Client of an engine's embeddings endpoint, with the vector dimension it
// expects and the one it last saw.

#include "platform/http_client.h"
#include "services/engine_activity.h"
#include "support/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm {

inline constexpr std::chrono::seconds kEmbeddingsRequestTimeout{30};
// Texts sent in one request by embed_batch: the server embeds four at a time,
// and this many of the longest entity texts stay far inside the time-out on a
// slow machine.
inline constexpr size_t EMBEDDING_BATCH_SIZE = 16;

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

  // One result per text, in order, each what embed gives for it: the texts go
  // in requests of up to EMBEDDING_BATCH_SIZE ("input" an array, each vector
  // placed by its "index"). A request that does not bring one vector per text
  // (an error status, a reply that cannot be read, no answer) is asked again
  // one text per request, as embed asks; once a one-text request gets no
  // answer at all, the texts not yet sent get its error unsent, for each would
  // wait the whole time-out. `no_answer`, when given, carries that error from
  // call to call: once it is set nothing more is sent. Every vector passes the
  // dimension checks, in the texts' order.
  std::vector<Result<std::vector<float>>> embed_batch(std::span<const std::string> texts,
                                                      std::optional<AppError>* no_answer = nullptr) const;

  const std::string& base_url() const { return base_url_; }
  const HttpClient& client() const { return client_; }
  size_t expected_dim() const { return expected_dim_->load(); }
  void set_expected_dim(size_t d) const { expected_dim_->store(d); }
  size_t last_dim() const { return last_dim_->load(); }
  void set_last_dim(size_t d) const { last_dim_->store(d); }

 private:
  void track_dimension(size_t d) const;
  // The reply body of a 2xx answer, or embed's error; `answered` is false when
  // no reply came at all.
  Result<std::string> post(const std::string& body, bool& answered) const;
  // embed without the dimension checks.
  Result<std::vector<float>> embed_one(const std::string& text, bool& answered) const;
  // The vectors of a request of several texts, in the texts' order; none when
  // the reply does not give exactly one vector for each.
  std::optional<std::vector<std::vector<float>>> embed_together(std::span<const std::string> texts,
                                                                bool& answered) const;

  std::string base_url_;
  HttpClient client_;
  // Atomics behind pointers keep the service movable.
  std::unique_ptr<std::atomic<size_t>> expected_dim_ = std::make_unique<std::atomic<size_t>>(0);
  std::unique_ptr<std::atomic<size_t>> last_dim_ = std::make_unique<std::atomic<size_t>>(0);
  std::shared_ptr<EngineActivity> activity_;
};

// The request body of an embedding, compact, members in their fixed order.
std::string embedding_body(const std::string& text);
// The same with "input" an array of the texts.
std::string embedding_body(std::span<const std::string> texts);

}  // namespace qm
