#pragma once
// Reads a command's arguments by key from the JSON argument object. A failure
// is the shell's plain-text rejection, "invalid args `{key}` for command
// `{cmd}`: {reason}"; the command body then never runs.
//
// The reasons are the JSON reader's: "invalid type: string \"5\", expected u32",
// "invalid value: integer `-1`, expected u32", "missing field `name`", ...

#include "platform/shell.h"
#include "support/error.h"
#include "support/json.h"
#include "support/json_record.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::commands {

class Args {
 public:
  explicit Args(const Invocation& inv) : cmd_(inv.cmd), args_(inv.args ? &*inv.args : nullptr) {}
  // `args` nullptr stands for a raw byte payload.
  Args(std::string cmd, const json* args) : cmd_(std::move(cmd)), args_(args) {}

  ArgResult<std::string> text(std::string_view key) const;
  ArgResult<std::optional<std::string>> opt_text(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;
  ArgResult<std::optional<bool>> opt_bool(std::string_view key) const;
  ArgResult<uint32_t> u32(std::string_view key) const;
  ArgResult<std::optional<uint32_t>> opt_u32(std::string_view key) const;
  ArgResult<std::optional<uint64_t>> opt_u64(std::string_view key) const;
  ArgResult<std::optional<int64_t>> opt_i64(std::string_view key) const;
  ArgResult<std::optional<int32_t>> opt_i32(std::string_view key) const;
  ArgResult<std::vector<std::string>> text_list(std::string_view key) const;
  ArgResult<std::optional<std::vector<std::string>>> opt_text_list(std::string_view key) const;
  // The raw JSON value of a required key.
  ArgResult<const json*> value(std::string_view key) const;
  // The raw JSON value of an optional key: nullptr when it is missing or null.
  ArgResult<const json*> optional_value(std::string_view key) const;

  // A required record argument. R names itself (`kName`), lists its members
  // (`kFields`) and builds itself from them (`from`).
  template <class R>
  ArgResult<R> record(std::string_view key) const {
    QM_TRY_ASSIGN(auto v, value(key));
    auto r = read_record(*v, R::kName, R::kFields);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return R::from(*r);
  }

  // Builds the rejection text for `key` with `reason`.
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  // The value under key (the last one when the key was sent twice), nullptr
  // when missing; an error for a bytes payload.
  ArgResult<const json*> lookup(std::string_view key) const;
  std::string cmd_;
  const json* args_;
};

}  // namespace qm::commands
