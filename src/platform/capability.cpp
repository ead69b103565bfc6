/*
 * Decides which shell operations a page call may reach and carries out the granted ones.
 * handle_plugin_call claims commands with the plugin prefix, asks acl_refusal, and then picks the
 * operation by name. A grant alone is not enough, since arguments are checked afterwards and can
 * still lead to a rejection. A new operation needs both a row in kGranted and a branch in
 * handle_plugin_call: with only the row, the call would be claimed but get no reply.
 */
#include "platform/capability.h"

#include "support/log.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>
#include <span>
#include <vector>

namespace qm {
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib";
constexpr std::string_view kPluginPrefix = "plugin:";

struct Grant {
  std::string_view command;
  std::string_view window_pattern;  // a glob over window labels
  bool local_only;                  // granted to our own origin only
};

// Every operation the page may reach. The page imports through the open
// dialog, opens the model hub's pages, leaves the program through exit and
// may ask for the window's size; nothing else of the shell's components is
// granted: the updater would reach the network outside the update commands,
// image and reveal operations would let page script read files, emitting
// would let it fake program events, and this shell has no menus or tray.
constexpr Grant kGranted[] = {
    {"plugin:dialog|open", "main", true},
    {"plugin:opener|open_url", "main", true},
    {"plugin:shell|open", "main", true},
    {"plugin:process|exit", "main", true},
    {"plugin:window|inner_size", "main", true},
};
// No operation is denied outright.
constexpr std::span<const Grant> kDenied{};

// '*' any run of characters, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text) {
  // star is the place of the last '*' seen and mark the text position where its run is taken to
  // end. Only that last star is ever retried, so no recursion is needed.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the star takes one more character and the pattern restarts behind it. With
      // "a*c" and "abcbc" the first c matches too early; the run then grows to "bcb" and the last
      // c ends the match.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Left-over stars match nothing, but any other rest of the pattern fails: "main" does not match
  // the text "mai".
  return p == pattern.size();
}

// All three conditions must hold. The command is compared exactly, and only the window label is
// matched as a glob.
bool grant_matches(const Grant& g, std::string_view cmd, const CallSource& source) {
  return g.command == cmd && (source.local_origin || !g.local_only) && glob_match(g.window_pattern, source.window);
}

// A word character of a Unicode-aware pattern: letters, marks, digits,
// connector punctuation. Returns its length in bytes, 0 when it is none.
size_t word_char_at(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  int32_t off = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), off, static_cast<int32_t>(s.size()), c);
  // U8_NEXT gives a negative value for ill-formed UTF-8, which counts as no word character.
  if (c < 0) return 0;
  bool word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
              u_charType(c) == U_CONNECTOR_PUNCTUATION || u_getIntPropertyValue(c, UCHAR_JOIN_CONTROL) ||
              (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
  // U8_NEXT has moved off past the character, so the difference is its length: 2 for "é", 1 for
  // "e".
  return word ? static_cast<size_t>(off) - i : 0;
}

// The reply text of an argument that does not read.
std::string invalid_arg(std::string_view op, std::string_view key, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, op, reason);
}
std::string missing_arg(std::string_view op, std::string_view key) {
  return invalid_arg(op, key, fmt::format("command {} missing required key {}", op, key));
}
std::string kind_of(const json& v) {
  if (v.is_string()) return fmt::format("string {}", dump_json(v));
  if (v.is_boolean()) return fmt::format("boolean `{}`", dump_json(v));
  // The integer test has to come before is_number, which is true for integers as well.
  if (v.is_number_integer()) return fmt::format("integer `{}`", dump_json(v));
  if (v.is_number()) return fmt::format("floating point `{}`", dump_json(v));
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return "null";
}
std::string wrong_type(std::string_view op, std::string_view key, const json& v, std::string_view expected) {
  return invalid_arg(op, key, fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}

// Null covers absent arguments, arguments that are no object and a missing key. A key that holds
// null gives a pointer to that null, so callers test both. The pointer refers into the
// invocation's own arguments.
const json* arg(const Invocation& inv, std::string_view key) {
  return inv.args && inv.args->is_object() ? find_member(*inv.args, key) : nullptr;
}

// A required text argument, or the rejection already sent.
std::optional<std::string> text_arg(Invocation& inv, std::string_view op, std::string_view key) {
  const json* v = arg(inv, key);
  // An explicit null is reported as a missing key, not as a wrong type.
  if (!v || v->is_null()) {
    inv.responder->reject(json(missing_arg(op, key)));
    return std::nullopt;
  }
  if (!v->is_string()) {
    inv.responder->reject(json(wrong_type(op, key, *v, "a string")));
    return std::nullopt;
  }
  return v->get<std::string>();
}

void open_address(Shell& shell, Invocation& inv, const std::string& address) {
  if (shell.open_url(address)) inv.responder->resolve(json(nullptr));
  else inv.responder->reject(json(fmt::format("Failed to open {}", address)));
}

void dialog_open(Shell& shell, Invocation& inv) {
  OpenDialogOptions options;
  const json* o = arg(inv, "options");
  // Absent or null options leave the defaults in place; the same goes for each member below.
  if (o && !o->is_null()) {
    if (!o->is_object()) return inv.responder->reject(json(wrong_type("open", "options", *o, "struct OpenDialogOptions")));
    // Rejects through inv.responder, so it can only be used before the responder is moved out
    // further down.
    auto bad = [&](const std::string& reason) { inv.responder->reject(json(invalid_arg("open", "options", reason))); };
    if (const json* m = find_member(*o, "multiple"); m && !m->is_null()) {
      if (!m->is_boolean()) return bad(fmt::format("invalid type: {}, expected a boolean", kind_of(*m)));
      options.multiple = m->get<bool>();
    }
    if (const json* t = find_member(*o, "title"); t && !t->is_null()) {
      if (!t->is_string()) return bad(fmt::format("invalid type: {}, expected a string", kind_of(*t)));
      options.title = t->get<std::string>();
    }
    if (const json* f = find_member(*o, "filters"); f && !f->is_null()) {
      if (!f->is_array()) return bad(fmt::format("invalid type: {}, expected a sequence", kind_of(*f)));
      // One malformed filter rejects the whole call, and no dialog is opened.
      for (const json& e : *f) {
        const json* name = e.is_object() ? find_member(e, "name") : nullptr;
        const json* exts = e.is_object() ? find_member(e, "extensions") : nullptr;
        if (!name || !name->is_string() || !exts || !exts->is_array())
          return bad("a filter is an object with a name and a list of extensions");
        FileFilter filter{name->get<std::string>(), {}};
        for (const json& x : *exts) {
          if (!x.is_string()) return bad(fmt::format("invalid type: {}, expected a string", kind_of(x)));
          filter.extensions.push_back(x.get<std::string>());
        }
        options.filters.push_back(std::move(filter));
      }
    }
  }
  // The answer comes from the callback, which may run after this function and the invocation are
  // gone, so the callback holds the responder itself. inv.responder must not be used after this.
  std::shared_ptr<Responder> responder = std::move(inv.responder);
  bool multiple = options.multiple;
  shell.open_dialog(options, [responder, multiple](std::optional<std::vector<std::string>> paths) {
    // No choice resolves to null and is not an error. Otherwise the shape follows the request and
    // not the count: with multiple set, a single path still arrives as a list of one.
    if (!paths || paths->empty()) return responder->resolve(json(nullptr));
    if (!multiple) return responder->resolve(json(paths->front()));
    json list = json::array();
    for (auto& p : *paths) list.push_back(std::move(p));
    responder->resolve(std::move(list));
  });
}

void process_exit(Shell& shell, Invocation& inv) {
  const json* v = arg(inv, "code");
  if (!v || v->is_null()) return inv.responder->reject(json(missing_arg("exit", "code")));
  // The type test comes first because get would throw on text. The unsigned test is needed because
  // 18446744073709551615 read as int64_t turns into -1 and would pass the range.
  if (!v->is_number_integer() || v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX ||
      (v->is_number_unsigned() && v->get<uint64_t>() > INT32_MAX))
    return inv.responder->reject(json(wrong_type("exit", "code", *v, "i32")));
  int code = static_cast<int>(v->get<int64_t>());
  QM_INFO(kTarget, "The page asked the program to exit with code {}", code);
  inv.responder->resolve(json(nullptr));
  // The shell's own exit path: the engines stop before the process ends.
  shell.exit(code);
}

}  // namespace

bool shell_open_allowed(std::string_view address) {
  // start is the length of the scheme prefix, the place where the word characters must begin.
  size_t start = 0;
  if (address.starts_with("mailto:")) start = 7;
  else if (address.starts_with("tel:")) start = 4;
  else if (address.starts_with("https://")) start = 8;
  else if (address.starts_with("http://")) start = 7;
  else return false;
  // One or more word characters, then any one character but a line feed.
  size_t i = start;
  while (size_t n = word_char_at(address, i)) {
    i += n;
    if (i < address.size() && address[i] != '\n') return true;
  }
  return false;
}

bool opener_url_allowed(std::string_view url) {
  for (std::string_view pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
    if (glob_match(pattern, url)) return true;
  return false;
}

// An empty result means allowed; otherwise the text is the reply to send. Denials are tested first
// so that they win over a grant, and a command matching neither list is refused:
// "plugin:process|exit" from a window not called "main" ends at the last line.
std::optional<std::string> acl_refusal(std::string_view cmd, const CallSource& source) {
  for (const Grant& g : kDenied)
    if (grant_matches(g, cmd, source)) return fmt::format("Command {} not allowed by ACL", cmd);
  for (const Grant& g : kGranted)
    if (grant_matches(g, cmd, source)) return std::nullopt;
  return fmt::format("Command {} not allowed by ACL", cmd);
}

// The result tells whether the command belonged here, not whether it succeeded. It is true after a
// rejection too, so the caller must not answer again; on false nothing has been sent.
bool handle_plugin_call(Shell& shell, Invocation& inv, const CallSource& source) {
  if (!inv.cmd.starts_with(kPluginPrefix)) return false;
  if (auto refusal = acl_refusal(inv.cmd, source)) {
    inv.responder->reject(json(*refusal));
    return true;
  }
  const std::string& cmd = inv.cmd;
  if (cmd == "plugin:dialog|open") {
    dialog_open(shell, inv);
  } else if (cmd == "plugin:opener|open_url") {
    auto url = text_arg(inv, "open_url", "url");
    // text_arg has already sent the rejection, so the call counts as handled.
    if (!url) return true;
    // The comma expression sends the rejection and then returns true.
    if (!opener_url_allowed(*url)) return inv.responder->reject(json("Not allowed to open url " + *url)), true;
    open_address(shell, inv, *url);
  } else if (cmd == "plugin:shell|open") {
    auto path = text_arg(inv, "open", "path");
    if (!path) return true;
    // The argument is named path, but it must be an address with one of four schemes; a plain file
    // path is rejected.
    if (!shell_open_allowed(*path)) return inv.responder->reject(json("Not allowed to open url " + *path)), true;
    open_address(shell, inv, *path);
  } else if (cmd == "plugin:process|exit") {
    process_exit(shell, inv);
  } else if (cmd == "plugin:window|inner_size") {
    auto [w, h] = shell.inner_size();
    json size = json::object();
    size["width"] = w;
    size["height"] = h;
    inv.responder->resolve(std::move(size));
  }
  return true;
}

}  // namespace qm
