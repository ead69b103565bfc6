#pragma once
// Readers of the inference server's reply bodies. Members not named here are
// ignored; a missing required member, a null where a text is required or a
// value of the wrong type fails with a description of what was wrong.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qm::engine_replies {

// The content of the first choice's message, or none when "choices" is empty.
struct ChatReply {
  bool has_choice = false;
  std::string content;
};
std::expected<ChatReply, std::string> read_chat_completion(const std::string& body);

// The first vector of "data", or none when "data" is empty.
struct EmbeddingReply {
  bool has_vector = false;
  std::vector<float> vector;
};
std::expected<EmbeddingReply, std::string> read_embedding(const std::string& body);

// Every element of "data" in the order given, each with its "index".
struct EmbeddingItem {
  uint64_t index = 0;
  std::vector<float> vector;
};
std::expected<std::vector<EmbeddingItem>, std::string> read_embeddings(const std::string& body);

// How many elements "tokens" holds ("/tokenize").
std::expected<uint64_t, std::string> read_token_count(const std::string& body);

// The text of "prompt": the messages in the model's chat template ("/apply-template").
std::expected<std::string, std::string> read_applied_template(const std::string& body);

// "default_generation_settings.n_ctx": the tokens one request's slot holds ("/props").
std::expected<uint32_t, std::string> read_context_size(const std::string& body);

}  // namespace qm::engine_replies
