#pragma once
// JSON values in the order their members were written: replies keep the member
// order that the interface and stored files expect.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm {
using json = nlohmann::ordered_json;

// Serialises without ever throwing: invalid UTF-8 is replaced.
inline std::string dump_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// An optional value as itself, or null when absent.
template <class T>
json nullable(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// A 32-bit float as a JSON number that prints in the float's shortest form
// (64.666664, not 64.66666412353516; 1.0 keeps its fraction); null when the
// value is not finite.
json json_float(float value);

// Parses a command call as it arrived, keeping every member of every object in
// the order written, a member given twice included: the record readers refuse
// such a record, which an ordinary parse (the last one wins) would hide.
// Look members up with `find_member`, which sees the last of equal keys.
// None when the text is not JSON.
std::optional<json> parse_call_json(std::string_view text);

// Deepest nesting of arrays and objects a command call may have. Copying or
// comparing a value recurses once per level: a call nested tens of thousands
// deep would overflow the stack.
inline constexpr size_t kMaxCallDepth = 128;

// Whether `text` nests arrays and objects more than `limit` levels deep, counted
// as a JSON reader counts them (brackets inside strings are text). Text from
// outside (a model's reply, an engine's body) is measured with it before an
// ordinary parse: that parse, and every copy of its value, recurse once per
// level and would overflow the stack on a reply nested tens of thousands deep.
bool nested_deeper_than(std::string_view text, size_t limit);

// As parse_call_json; the error says why the text is no call: not JSON (with
// the parser's reason) or nested deeper than kMaxCallDepth.
std::expected<json, std::string> read_call_json(std::string_view text);

// Parses `text` without throwing: none when it is not JSON or nests deeper
// than kMaxCallDepth (text from a model, an engine, the network or a stored
// copy of it; every copy of a deeper value would recurse past the stack). The
// reason goes to `error` when one is given.
std::optional<json> parse_json(std::string_view text, std::string* error = nullptr);

// The last member named `key` of an object, nullptr when there is none or `obj`
// is no object.
const json* find_member(const json& obj, std::string_view key);
}  // namespace qm
