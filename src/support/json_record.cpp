/*
 * Checks JSON values against expected types and reads whole records from them. read_record takes
 * an array or an object, passes each member through read_field and stores the accepted JSON at the
 * position of its field spec. The as_ functions do the type checks and word the errors. The opt_
 * accessors of RecordValues then convert by position, relying on the check already made. The first
 * problem found ends the reading and is returned as text.
 */
#include "support/json_record.h"

#include "support/error.h"

#include <fmt/format.h>

#include <limits>

namespace qm {

namespace {
// Words the found value for an error message. Strings and floats go through dump_json, so a string
// appears quoted and escaped, and invalid UTF-8 in it cannot throw.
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

// Integers only (a fraction or an exponent makes a floating-point value), within T's range.
template <class T>
ArgResult<T> as_integer(const json& v, std::string_view expected) {
  // Generic over n so that the message can show a full uint64_t as well as a negative int64_t.
  auto out_of_range = [&](auto n) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
  };
  // Must come before the is_number_integer test, which is also true for unsigned values: reading
  // 18446744073709551615 as int64_t would lose its value.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // For int32_t the largest accepted value is 2147483647; 2147483648 is reported as an invalid
    // value, not an invalid type.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return out_of_range(u);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // For an unsigned T the minimum is 0, so -1 is refused here. The upper bound is compared as
    // uint64_t because the maximum of uint64_t does not fit int64_t, and the i > 0 test keeps
    // negative numbers out of that cast.
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return out_of_range(i);
    return static_cast<T>(i);
  }
  return std::unexpected(type_error_reason(v, expected));
}

// Decides two things: whether read_field accepts null, and whether read_record insists that the
// member is present. A new optional field type has to be listed here.
bool is_required(FieldType t) {
  return t != FieldType::OptText && t != FieldType::OptBool && t != FieldType::OptI32;
}

ArgResult<json> read_field(const json& v, FieldType type) {
  // Runs the check for its error only and returns the original JSON; the converted value is
  // dropped, and the accessors convert again later.
  auto keep = [&](const auto& r) -> ArgResult<json> {
    QM_TRY(r);
    return v;
  };
  // A null for a required field falls through to the switch and fails there as a type error.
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
      // Only the container is checked here; the elements are left to whoever reads the list.
      // TextList, by contrast, checks each element.
      if (!v.is_array()) return std::unexpected(type_error_reason(v, "a sequence"));
      return v;
  }
  return std::unexpected(std::string("unknown field type"));
}

}  // namespace

ArgResult<std::string> as_text(const json& v) {
  if (!v.is_string()) return std::unexpected(type_error_reason(v, "a string"));
  return v.get<std::string>();
}

ArgResult<bool> as_bool(const json& v) {
  if (!v.is_boolean()) return std::unexpected(type_error_reason(v, "a boolean"));
  return v.get<bool>();
}

// The short type name ends up in the message: as_u32 on -1 gives "invalid value: integer `-1`,
// expected u32".
ArgResult<uint32_t> as_u32(const json& v) { return as_integer<uint32_t>(v, "u32"); }
ArgResult<uint64_t> as_u64(const json& v) { return as_integer<uint64_t>(v, "u64"); }
ArgResult<int64_t> as_i64(const json& v) { return as_integer<int64_t>(v, "i64"); }
ArgResult<int32_t> as_i32(const json& v) { return as_integer<int32_t>(v, "i32"); }

ArgResult<std::vector<std::string>> as_text_list(const json& v) {
  if (!v.is_array()) return std::unexpected(type_error_reason(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    // The first element that is no string refuses the whole list, and its error does not say at
    // which index it stood.
    QM_TRY_ASSIGN(auto t, as_text(e));
    out.push_back(std::move(t));
  }
  return out;
}

std::string type_error_reason(const json& v, std::string_view expected) {
  // For the number 5 where a string is wanted this gives "invalid type: integer `5`, expected a
  // string".
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// i is the field's position in the specs given to read_record. A member that was absent and one
// sent as null both read as none. The field should be declared OptText, since get throws on
// another type.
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
  // Each slot starts as JSON null, which is what an optional member that was not sent keeps.
  std::vector<json> values(fields.size());
  if (v.is_array()) {
    // The array form: one element per member, in declaration order.
    size_t n = fields.size();
    for (size_t i = 0; i < n; ++i) {
      // The array form has no way to leave a member out: even an optional one needs its element,
      // if only null. One element for two fields gives "invalid length 1, expected struct ... with
      // 2 elements".
      if (i >= v.size())
        return std::unexpected(
            fmt::format("invalid length {}, expected struct {} with {} element{}", i, name, n, n == 1 ? "" : "s"));
      QM_TRY_ASSIGN(values[i], read_field(v[i], fields[i].type));
    }
    // Checked after the elements, so a wrong type among the expected ones is reported before the
    // excess length.
    if (v.size() > n) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return RecordValues(std::move(values));
  }
  if (!v.is_object()) return std::unexpected(type_error_reason(v, fmt::format("struct {}", name)));

  // Members in the order sent; a member seen before is refused before its value is looked at.
  std::vector<bool> seen(fields.size(), false);
  // Goes through the underlying object directly, so repeated keys kept by read_call_json are seen
  // here one by one.
  for (const auto& [key, member] : v.get_ref<const json::object_t&>()) {
    size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    // Unknown members are skipped without an error, even when they are repeated.
    if (i == fields.size()) continue;
    if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
    seen[i] = true;
    QM_TRY_ASSIGN(values[i], read_field(member, fields[i].type));
  }
  // Missing members are looked for only after those sent have passed, in declaration order, so the
  // first required one that is absent gets named.
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && is_required(fields[i].type)) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
  return RecordValues(std::move(values));
}

}  // namespace qm
