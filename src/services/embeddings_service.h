#pragma once
// Client of an engine's embeddings endpoint, with the vector dimension it
// expects and the one it last saw.

#include "platform/http_client.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qm {

class EmbeddingsService {
 public:
  EmbeddingsService(std::string base_url, HttpClient client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}

  const std::string& base_url() const { return base_url_; }
  const HttpClient& client() const { return client_; }
  size_t expected_dim() const { return expected_dim_->load(); }
  void set_expected_dim(size_t d) const { expected_dim_->store(d); }
  size_t last_dim() const { return last_dim_->load(); }
  void set_last_dim(size_t d) const { last_dim_->store(d); }

 private:
  std::string base_url_;
  HttpClient client_;
  // Atomics behind pointers keep the service movable.
  std::unique_ptr<std::atomic<size_t>> expected_dim_ = std::make_unique<std::atomic<size_t>>(0);
  std::unique_ptr<std::atomic<size_t>> last_dim_ = std::make_unique<std::atomic<size_t>>(0);
};

}  // namespace qm
