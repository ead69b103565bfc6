#pragma once
// Reads a command's arguments by key from the JSON argument object. A failure
// is the shell's plain-text rejection, "invalid args `{key}` for command
// `{cmd}`: {reason}"; the command body then never runs.

#include "platform/shell.h"
#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::commands {

template <class T>
using ArgResult = std::expected<T, std::string>;

class Args {
 public:
  explicit Args(const Invocation& inv) : cmd_(inv.cmd), args_(inv.args ? &*inv.args : nullptr) {}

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
  // The raw JSON value of a required key (for records read by their own reader).
  ArgResult<const json*> value(std::string_view key) const;

  // Builds the rejection text for `key` with `reason`.
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  // The value under key, nullptr when missing; an error for a bytes payload.
  ArgResult<const json*> lookup(std::string_view key) const;
  std::string cmd_;
  const json* args_;
};

// Reason texts of the JSON reader, shared with the record readers.
std::string type_error_reason(const json& v, std::string_view expected);

}  // namespace qm::commands
