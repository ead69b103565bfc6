/*
 * Decides which log messages pass a list of target and level directives, and prints those that do
 * as one escaped line each on stdout. The logging macros call enabled first and write second;
 * write does not consult the filter, so a direct call prints at any level. The filter and the
 * colour switch are shared by the whole process and sit behind one mutex, which enabled and write
 * each take separately. Until install replaces them, Info and above is printed in colour.
 */
#include "support/log.h"

#include "support/time.h"
#include "support/utf8.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qm::log {
namespace {

std::mutex g_mutex;  // guards g_filter, g_colours and writes to stdout
Filter g_filter{{{"", Level::Info}}};
bool g_colours = true;

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  // Lowers ASCII letters only, so "WARN" and "Warn" match whatever the locale is.
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// The accepted characters leave out '=' and ',', which the directive list uses as separators, and
// spaces.
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A target directive covers the module itself and the modules below it.
bool covers(std::string_view directive_target, std::string_view target) {
  // An empty directive target is the default for every module, and being the shortest it loses to
  // any named one that matches.
  if (directive_target.empty()) return true;
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  // "app::state" covers "app::state" and "app::state::db" but not "app::state_machine", because
  // the prefix must end at a "::" or at the end of the target.
  return target.size() == directive_target.size() || target.substr(directive_target.size(), 2) == "::";
}

}  // namespace

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!covers(d.target, target)) continue;
    // The longest matching target wins whatever its place in the list. With >= the later of two
    // equally long ones wins, so "info,debug" gives Debug.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best) return false;
  // Levels grow with verbosity: a Warn directive (2) passes Error (1) and stops Info (3). A
  // directive of Off (0) passes nothing.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Empty parts are skipped, so "info,,warn" and a trailing comma parse, and an empty text gives
    // a filter without directives.
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level before it is tried as a target, so a module called
        // "debug" can only be named with an explicit level.
        if (auto lvl = parse_level(part)) {
          f.directives.push_back({"", *lvl});
        } else if (valid_target(part)) {
          // A target without a level lets everything from it through.
          f.directives.push_back({std::string(part), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view tgt = trim(part.substr(0, eq));
        std::string_view lvl_text = trim(part.substr(eq + 1));
        auto lvl = parse_level(lvl_text);
        // One bad directive rejects the whole list. The split is at the first '=', so "a=b=info"
        // fails on the level "b=info".
        if (!lvl || !valid_target(tgt)) return std::nullopt;
        f.directives.push_back({std::string(tgt), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}

Filter filter_from_env_value(const std::optional<std::string>& value) {
  Filter fallback{{{"", Level::Info}}};
  if (!value) return fallback;
  if (!utf8::is_valid(*value)) return fallback;
  auto parsed = parse_filter(*value);
  if (!parsed) return fallback;
  return *parsed;
}

// Any non-empty value turns colours off, "0" included.
bool colours_from_env_value(const std::optional<std::string>& value) { return !value || value->empty(); }

void init_from_env() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  install(filter_from_env_value(get("QUILLMERE_LOG")), colours_from_env_value(get("NO_COLOR")));
}

void install(Filter filter, bool colours) {
  std::lock_guard lock(g_mutex);
  g_filter = std::move(filter);
  g_colours = colours;
}

bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(g_mutex);
  return g_filter.enabled(level, target);
}

std::string escape_message(std::string_view message) {
  const size_t total = message.size();
  std::string_view kept = message.substr(0, std::min(total, kMaxMessageBytes));
  // Never cut inside a character: back up to the start of the one cut through.
  if (kept.size() < total) {
    // For a three-byte character starting at byte 8190, end steps from 8192 to 8190 and the whole
    // character is dropped. The distance limit stops the walk in a long run of stray continuation
    // bytes.
    size_t end = kept.size();
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80 && kept.size() - end < 4) --end;
    kept = kept.substr(0, end);
  }
  std::string text = utf8::sanitize(kept);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a signed char from 0x80 up would be negative and pass the test for control
    // characters below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F: C1 controls (CSI among them) drive terminals too.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // Both bytes of the C1 character are consumed by the one escape.
      ++i;
    } else out.push_back(static_cast<char>(c));
  }
  // Counts bytes of the original message, before escaping: 10000 bytes cut at 8190 report 1810
  // more.
  if (kept.size() < total) out += fmt::format("... [{} more bytes]", total - kept.size());
  return out;
}

std::string format_line(Level level, std::string_view target, std::string_view message, bool colours) {
  const char* name = "TRACE";
  const char* colour = "\x1b[35m";
  switch (level) {
    case Level::Error: name = "ERROR"; colour = "\x1b[31m"; break;
    case Level::Warn: name = " WARN"; colour = "\x1b[33m"; break;
    case Level::Info: name = " INFO"; colour = "\x1b[32m"; break;
    case Level::Debug: name = "DEBUG"; colour = "\x1b[34m"; break;
    default: break;
  }
  std::string ts = time::now_rfc3339_micros();
  // Escaped before the colour codes are added, so the line's own escape sequences stay intact.
  const std::string text = escape_message(message);
  if (colours) {
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", ts, colour, name, target, text);
  }
  return fmt::format("{} {} {}: {}", ts, name, target, text);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Held from the timestamp to the flush, so lines from several threads neither mix nor appear out
  // of order. The mutex is not recursive: nothing called under it may log.
  std::lock_guard lock(g_mutex);
  std::string line = format_line(level, target, message, g_colours);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qm::log
