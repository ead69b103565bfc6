#pragma once
// Declares a command's wrapper: the argument keys it reads, in parameter order,
// and the body it then runs as a task. The first key that does not read rejects
// the call with the shell's text and the body never runs.
//
//   add_command(t, "get_document", keys(arg::Text{"id"}),
//               [](std::string id, const App& app) { return get_document(std::move(id), *app.state); });

#include "dispatch/args.h"
#include "dispatch/command.h"
#include "dispatch/dispatcher.h"

#include <tuple>
#include <utility>

namespace qm::commands {

namespace arg {
struct Text {
  std::string_view key;
  using type = std::string;
  ArgResult<type> read(const Args& a) const { return a.text(key); }
};
struct OptText {
  std::string_view key;
  using type = std::optional<std::string>;
  ArgResult<type> read(const Args& a) const { return a.opt_text(key); }
};
struct OptBool {
  std::string_view key;
  using type = std::optional<bool>;
  ArgResult<type> read(const Args& a) const { return a.opt_bool(key); }
};
struct OptU32 {
  std::string_view key;
  using type = std::optional<uint32_t>;
  ArgResult<type> read(const Args& a) const { return a.opt_u32(key); }
};
struct OptU64 {
  std::string_view key;
  using type = std::optional<uint64_t>;
  ArgResult<type> read(const Args& a) const { return a.opt_u64(key); }
};
struct TextList {
  std::string_view key;
  using type = std::vector<std::string>;
  ArgResult<type> read(const Args& a) const { return a.text_list(key); }
};
struct OptTextList {
  std::string_view key;
  using type = std::optional<std::vector<std::string>>;
  ArgResult<type> read(const Args& a) const { return a.opt_text_list(key); }
};
template <class R>
struct Record {
  std::string_view key;
  using type = R;
  ArgResult<type> read(const Args& a) const { return a.record<R>(key); }
};

// A key whose text (every text in it, for a list or a record) becomes a path,
// a file name or a stored name. A NUL in it is refused before the body runs:
// the system calls would see only the text before it, so "/etc/passwd\0.pdf"
// passes a check of the whole text and opens another file.
template <class K>
struct Named {
  K inner;
  using type = typename K::type;
  ArgResult<type> read(const Args& a) const { return inner.read(a); }
};
template <class K>
Named<K> named(K k) {
  return Named<K>{std::move(k)};
}
}  // namespace arg

// Whether a text anywhere in `v` holds a NUL character.
bool holds_nul(const json& v);

// The first Named key of `ks` whose value holds a NUL, if any.
template <class... K>
std::optional<std::string_view> named_key_with_nul(const Args& a, const std::tuple<K...>& ks) {
  std::optional<std::string_view> found;
  [[maybe_unused]] auto one = [&]<class T>(const T& k) {
    if constexpr (requires { k.inner.key; }) {
      if (found) return;
      auto v = a.optional_value(k.inner.key);
      if (v && *v && holds_nul(**v)) found = k.inner.key;
    }
  };
  std::apply([&](const auto&... k) { (one(k), ...); }, ks);
  return found;
}

// The rejection of a Named key that holds a NUL.
void reject_nul(Invocation& inv, std::string_view key);

template <class... K>
std::tuple<K...> keys(K... k) {
  return std::tuple<K...>(std::move(k)...);
}

// Reads every key in order, stopping at the first failure, which it returns.
template <class... K>
ArgResult<std::tuple<typename K::type...>> read_keys(const Args& a, const std::tuple<K...>& ks) {
  std::tuple<std::optional<typename K::type>...> out;
  std::optional<std::string> error;
  [[maybe_unused]] auto one = [&](const auto& k, auto& slot) {
    auto r = k.read(a);
    if (!r) {
      error = std::move(r.error());
      return false;
    }
    slot = std::move(*r);
    return true;
  };
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)(true && ... && one(std::get<I>(ks), std::get<I>(out)));
  }(std::index_sequence_for<K...>{});
  if (error) return std::unexpected(std::move(*error));
  return std::apply([](auto&... v) { return std::tuple<typename K::type...>(std::move(*v)...); }, out);
}

// Registers `name`: its wrapper reads `ks` and then runs body(values..., app) as a task.
template <class Body, class... K>
void add_command(CommandTable& t, std::string name, std::tuple<K...> ks, Body body) {
  t.add(std::move(name), [ks = std::move(ks), body = std::move(body)](const App& app, Invocation& inv) {
    Args args(inv);
    auto values = read_keys(args, ks);
    if (!values) return reject_args(inv, values.error());
    if (auto key = named_key_with_nul(args, ks)) return reject_nul(inv, *key);
    spawn_command(inv, [app, body, v = std::move(*values)]() mutable {
      return std::apply([&](auto&... x) -> CommandResult { return body(std::move(x)..., app); }, v);
    });
  });
}

}  // namespace qm::commands
