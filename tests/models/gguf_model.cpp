/*
 * Builds a llama model file in GGUF format from a vocabulary-only GGUF file and a recipe, with
 * random or hand-set weights instead of trained ones. write_model decodes the vocabulary's
 * metadata with Reader, adds tokens and replaces keys, describes the tensors, and writes the
 * header through Writer before the tensor data. A scripted model answers with fixed texts: the
 * chat template ends the prompt with a control token, that token leads to one reply token, and the
 * reply token leads to the end token. The header's sizes and offsets must match the bytes written
 * after it.
 */
#include "gguf_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

namespace qm::testmodels {
namespace {

// Type codes as they stand in the file; they are read and written as they are, so the numbers must
// not change.
enum GgufType : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};
constexpr uint32_t kGgufMagic = 0x46554747;  // "GGUF"
// Used for the padding after the header, the tensor offsets, the padding after each tensor and the
// general.alignment key; all four have to agree or a loader reads tensors from the wrong place.
constexpr uint64_t kAlignment = 32;
constexpr uint32_t kTensorF32 = 0;
// The code of a single tensor's type. The code for the whole file, below, is a separate numbering,
// where Q8_0 is 7 and not 8.
constexpr uint32_t kTensorQ8_0 = 8;
constexpr uint32_t kFileTypeF32 = 0;
constexpr uint32_t kFileTypeQ8_0 = 7;
constexpr uint64_t kQ8Block = 32;  // values per Q8_0 block: one half-precision scale, 32 signed bytes
constexpr uint32_t kContextLength = 8192;  // the engine starts the server with -c 8192
// Codes for the token_type array: control for the tokens that the template puts in the prompt,
// user-defined for the reply tokens.
constexpr int32_t kTokenControl = 3;
constexpr int32_t kTokenUserDefined = 4;

// A metadata value: scalars keep their raw little-endian bytes; strings and
// arrays are decoded because the generator rewrites some of them.
struct Value {
  uint32_t type = kU32;
  std::string raw;                  // scalars
  std::string str;                  // kString
  uint32_t elem_type = 0;           // kArray
  std::vector<Value> elems;         // kArray
};

// Gives 0 for strings, arrays and unknown codes, which Reader::value uses to tell scalars from
// types it cannot measure.
size_t scalar_size(uint32_t t) {
  switch (t) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// Reads the file's bytes in order. The first read past the end sets ok_ to false for good, and
// failed reads return zeros or empty values, so a caller can read several fields and check ok()
// once.
class Reader {
 public:
  explicit Reader(std::vector<char> data) : data_(std::move(data)) {}
  bool ok() const { return ok_; }
  template <class T>
  T get() {
    T v{};
    if (pos_ + sizeof(T) > data_.size()) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::string bytes(uint64_t n) {
    // Compares with the bytes that remain instead of adding n to the position, because a length
    // taken from the file could be near the 64-bit limit and make the sum wrap.
    if (n > data_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string s(data_.data() + pos_, n);
    pos_ += n;
    return s;
  }
  // If the length itself cannot be read it comes back as 0, so the result is an empty string with
  // ok_ already false.
  std::string string() { return bytes(get<uint64_t>()); }
  Value value(uint32_t type) {
    Value v;
    v.type = type;
    if (type == kString) {
      v.str = string();
    } else if (type == kArray) {
      v.elem_type = get<uint32_t>();
      uint64_t n = get<uint64_t>();
      // Stops at the first failed read, so an enormous count in a truncated file does not run
      // through all its steps. Elements may be arrays themselves, which the recursion handles.
      for (uint64_t i = 0; i < n && ok_; ++i) v.elems.push_back(value(v.elem_type));
    } else if (size_t sz = scalar_size(type)) {
      v.raw = bytes(sz);
    } else {
      // The length of a value of unknown type is not known, so nothing after it could be located;
      // reading ends here.
      ok_ = false;
    }
    return v;
  }

 private:
  std::vector<char> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Collects the header in memory, in the layout Reader expects. Numbers are copied as the machine
// holds them, which gives the little-endian file on a little-endian machine.
class Writer {
 public:
  template <class T>
  void put(T v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof(T));
  }
  void string(const std::string& s) {
    put<uint64_t>(s.size());
    out_ += s;
  }
  // Writes the content without its type code: for a key the caller writes the code first, and for
  // array elements it stands once, in front of the count.
  void value(const Value& v) {
    if (v.type == kString) {
      string(v.str);
    } else if (v.type == kArray) {
      put<uint32_t>(v.elem_type);
      put<uint64_t>(v.elems.size());
      for (const Value& e : v.elems) value(e);
    } else {
      out_ += v.raw;
    }
  }
  void pad() {
    while (out_.size() % kAlignment) out_.push_back('\0');
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// The type code and T have to describe the same width; nothing checks it. An int32 with kI32 gives
// 4 raw bytes, as scalar_size expects.
template <class T>
Value scalar(uint32_t type, T v) {
  Value out;
  out.type = type;
  out.raw.assign(reinterpret_cast<const char*>(&v), sizeof(T));
  return out;
}
Value u32(uint32_t v) { return scalar(kU32, v); }
Value text(std::string s) {
  Value v;
  v.type = kString;
  v.str = std::move(s);
  return v;
}

// A tensor as the header lists it; its values are made only when it is
// written, one tensor at a time, so that a model of billions of weights never
// sits in memory whole.
struct Tensor {
  std::string name;
  std::vector<uint64_t> dims;  // ne0 first: ne0 is the fastest-varying index
  // Random tensors take their numbers from a shared generator, so this has to be called once per
  // tensor and in file order; another call would give other values.
  std::function<std::vector<float>()> values;

  uint64_t count() const {
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    return n;
  }
};

// IEEE half precision, rounded to nearest even (the scales are small positive numbers or zero).
uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  x &= 0x7fffffffu;
  // 0x47800000 is 65536, beyond the half-precision range.
  if (x >= 0x47800000u) return static_cast<uint16_t>(sign | 0x7c00u);  // too large: infinity
  // 0x38800000 is 2^-14, the smallest normal half. Below it a half counts in steps of 2^-24, so
  // multiplying by 2^24 (16777216) and rounding gives the stored bits directly.
  if (x < 0x38800000u) {                                               // subnormal or zero
    float a;
    std::memcpy(&a, &x, 4);
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(std::nearbyint(a * 16777216.0f)));
  }
  // Moves the exponent from bias 127 to bias 15, a difference of 112, and drops 13 mantissa bits.
  // For 1.0, 0x3f800000 becomes 0x1fc00, less 0x1c000 is 0x3c00.
  uint32_t h = ((x >> 13) - (112u << 10));
  const uint32_t rest = x & 0x1fffu;
  // Rounds by the 13 dropped bits, where 0x1000 is exactly half and goes to the even neighbour. A
  // carry out of the mantissa moves into the exponent, which is the correct next value.
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}

// Needed because the loader multiplies by the rounded scale, so the quantiser has to divide by
// that same value. 0x3c00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
float from_half(uint16_t h) {
  const uint32_t exp = (h >> 10) & 0x1fu, mant = h & 0x3ffu;
  float v = exp == 0 ? std::ldexp(static_cast<float>(mant), -24)
                     : std::ldexp(static_cast<float>(mant | 0x400u), static_cast<int>(exp) - 25);
  return (h & 0x8000u) ? -v : v;
}

// Decides per tensor, for the type code, the size and the data alike. The one-dimensional norm
// weights stay F32 even in a Q8_0 model.
bool quantised(const Tensor& t, WeightType w) {
  return w == WeightType::Q8_0 && t.dims.size() == 2 && t.dims[0] % kQ8Block == 0;
}

// A Q8_0 tensor of 64 by 3 has 192 values, so 6 blocks of 34 bytes, 204 in all; as F32 it would
// take 768.
uint64_t stored_size(const Tensor& t, WeightType w) {
  return quantised(t, w) ? t.count() / kQ8Block * (2 + kQ8Block) : t.count() * sizeof(float);
}

// Q8_0: per block of 32 values the scale max|x|/127 and each value divided by it, rounded.
void append_q8_0(std::string& out, const std::vector<float>& data) {
  for (size_t b = 0; b < data.size(); b += kQ8Block) {
    float amax = 0;
    for (size_t i = 0; i < kQ8Block; ++i) amax = std::max(amax, std::fabs(data[b + i]));
    const uint16_t dh = to_half(amax / 127.0f);
    const float d = from_half(dh);
    out.append(reinterpret_cast<const char*>(&dh), 2);
    for (size_t i = 0; i < kQ8Block; ++i) {
      // A block of zeros has scale 0, as have all block weights of a scripted model; without the
      // test this would divide zero by zero.
      float q = d == 0 ? 0 : std::nearbyint(data[b + i] / d);
      // The scale may have been rounded down, most noticeably when it is tiny, and then the
      // largest value divides to more than 127, which would not fit the signed byte.
      out.push_back(static_cast<char>(static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f))));
    }
  }
}

// A Jinja string literal.
std::string jinja_literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "'";
}

std::string control_token(size_t i) { return "<|qm_script_" + std::to_string(i) + "|>"; }

// Renders the conversation plainly and ends the prompt with the control token
// of the first reply whose needle occurs in the system or the last message
// (or, for an exact reply, equals the system message).
std::string scripted_template(const ModelSpec& recipe) {
  std::string t =
      "{%- for message in messages -%}{{ message['role'] + ': ' + message['content'] + '\\n' }}{%- endfor -%}"
      "{%- if add_generation_prompt -%}";
  // Builds one if/elif chain, so the first matching reply wins and replies with broad needles
  // belong last. With a single needle 'x' it reads: if 'x' occurs, token 0, else token 1.
  for (size_t i = 0; i < recipe.replies.size(); ++i) {
    const ScriptedReply& r = recipe.replies[i];
    t += i == 0 ? "{%- if " : "{%- elif ";
    // An exact condition replaces the needle, which is then ignored; if both texts are given, both
    // have to match.
    if (r.system_is || r.user_is) {
      std::string cond;
      if (r.system_is) cond = "messages[0]['content'] == " + jinja_literal(*r.system_is);
      if (r.user_is) cond += (cond.empty() ? "" : " and ") + ("messages[-1]['content'] == " + jinja_literal(*r.user_is));
      t += cond + " -%}";
    } else {
      std::string needle = jinja_literal(r.when_contains);
      t += needle + " in messages[0]['content'] or " + needle + " in messages[-1]['content'] -%}";
    }
    t += control_token(i);
  }
  if (!recipe.replies.empty()) t += "{%- else -%}";
  // The default reply has the index after the last reply. Without any replies this is token 0 and
  // stands in the template with no condition around it.
  t += control_token(recipe.replies.size());
  if (!recipe.replies.empty()) t += "{%- endif -%}";
  t += "{%- endif -%}";
  return t;
}

}  // namespace

// Matches only when both the system message and the last message equal the given texts in full.
ScriptedReply exact_reply(std::string system, std::string user, std::string text) {
  ScriptedReply r;
  r.text = std::move(text);
  r.system_is = std::move(system);
  r.user_is = std::move(user);
  return r;
}

// The folder is fixed when the program is built, through the QM_MODEL_VOCAB_DIR macro.
std::filesystem::path default_vocab_path() {
  return std::filesystem::path(QM_MODEL_VOCAB_DIR) / "ggml-vocab-llama-spm.gguf";
}

std::expected<void, std::string> write_model(const ModelSpec& recipe, const std::filesystem::path& out) {
  std::ifstream in(recipe.vocab, std::ios::binary);
  if (!in) return std::unexpected("cannot open vocabulary file " + recipe.vocab.string());
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Reader r(std::move(data));
  if (r.get<uint32_t>() != kGgufMagic) return std::unexpected("not a GGUF file: " + recipe.vocab.string());
  uint32_t version = r.get<uint32_t>();
  uint64_t tensor_count = r.get<uint64_t>();
  uint64_t kv_count = r.get<uint64_t>();
  // Version 1 stored lengths in 32 bits, which Reader would misread. A file with tensors is
  // refused because only its metadata would be carried over.
  if (!r.ok() || version < 2 || tensor_count != 0) return std::unexpected("unexpected GGUF header in vocabulary");

  std::vector<std::pair<std::string, Value>> kv;
  for (uint64_t i = 0; i < kv_count && r.ok(); ++i) {
    std::string key = r.string();
    uint32_t type = r.get<uint32_t>();
    kv.emplace_back(std::move(key), r.value(type));
  }
  if (!r.ok()) return std::unexpected("truncated GGUF metadata in vocabulary");

  // The pointer leads into kv. Adding a key can move the vector's elements, so pointers from here
  // must not be used after set has added one; the token arrays are therefore finished before the
  // first set.
  auto find = [&](const std::string& key) -> Value* {
    for (auto& [k, v] : kv)
      if (k == key) return &v;
    return nullptr;
  };
  // Replaces a key in place or appends it, so no key appears twice.
  auto set = [&](const std::string& key, Value v) {
    if (Value* old = find(key)) *old = std::move(v);
    else kv.emplace_back(key, std::move(v));
  };

  Value* tokens = find("tokenizer.ggml.tokens");
  Value* scores = find("tokenizer.ggml.scores");
  Value* types = find("tokenizer.ggml.token_type");
  Value* arch = find("general.architecture");
  if (!tokens || !scores || !types || !arch || arch->str != "llama")
    return std::unexpected("vocabulary is not a llama vocabulary with tokens, scores and types");
  Value* eos_v = find("tokenizer.ggml.eos_token_id");
  // Token 2 is used when the vocabulary names no end token or stores it in another width.
  uint32_t eos = 2;
  if (eos_v && eos_v->raw.size() == 4) std::memcpy(&eos, eos_v->raw.data(), 4);

  const uint32_t n_embd = recipe.embedding_length;
  const size_t n_scripts = recipe.replies.size() + 1;  // the replies and the default
  // Dimensions: one per control token, one shared by all reply tokens.
  if (recipe.scripted && n_embd < n_scripts + 2)
    return std::unexpected("embedding_length too small for the number of scripted replies");
  if (n_embd % 8) return std::unexpected("embedding_length must be a multiple of 8");

  // Added tokens: control token i (rendered by the template) then reply token i.
  std::vector<uint32_t> control_ids, reply_ids;
  if (recipe.scripted) {
    for (size_t i = 0; i < n_scripts; ++i) {
      const std::string& reply = i < recipe.replies.size() ? recipe.replies[i].text : recipe.default_reply;
      if (reply.empty()) return std::unexpected("a scripted reply must not be empty");
      // llama-server aborts on a vocabulary with two tokens of one text.
      for (const auto& t : tokens->elems)
        if (t.str == reply)
          return std::unexpected("a scripted reply repeats a token of the vocabulary or another reply: " + reply);
      // The id is the array's size before the token is added. With 32000 tokens the first pair
      // gets 32000 and 32001, the next 32002 and 32003. The three arrays must grow together, as a
      // token's text, score and type share an index.
      control_ids.push_back(static_cast<uint32_t>(tokens->elems.size()));
      tokens->elems.push_back(text(control_token(i)));
      scores->elems.push_back(scalar(kF32, 0.0f));
      types->elems.push_back(scalar(kI32, kTokenControl));
      reply_ids.push_back(static_cast<uint32_t>(tokens->elems.size()));
      tokens->elems.push_back(text(reply));
      scores->elems.push_back(scalar(kF32, 0.0f));
      types->elems.push_back(scalar(kI32, kTokenUserDefined));
    }
  }
  // Counted after the additions, because the embedding and output tensors need a row for the new
  // tokens too.
  const uint64_t n_vocab = tokens->elems.size();
  // A zero in the recipe means a derived value: heads of 8 dimensions each, and a feed-forward
  // layer twice as wide. An embedding length of 64 gives 8 heads and 128.
  const uint32_t n_head = recipe.head_count ? recipe.head_count : n_embd / 8;
  const uint32_t n_ff = recipe.feed_forward_length ? recipe.feed_forward_length : n_embd * 2;
  if (n_embd % n_head) return std::unexpected("embedding_length must be a multiple of head_count");
  const uint32_t n_head_kv = recipe.head_count_kv ? recipe.head_count_kv : n_head;
  if (n_head % n_head_kv) return std::unexpected("head_count must be a multiple of head_count_kv");
  // With fewer key/value heads the key and value matrices get narrower: length 64, 8 heads and 2
  // key/value heads give 64 / 8 * 2 = 16.
  const uint64_t n_embd_kv = uint64_t(n_embd) / n_head * n_head_kv;
  if (recipe.weights == WeightType::Q8_0 && (n_embd % kQ8Block || n_ff % kQ8Block))
    return std::unexpected("Q8_0 weights need embedding and feed-forward lengths that are multiples of 32");

  set("general.name", text(recipe.name));
  set("general.file_type", u32(recipe.weights == WeightType::Q8_0 ? kFileTypeQ8_0 : kFileTypeF32));
  set("general.alignment", u32(static_cast<uint32_t>(kAlignment)));
  set("llama.block_count", u32(recipe.block_count));
  set("llama.context_length", u32(kContextLength));
  set("llama.embedding_length", u32(n_embd));
  set("llama.feed_forward_length", u32(n_ff));
  set("llama.attention.head_count", u32(n_head));
  set("llama.attention.head_count_kv", u32(n_head_kv));
  set("llama.rope.dimension_count", u32(n_embd / n_head));
  set("llama.vocab_size", u32(static_cast<uint32_t>(n_vocab)));
  if (recipe.scripted) set("tokenizer.chat_template", text(scripted_template(recipe)));

  // The values are drawn in the order the tensors are written, one generator
  // for the whole model, so a model of a given recipe always has the same weights.
  auto rng = std::make_shared<std::mt19937>(recipe.seed);
  auto random_values = [rng](uint64_t n, float scale) {
    std::uniform_real_distribution<float> uni(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float& f : v) f = uni(*rng) * scale;
    return v;
  };
  auto random_tensor = [&](std::string name, std::vector<uint64_t> dims, float scale) {
    Tensor t{std::move(name), std::move(dims), {}};
    t.values = [random_values, n = t.count(), scale] { return random_values(n, scale); };
    return t;
  };
  auto filled = [](std::string name, std::vector<uint64_t> dims, float value) {
    Tensor t{std::move(name), std::move(dims), {}};
    t.values = [n = t.count(), value] { return std::vector<float>(n, value); };
    return t;
  };

  std::vector<Tensor> tensors;
  const size_t reply_dim = n_embd - 1;  // shared by every reply token
  // With length 64 and two replies there are three scripts: dimensions 60 to 62 stand for the
  // control tokens and 63 for the reply tokens.
  const size_t first_scripted = n_embd - n_scripts - 1;
  {
    Tensor embd = random_tensor("token_embd.weight", {n_embd, n_vocab}, 1.0f);
    if (recipe.scripted) {
      // The scripted dimensions are the top ones; ordinary tokens leave them at zero,
      // so only the scripted tokens steer the output.
      embd.values = [random = embd.values, &control_ids, &reply_ids, n_vocab, n_embd, n_scripts, first_scripted,
                     reply_dim] {
        std::vector<float> v = random();
        // A token's values lie together, so dimension d of token tok is at tok * n_embd + d.
        for (uint64_t tok = 0; tok < n_vocab; ++tok)
          for (size_t d = first_scripted; d < n_embd; ++d) v[tok * n_embd + d] = 0.0f;
        for (size_t i = 0; i < n_scripts; ++i) {
          float* c = &v[uint64_t(control_ids[i]) * n_embd];
          float* rep = &v[uint64_t(reply_ids[i]) * n_embd];
          std::fill(c, c + n_embd, 0.0f);
          std::fill(rep, rep + n_embd, 0.0f);
          // Control token i points along its own dimension and nothing else, while the reply
          // tokens share one, since the end token follows whichever reply was given.
          c[first_scripted + i] = 1.0f;
          rep[reply_dim] = 1.0f;
        }
        return v;
      };
    }
    Tensor out_w = random_tensor("output.weight", {n_embd, n_vocab}, 1.0f);
    if (recipe.scripted) {
      out_w.values = [&reply_ids, n_vocab, n_embd, n_scripts, first_scripted, reply_dim, eos] {
        std::vector<float> v(n_vocab * n_embd, 0.0f);
        // After control token i, only reply token i gets a score above zero, so it is chosen; a
        // whole reply is one token. After a reply the same holds for the end token.
        for (size_t i = 0; i < n_scripts; ++i) v[uint64_t(reply_ids[i]) * n_embd + first_scripted + i] = 100.0f;
        v[uint64_t(eos) * n_embd + reply_dim] = 100.0f;
        return v;
      };
    }
    tensors.push_back(std::move(embd));
    tensors.push_back(filled("output_norm.weight", {n_embd}, 1.0f));
    tensors.push_back(std::move(out_w));
  }
  // With zero weights the blocks add nothing to what passes through them, so the last token's
  // embedding reaches the output unmixed and the block count does not change a scripted answer.
  const float block_scale = recipe.scripted ? 0.0f : 0.2f;
  for (uint32_t b = 0; b < recipe.block_count; ++b) {
    std::string p = "blk." + std::to_string(b) + ".";
    tensors.push_back(filled(p + "attn_norm.weight", {n_embd}, 1.0f));
    tensors.push_back(random_tensor(p + "attn_q.weight", {n_embd, n_embd}, block_scale));
    tensors.push_back(random_tensor(p + "attn_k.weight", {n_embd, n_embd_kv}, block_scale));
    tensors.push_back(random_tensor(p + "attn_v.weight", {n_embd, n_embd_kv}, block_scale));
    tensors.push_back(random_tensor(p + "attn_output.weight", {n_embd, n_embd}, block_scale));
    tensors.push_back(filled(p + "ffn_norm.weight", {n_embd}, 1.0f));
    tensors.push_back(random_tensor(p + "ffn_gate.weight", {n_embd, n_ff}, block_scale));
    tensors.push_back(random_tensor(p + "ffn_up.weight", {n_embd, n_ff}, block_scale));
    tensors.push_back(random_tensor(p + "ffn_down.weight", {n_ff, n_embd}, block_scale));
  }

  Writer w;
  w.put<uint32_t>(kGgufMagic);
  w.put<uint32_t>(3);
  w.put<uint64_t>(tensors.size());
  w.put<uint64_t>(kv.size());
  for (const auto& [k, v] : kv) {
    w.string(k);
    w.put<uint32_t>(v.type);
    w.value(v);
  }
  // Offsets count from the start of the tensor data, not of the file, and each is rounded up to
  // the alignment: 204 stored bytes move the next tensor 224 further.
  uint64_t offset = 0;
  for (const Tensor& t : tensors) {
    w.string(t.name);
    w.put<uint32_t>(static_cast<uint32_t>(t.dims.size()));
    for (uint64_t d : t.dims) w.put<uint64_t>(d);
    w.put<uint32_t>(quantised(t, recipe.weights) ? kTensorQ8_0 : kTensorF32);
    w.put<uint64_t>(offset);
    offset += (stored_size(t, recipe.weights) + kAlignment - 1) / kAlignment * kAlignment;
  }
  w.pad();

  std::error_code ec;
  // The error code is not looked at here; a folder that could not be made shows when the file
  // below fails to open.
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
  // The model is written under a temporary name and renamed at the end, so an interrupted run
  // leaves no partial file under the final name.
  std::filesystem::path tmp = out;
  tmp += ".part";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return std::unexpected("cannot write " + tmp.string());
    f.write(w.out().data(), static_cast<std::streamsize>(w.out().size()));
    for (const Tensor& t : tensors) {
      std::string bytes;
      // Made and dropped within one round, so memory holds one tensor at a time.
      std::vector<float> values = t.values();
      if (quantised(t, recipe.weights)) append_q8_0(bytes, values);
      else bytes.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
      // Has to pad just as the offsets in the header were rounded, or every later tensor would be
      // read from the wrong place.
      bytes.resize((bytes.size() + kAlignment - 1) / kAlignment * kAlignment, '\0');
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (!f) return std::unexpected("cannot write " + tmp.string());
  }
  // Runs after the inner block has closed the stream, and replaces an earlier model of the same
  // name.
  std::filesystem::rename(tmp, out, ec);
  if (ec) return std::unexpected("cannot rename to " + out.string() + ": " + ec.message());
  return {};
}

}  // namespace qm::testmodels
