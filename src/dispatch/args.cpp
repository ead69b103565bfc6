/*
 * Reads typed arguments out of a command's JSON object and words the rejection when one does not
 * fit. The typed readers pair a key with a converter and go through required or optional, which
 * fetch the raw value by way of lookup. Values are pointers into the caller's JSON, which must
 * therefore outlive the Args object. The last two functions find and refuse NUL characters in
 * text.
 */
#include "dispatch/args.h"

#include "dispatch/wrapper.h"
#include "support/error.h"

#include <fmt/format.h>


namespace qm::commands {

namespace {
// A required key read with `conv`.
template <class F>
auto required(const Args& a, std::string_view key, F conv) -> decltype(conv(std::declval<const json&>())) {
  // A key sent as null is present, so it gets past value() and conv decides whether null is
  // acceptable.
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
  // An absent value skips conv altogether; a value that is given but of the wrong type is still an
  // error, not "not given".
  if (!v) return std::optional<T>{};
  auto r = conv(*v);
  if (!r) return std::unexpected(a.invalid(key, r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, reason);
}

ArgResult<const json*> Args::lookup(std::string_view key) const {
  // A bytes payload has no keys, so even an optional key fails here.
  if (!args_) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", cmd_, key)));
  }
  return find_member(*args_, key);
}

ArgResult<const json*> Args::value(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v;
  // The outer result is a failed lookup, the inner pointer a missing key. For key id of
  // get_document the text ends in "command get_document missing required key id".
  if (!*v) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", cmd_, key)));
  return v;
}

ArgResult<const json*> Args::optional_value(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v;
  // Folds an explicit null into the missing case, so callers test one pointer.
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

// Walks nested lists and objects and stops at the first hit: ["a", {"b": "c\0"}] gives true
// through two levels. Numbers, booleans and null hold no text.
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

// Answers with an ApiError object, unlike the plain text of a failed read. Without a responder
// there is nobody to answer.
void reject_nul(Invocation& inv, std::string_view key) {
  if (!inv.responder) return;
  inv.responder->reject(
      ApiError(ErrorCode::ValidationError, fmt::format("Invalid {}: a NUL character is not allowed", key)).to_json());
}

}  // namespace qm::commands
