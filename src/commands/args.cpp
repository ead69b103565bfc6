/*
 * Reads the arguments of one command from its JSON payload into typed C++ values, or yields an
 * error text naming the key and the command. The accessors start from lookup, which tells an
 * unusable payload from an absent key; required ones go through value, which turns absence into an
 * error, while optional ones map both absence and JSON null to an empty optional. Types are
 * checked strictly, with no conversion between text, booleans and numbers. Integers and lists
 * share one helper each, so that required and optional forms accept the same input.
 */
#include "commands/args.h"

#include <fmt/format.h>

#include <limits>

namespace qm::commands {

namespace {
// Names the kind of value found, with the value itself for scalars: 5 gives "integer `5`". Strings
// go through dump(), which adds the quotes and escapes.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Accepts JSON integers that fit T. A value out of range is reported as "invalid value", anything
// else as "invalid type"; 3.0 is a float and so falls in the second group.
template <class T>
ArgResult<T> read_integer(const Args& a, std::string_view key, const json& v, const char* expected) {
  // This test must come first: is_number_integer() is also true for unsigned numbers, and reading
  // one above the int64_t maximum as signed would change its value.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // For uint32_t, 4294967295 passes and 4294967296 is refused before the cast could turn it into
    // 0.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(a.invalid(key, fmt::format("invalid value: integer `{}`, expected {}", u, expected)));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // For unsigned T the minimum is 0, so -1 is refused here. The `i > 0` guard keeps negatives
    // out of the unsigned comparison, where -5 would become a huge number and be refused even for
    // int32_t.
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return std::unexpected(a.invalid(key, fmt::format("invalid value: integer `{}`, expected {}", i, expected)));
    return static_cast<T>(i);
  }
  return std::unexpected(a.invalid(key, type_error_reason(v, expected)));
}
}  // namespace

std::string type_error_reason(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, reason);
}

// Has three outcomes: an error for a payload that is not JSON, a null pointer for an absent key,
// or a pointer to the value. That pointer refers into the payload and is valid only as long as the
// payload is.
ArgResult<const json*> Args::lookup(std::string_view key) const {
  if (!args_) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", cmd_, key)));
  }
  // A JSON payload that is not an object counts as having no keys, so optional arguments come out
  // empty and required ones are reported missing.
  if (!args_->is_object()) return static_cast<const json*>(nullptr);
  auto it = args_->find(std::string(key));
  if (it == args_->end()) return static_cast<const json*>(nullptr);
  return &*it;
}

// Only absence is an error here. An explicit null is passed on, so text() reports it as "invalid
// type: null, expected a string" and not as a missing key.
ArgResult<const json*> Args::value(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v;
  if (!*v) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", cmd_, key)));
  return v;
}

ArgResult<std::string> Args::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(invalid(key, type_error_reason(**v, "a string")));
  return (*v)->get<std::string>();
}

ArgResult<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return std::unexpected(v.error());
  // The pointer is tested before is_null(), since an absent key has no value to ask.
  if (!*v || (*v)->is_null()) return std::optional<std::string>{};
  if (!(*v)->is_string()) return std::unexpected(invalid(key, type_error_reason(**v, "a string")));
  return std::optional<std::string>((*v)->get<std::string>());
}

ArgResult<bool> Args::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(invalid(key, type_error_reason(**v, "a boolean")));
  return (*v)->get<bool>();
}

ArgResult<std::optional<bool>> Args::opt_bool(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<bool>{};
  if (!(*v)->is_boolean()) return std::unexpected(invalid(key, type_error_reason(**v, "a boolean")));
  return std::optional<bool>((*v)->get<bool>());
}

ArgResult<uint32_t> Args::u32(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  return read_integer<uint32_t>(*this, key, **v, "u32");
}

ArgResult<std::optional<uint32_t>> Args::opt_u32(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<uint32_t>{};
  auto r = read_integer<uint32_t>(*this, key, **v, "u32");
  if (!r) return std::unexpected(r.error());
  return std::optional<uint32_t>(*r);
}

// Covers the full range up to 18446744073709551615; negative numbers are refused.
ArgResult<std::optional<uint64_t>> Args::opt_u64(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<uint64_t>{};
  auto r = read_integer<uint64_t>(*this, key, **v, "u64");
  if (!r) return std::unexpected(r.error());
  return std::optional<uint64_t>(*r);
}

// 9223372036854775808, one above the maximum, arrives as an unsigned number and is refused by the
// upper bound in read_integer.
ArgResult<std::optional<int64_t>> Args::opt_i64(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<int64_t>{};
  auto r = read_integer<int64_t>(*this, key, **v, "i64");
  if (!r) return std::unexpected(r.error());
  return std::optional<int64_t>(*r);
}

ArgResult<std::optional<int32_t>> Args::opt_i32(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<int32_t>{};
  auto r = read_integer<int32_t>(*this, key, **v, "i32");
  if (!r) return std::unexpected(r.error());
  return std::optional<int32_t>(*r);
}

namespace {
// All or nothing: the first element that is not a string, null included, discards what was
// collected. The error names the key but not the element's position.
ArgResult<std::vector<std::string>> read_list(const Args& a, std::string_view key, const json& v) {
  if (!v.is_array()) return std::unexpected(a.invalid(key, type_error_reason(v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(a.invalid(key, type_error_reason(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}
}  // namespace

ArgResult<std::vector<std::string>> Args::text_list(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  return read_list(*this, key, **v);
}

// An empty array gives a present but empty list, which a caller can tell from an argument left
// out.
ArgResult<std::optional<std::vector<std::string>>> Args::opt_text_list(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::vector<std::string>>{};
  auto r = read_list(*this, key, **v);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::vector<std::string>>(std::move(*r));
}

}  // namespace qm::commands
