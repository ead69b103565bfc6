/*
 * Parses JSON text in two ways and offers helpers for floats, nesting depth and member lookup. For
 * command calls, read_call_json feeds parser events to KeepingBuilder, which keeps repeated keys
 * and limits depth while it builds; parse_call_json is the same without the reason. For other
 * text, parse_json measures the depth first and then runs the library's ordinary parse. Both paths
 * accept 128 levels and refuse the 129th.
 */
#include "support/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace qm {
namespace {

// Builds the value from SAX events; object members are appended as they come,
// so equal keys stay side by side instead of replacing each other.
class KeepingBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  bool number_integer(number_integer_t v) { return add(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(json(v)); }
  bool string(string_t& v) { return add(json(std::move(v))); }
  bool binary(binary_t& v) { return add(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  // Parks the key until the next value arrives. place moves it out before a nested object can
  // report keys of its own, so one slot is enough.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    failed_ = true;
    // Without the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    reason_ = std::string(what);
    // Returning false makes the parser stop.
    return false;
  }

  // Needs a completed root as well as an empty stack, since the stack is also empty before the
  // first event.
  bool ok() const { return !failed_ && stack_.empty() && done_; }
  const std::string& reason() const { return reason_; }
  json take() { return std::move(root_); }

 private:
  // Places `v` into the open container (or as the root); returns where it went.
  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return &root_;
    }
    // Only the innermost open container grows, so the pointers on the stack stay valid: a
    // reallocation moves its finished children, never one that is still open.
    json* parent = stack_.back();
    if (parent->is_array()) {
      auto& arr = parent->get_ref<json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = parent->get_ref<json::object_t&>();
    // emplace_back comes from the vector beneath the ordered map and skips the key lookup of the
    // map's own emplace, which would not add a second equal key.
    obj.emplace_back(std::move(key_), std::move(v));
    return &obj.back().second;
  }
  bool add(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    // Checked before the container is placed, so the stack never holds more than kMaxCallDepth
    // entries.
    if (stack_.size() >= kMaxCallDepth) {
      failed_ = true;
      reason_ = fmt::format("nested deeper than {} levels", kMaxCallDepth);
      return false;
    }
    json* at = place(std::move(v));
    // place marks the root as done as soon as it is stored, but an opened container is complete
    // only when close empties the stack.
    done_ = false;
    stack_.push_back(at);
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string reason_;
  bool failed_ = false;
  bool done_ = false;
};

}  // namespace

json json_float(float value) {
  if (!std::isfinite(value)) return json(nullptr);
  // The double nearest to the float's shortest decimal text prints as that
  // text: the writer's own shortest form for doubles does the rest.
  char buf[64];
  // For 0.1f the buffer holds 0.1, which reads back as the double 0.1; a plain cast would print
  // 0.10000000149011612.
  auto written = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0.0;
  std::from_chars(buf, written.ptr, d);
  return json(d);
}

bool nested_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closing bracket leaves the depth at zero; without the check the unsigned counter
        // would wrap and the next comparison would be wrong. Malformed text is left for the parser
        // to reject.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::expected<json, std::string> read_call_json(std::string_view text) {
  KeepingBuilder b;
  try {
    // The final true demands the end of input after the value, so "{} x" is refused.
    bool ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true);
    if (!ok || !b.ok()) return std::unexpected(b.reason().empty() ? std::string("not a JSON value") : b.reason());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return b.take();
}

std::optional<json> parse_call_json(std::string_view text) {
  auto v = read_call_json(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<json> parse_json(std::string_view text, std::string* error) {
  // Has to come before the parse, which would already build the deep value.
  if (nested_deeper_than(text, kMaxCallDepth)) {
    if (error) *error = fmt::format("nested deeper than {} levels", kMaxCallDepth);
    return std::nullopt;
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Passes on the library's message with its tag, which read_call_json strips.
    if (error) *error = e.what();
    return std::nullopt;
  }
}

const json* find_member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  // Runs through to the end without stopping at a match, so {"a":1,"a":2} yields the 2. The
  // pointer refers into obj and is valid only while obj lives unchanged.
  for (const auto& [k, v] : obj.get_ref<const json::object_t&>())
    if (k == key) found = &v;
  return found;
}

}  // namespace qm
