#include "dispatch/args.h"

#include "dispatch/wrapper.h"
#include "support/error.h"

#include <fmt/format.h>

#include <limits>

namespace qm::commands {

namespace {
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", dump_json(v));
    case json::value_t::string: return fmt::format("string {}", dump_json(v));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Conversions of one JSON value; the error is the reason without the key.
ArgResult<std::string> as_text(const json& v) {
  if (!v.is_string()) return std::unexpected(type_error_reason(v, "a string"));
  return v.get<std::string>();
}

ArgResult<bool> as_bool(const json& v) {
  if (!v.is_boolean()) return std::unexpected(type_error_reason(v, "a boolean"));
  return v.get<bool>();
}

// Integers only (a fraction or an exponent makes a floating-point value), within T's range.
template <class T>
ArgResult<T> as_integer(const json& v, std::string_view expected) {
  auto out_of_range = [&](auto n) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
  };
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return out_of_range(u);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return out_of_range(i);
    return static_cast<T>(i);
  }
  return std::unexpected(type_error_reason(v, expected));
}

constexpr auto as_u32 = [](const json& v) { return as_integer<uint32_t>(v, "u32"); };
constexpr auto as_u64 = [](const json& v) { return as_integer<uint64_t>(v, "u64"); };
constexpr auto as_i64 = [](const json& v) { return as_integer<int64_t>(v, "i64"); };
constexpr auto as_i32 = [](const json& v) { return as_integer<int32_t>(v, "i32"); };

ArgResult<std::vector<std::string>> as_text_list(const json& v) {
  if (!v.is_array()) return std::unexpected(type_error_reason(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    QM_TRY_ASSIGN(auto t, as_text(e));
    out.push_back(std::move(t));
  }
  return out;
}

// A required key read with `conv`.
template <class F>
auto required(const Args& a, std::string_view key, F conv) -> decltype(conv(std::declval<const json&>())) {
  QM_TRY_ASSIGN(auto v, a.value(key));
  auto r = conv(*v);
  if (!r) return std::unexpected(a.invalid(key, r.error()));
  return r;
}

// An optional key read with `conv`: missing and null are both "not given".
template <class F>
auto optional(const Args& a, std::string_view key, F conv)
    -> ArgResult<std::optional<typename decltype(conv(std::declval<const json&>()))::value_type>> {
  using T = typename decltype(conv(std::declval<const json&>()))::value_type;
  QM_TRY_ASSIGN(auto v, a.optional_value(key));
  if (!v) return std::optional<T>{};
  auto r = conv(*v);
  if (!r) return std::unexpected(a.invalid(key, r.error()));
  return std::optional<T>(std::move(*r));
}

bool is_required(FieldType t) {
  return t != FieldType::OptText && t != FieldType::OptBool && t != FieldType::OptI32;
}

ArgResult<json> read_field(const json& v, FieldType type) {
  auto keep = [&](const auto& r) -> ArgResult<json> {
    QM_TRY(r);
    return v;
  };
  if (!is_required(type) && v.is_null()) return json(nullptr);
  switch (type) {
    case FieldType::Text:
    case FieldType::OptText: return keep(as_text(v));
    case FieldType::TextList: return keep(as_text_list(v));
    case FieldType::OptBool: return keep(as_bool(v));
    case FieldType::OptI32:
    case FieldType::I32: return keep(as_i32(v));
    case FieldType::I64: return keep(as_i64(v));
    case FieldType::List:
      if (!v.is_array()) return std::unexpected(type_error_reason(v, "a sequence"));
      return v;
  }
  return std::unexpected(std::string("unknown field type"));
}

}  // namespace

std::string type_error_reason(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::optional<std::string> RecordValues::opt_text(size_t i) const {
  const json& v = values_.at(i);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> RecordValues::opt_bool(size_t i) const {
  const json& v = values_.at(i);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

std::optional<int32_t> RecordValues::opt_i32(size_t i) const {
  const json& v = values_.at(i);
  if (v.is_null()) return std::nullopt;
  return v.get<int32_t>();
}

ArgResult<RecordValues> read_record(const json& v, std::string_view name, std::span<const FieldSpec> fields) {
  std::vector<json> values(fields.size());
  if (v.is_array()) {
    // The array form: one element per member, in declaration order.
    size_t n = fields.size();
    for (size_t i = 0; i < n; ++i) {
      if (i >= v.size())
        return std::unexpected(
            fmt::format("invalid length {}, expected struct {} with {} element{}", i, name, n, n == 1 ? "" : "s"));
      QM_TRY_ASSIGN(values[i], read_field(v[i], fields[i].type));
    }
    if (v.size() > n) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return RecordValues(std::move(values));
  }
  if (!v.is_object()) return std::unexpected(type_error_reason(v, fmt::format("struct {}", name)));

  // Members in the order sent; a member seen before is refused before its value is looked at.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, member] : v.get_ref<const json::object_t&>()) {
    size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    if (i == fields.size()) continue;
    if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
    seen[i] = true;
    QM_TRY_ASSIGN(values[i], read_field(member, fields[i].type));
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && is_required(fields[i].type)) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
  return RecordValues(std::move(values));
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, reason);
}

ArgResult<const json*> Args::lookup(std::string_view key) const {
  if (!args_) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", cmd_, key)));
  }
  return find_member(*args_, key);
}

ArgResult<const json*> Args::value(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v;
  if (!*v) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", cmd_, key)));
  return v;
}

ArgResult<const json*> Args::optional_value(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v;
  if (*v && (*v)->is_null()) return static_cast<const json*>(nullptr);
  return v;
}

ArgResult<std::string> Args::text(std::string_view key) const { return required(*this, key, as_text); }
ArgResult<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  return optional(*this, key, as_text);
}
ArgResult<bool> Args::boolean(std::string_view key) const { return required(*this, key, as_bool); }
ArgResult<std::optional<bool>> Args::opt_bool(std::string_view key) const { return optional(*this, key, as_bool); }

ArgResult<uint32_t> Args::u32(std::string_view key) const { return required(*this, key, as_u32); }
ArgResult<std::optional<uint32_t>> Args::opt_u32(std::string_view key) const { return optional(*this, key, as_u32); }
ArgResult<std::optional<uint64_t>> Args::opt_u64(std::string_view key) const { return optional(*this, key, as_u64); }
ArgResult<std::optional<int64_t>> Args::opt_i64(std::string_view key) const { return optional(*this, key, as_i64); }
ArgResult<std::optional<int32_t>> Args::opt_i32(std::string_view key) const { return optional(*this, key, as_i32); }
ArgResult<std::vector<std::string>> Args::text_list(std::string_view key) const {
  return required(*this, key, as_text_list);
}
ArgResult<std::optional<std::vector<std::string>>> Args::opt_text_list(std::string_view key) const {
  return optional(*this, key, as_text_list);
}

bool holds_nul(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get_ref<const std::string&>().find('\0') != std::string::npos;
    case json::value_t::array:
    case json::value_t::object:
      for (const auto& e : v)
        if (holds_nul(e)) return true;
      return false;
    default: return false;
  }
}

void reject_nul(Invocation& inv, std::string_view key) {
  if (!inv.responder) return;
  inv.responder->reject(
      ApiError(ErrorCode::ValidationError, fmt::format("Invalid {}: a NUL character is not allowed", key)).to_json());
}

}  // namespace qm::commands
