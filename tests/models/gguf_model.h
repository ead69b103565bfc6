#pragma once
// Writes tiny GGUF models that the real llama-server loads, built on the
// key/value metadata of a vocabulary-only GGUF file (llama architecture, SPM
// vocabulary).
//
// A random model has random weights: it loads, embeds and generates gibberish.
// A scripted model answers every chat request with one fixed text: all block
// weights are zero, so each position's hidden state is its own token
// embedding. The chat template ends the prompt with a control token chosen by
// the request's messages; that token's output row favours a user-defined token
// whose text is the whole reply, and the reply token's row favours the
// end-of-sequence token. Low-temperature sampling then returns exactly the
// reply, at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::testmodels {

struct ScriptedReply {
  // The reply is chosen when the first (system) or the last (user) message
  // contains this text; the first matching reply wins.
  std::string when_contains;
  std::string text;
  // When set, the reply is chosen only by these exact messages instead (the
  // first and the last message, byte for byte): a request whose prompt
  // differs by one byte gets another reply, so the server proves the prompt.
  std::optional<std::string> system_is;
  std::optional<std::string> user_is;
};

// A reply for exactly this system and user message.
ScriptedReply exact_reply(std::string system, std::string user, std::string text);

// How the weight matrices are stored. Q8_0 is what small models are shipped
// in; the server then does the same quantised arithmetic per token as with a
// real model of that shape.
enum class WeightType { F32, Q8_0 };

struct ModelSpec {
  std::filesystem::path vocab;  // a vocabulary-only GGUF of llama.cpp (ggml-vocab-llama-spm.gguf)
  std::string name = "qm-test";
  uint32_t embedding_length = 32;  // the width of the embeddings the server returns
  uint32_t block_count = 1;
  uint32_t feed_forward_length = 0;  // 0: twice the embedding length
  uint32_t head_count = 0;           // 0: one head per 8 dimensions
  uint32_t head_count_kv = 0;        // 0: as many as head_count (no grouped-query attention)
  WeightType weights = WeightType::F32;
  uint32_t seed = 1;
  bool scripted = false;
  std::vector<ScriptedReply> replies;
  std::string default_reply = "Scripted default reply.";
};

std::expected<void, std::string> write_model(const ModelSpec& recipe, const std::filesystem::path& out);

// The vocabulary file the generated models are built on, copied there by scripts/setup.
std::filesystem::path default_vocab_path();

}  // namespace qm::testmodels
