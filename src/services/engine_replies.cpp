/*
 * Turns the raw JSON body of a server reply into a small typed result, or into an error text that
 * names the spot where the body went wrong. A reader parses the body, then walks down it with
 * helpers that check presence and type before handing a member on. Some of them return pointers
 * into the parsed value, so the reader keeps that value alive until its result is filled. The
 * first problem ends the reading, and no partly filled result is returned.
 */
#include "services/engine_replies.h"

#include "support/json.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace qm::engine_replies {
namespace {

using Err = std::unexpected<std::string>;

std::string kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A null content in the first choice reads: invalid type: null, expected a string at
// choices[0].message.content.
std::string wrong_type(const json& v, std::string_view expected, const std::string& where) {
  return fmt::format("invalid type: {}, expected {} at {}", kind(v), expected, where);
}

std::expected<json, std::string> parse(const std::string& body) {
  // No reply of the server nests deeper than a call may; a body that does is refused unread.
  std::string why;
  auto value = parse_json(body, &why);
  if (!value) return Err(why);
  return std::move(*value);
}

// The member `key` of the object `obj`; an error when it is absent.
std::expected<const json*, std::string> member(const json& obj, const char* key, const std::string& where) {
  // Tested before the lookup because find on a value that is no object just gives end(): a list
  // here would then be reported as a missing field instead of a wrong type.
  if (!obj.is_object()) return Err(wrong_type(obj, "a map", where));
  auto it = obj.find(key);
  if (it == obj.end()) return Err(fmt::format("missing field `{}` at {}", key, where));
  // Points into obj and owns nothing, so it is valid only while the parsed root lives unchanged.
  return &*it;
}

std::expected<std::string, std::string> text(const json& obj, const char* key, const std::string& where) {
  auto m = member(obj, key, where);
  if (!m) return Err(m.error());
  if (!(*m)->is_string()) return Err(wrong_type(**m, "a string", where + "." + key));
  return (*m)->get<std::string>();
}

std::expected<uint64_t, std::string> unsigned_member(const json& obj, const char* key, const std::string& where,
                                                     uint64_t max) {
  auto m = member(obj, key, where);
  if (!m) return Err(m.error());
  const json& v = **m;
  std::string at = where + "." + key;
  // A plain 5 is stored as unsigned and -5 as signed, while 5.0 is a float and falls through to
  // the last error. The unsigned test must come first, because is_number_integer is true for both
  // integer kinds and would refuse 5 as well.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > max)
      return Err(fmt::format("invalid value: integer `{}` out of range at {}", v.dump(), at));
    return v.get<uint64_t>();
  }
  if (v.is_number_integer())
    return Err(fmt::format("invalid value: integer `{}`, expected an unsigned integer at {}", v.dump(), at));
  return Err(wrong_type(v, "an unsigned integer", at));
}

std::expected<const json*, std::string> array(const json& obj, const char* key, const std::string& where) {
  auto m = member(obj, key, where);
  if (!m) return Err(m.error());
  if (!(*m)->is_array()) return Err(wrong_type(**m, "a sequence", where + "." + key));
  return *m;
}

// "usage", when present, with the given counters.
std::expected<void, std::string> usage(const json& root, std::initializer_list<const char*> counters) {
  // Only checks: the counters are read and dropped. Callers have already found a member in root,
  // so it is an object here. An absent or null usage passes, but one that is present must hold
  // each listed counter within 32 bits.
  auto it = root.find("usage");
  if (it == root.end() || it->is_null()) return {};
  for (const char* c : counters)
    if (auto r = unsigned_member(*it, c, "usage", std::numeric_limits<uint32_t>::max()); !r) return Err(r.error());
  return {};
}

}  // namespace

std::expected<ChatReply, std::string> read_chat_completion(const std::string& body) {
  auto root = parse(body);
  if (!root) return Err(root.error());
  auto choices = array(*root, "choices", "$");
  if (!choices) return Err(choices.error());
  ChatReply out;
  size_t i = 0;
  // Later choices are checked as strictly as the first although their content is dropped, so a bad
  // choices[1] fails the whole reply.
  for (const json& choice : **choices) {
    std::string where = fmt::format("choices[{}]", i);
    auto message = member(choice, "message", where);
    if (!message) return Err(message.error());
    std::string mwhere = where + ".message";
    auto role = text(**message, "role", mwhere);
    if (!role) return Err(role.error());
    auto content = text(**message, "content", mwhere);
    if (!content) return Err(content.error());
    auto fr = choice.find("finish_reason");
    if (fr != choice.end() && !fr->is_null() && !fr->is_string())
      return Err(wrong_type(*fr, "a string", where + ".finish_reason"));
    if (i == 0) {
      out.has_choice = true;
      out.content = std::move(*content);
    }
    ++i;
  }
  if (auto u = usage(*root, {"prompt_tokens", "completion_tokens", "total_tokens"}); !u) return Err(u.error());
  return out;
}

std::expected<std::vector<EmbeddingItem>, std::string> read_embeddings(const std::string& body) {
  auto root = parse(body);
  if (!root) return Err(root.error());
  auto data = array(*root, "data", "$");
  if (!data) return Err(data.error());
  std::vector<EmbeddingItem> out;
  out.reserve((*data)->size());
  size_t i = 0;
  for (const json& item : **data) {
    std::string where = fmt::format("data[{}]", i);
    auto embedding = array(item, "embedding", where);
    if (!embedding) return Err(embedding.error());
    std::vector<float> values;
    values.reserve((*embedding)->size());
    size_t j = 0;
    for (const json& x : **embedding) {
      // Integers pass too, so a component written as 0 is as good as 0.0; a null or a string fails
      // with its position, as in data[0].embedding[3].
      if (!x.is_number()) return Err(wrong_type(x, "f32", fmt::format("{}.embedding[{}]", where, j)));
      values.push_back(x.get<float>());
      ++j;
    }
    // The index is passed on as sent and not compared with the position i.
    auto idx = unsigned_member(item, "index", where, std::numeric_limits<uint64_t>::max());
    if (!idx) return Err(idx.error());
    out.push_back(EmbeddingItem{*idx, std::move(values)});
    ++i;
  }
  if (auto model = text(*root, "model", "$"); !model) return Err(model.error());
  if (auto u = usage(*root, {"prompt_tokens", "total_tokens"}); !u) return Err(u.error());
  return out;
}

std::expected<EmbeddingReply, std::string> read_embedding(const std::string& body) {
  auto items = read_embeddings(body);
  if (!items) return Err(items.error());
  EmbeddingReply out;
  if (!items->empty()) {
    out.has_vector = true;
    // The first element as sent, whatever its index says; the others were checked by
    // read_embeddings and are dropped.
    out.vector = std::move(items->front().vector);
  }
  return out;
}

std::expected<uint64_t, std::string> read_token_count(const std::string& body) {
  auto root = parse(body);
  if (!root) return Err(root.error());
  auto tokens = array(*root, "tokens", "$");
  if (!tokens) return Err(tokens.error());
  // Counts the elements without looking at their type; an empty list gives 0, not an error.
  return (*tokens)->size();
}

std::expected<std::string, std::string> read_applied_template(const std::string& body) {
  auto root = parse(body);
  if (!root) return Err(root.error());
  return text(*root, "prompt", "$");
}

std::expected<uint32_t, std::string> read_context_size(const std::string& body) {
  auto root = parse(body);
  if (!root) return Err(root.error());
  auto settings = member(*root, "default_generation_settings", "$");
  if (!settings) return Err(settings.error());
  // The 32-bit maximum makes the narrowing cast below lossless: 4294967296 is refused here rather
  // than wrapped to 0.
  auto n_ctx = unsigned_member(**settings, "n_ctx", "default_generation_settings", std::numeric_limits<uint32_t>::max());
  if (!n_ctx) return Err(n_ctx.error());
  return static_cast<uint32_t>(*n_ctx);
}

}  // namespace qm::engine_replies
