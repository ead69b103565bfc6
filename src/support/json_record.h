#pragma once
// The strict record reader: a JSON value read as a record the way the JSON
// reader does, with its reason texts ("invalid type: string \"5\", expected
// u32", "missing field `name`", ...).

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

template <class T>
using ArgResult = std::expected<T, std::string>;

// A member of a record and the JSON value it takes (List: any array, whose
// elements the record's own reader takes apart).
enum class FieldType { Text, OptText, TextList, OptBool, OptI32, I32, I64, List };
struct FieldSpec {
  std::string_view name;
  FieldType type;
};

// The members of a record that read, in declaration order; a member that was
// not given is null. The accessors expect the type the member was read as.
class RecordValues {
 public:
  explicit RecordValues(std::vector<json> values) : values_(std::move(values)) {}
  std::string text(size_t i) const { return values_.at(i).get<std::string>(); }
  std::optional<std::string> opt_text(size_t i) const;
  std::vector<std::string> text_list(size_t i) const { return values_.at(i).get<std::vector<std::string>>(); }
  std::optional<bool> opt_bool(size_t i) const;
  std::optional<int32_t> opt_i32(size_t i) const;
  int32_t i32(size_t i) const { return values_.at(i).get<int32_t>(); }
  int64_t i64(size_t i) const { return values_.at(i).get<int64_t>(); }
  const json& raw(size_t i) const { return values_.at(i); }

 private:
  std::vector<json> values_;
};

// Reads `v` as the record `name` the way the JSON reader does: an object
// (unknown members ignored; a member given twice is refused with "duplicate
// field `x`", a missing required one with "missing field `x`") or an array of
// exactly one element per member, in declaration order. The error is the reason.
ArgResult<RecordValues> read_record(const json& v, std::string_view name, std::span<const FieldSpec> fields);


// Conversions of one JSON value; the error is the reason without the key.
ArgResult<std::string> as_text(const json& v);
ArgResult<bool> as_bool(const json& v);
ArgResult<uint32_t> as_u32(const json& v);
ArgResult<uint64_t> as_u64(const json& v);
ArgResult<int64_t> as_i64(const json& v);
ArgResult<int32_t> as_i32(const json& v);
ArgResult<std::vector<std::string>> as_text_list(const json& v);

// Reason texts of the JSON reader, shared with the record readers.
std::string type_error_reason(const json& v, std::string_view expected);

}  // namespace qm
