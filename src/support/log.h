#pragma once
// Structured console logging with an environment-controlled filter.
//
// Every module logs under its own target (a module path such as
// "quillmere_desktop_lib::services::ai_engine"); the filter in the
// QUILLMERE_LOG variable matches on those targets.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

struct Filter {
  std::vector<Directive> directives;
  bool enabled(Level level, std::string_view target) const;
};

// Parses a directive list ("info", "quillmere_desktop_lib::state=debug,warn").
// Returns nothing when any directive does not parse.
std::optional<Filter> parse_filter(std::string_view text);

// The filter for the variable's raw value (unset = nullopt): "info" when unset,
// not valid UTF-8 or unparsable; no directives (silent) when empty.
Filter filter_from_env_value(const std::optional<std::string>& value);

// Whether colours are used given NO_COLOR's raw value.
bool colours_from_env_value(const std::optional<std::string>& value);

// Installs the process-wide logger from QUILLMERE_LOG and NO_COLOR.
void init_from_env();
// Installs a given configuration (tests).
void install(Filter filter, bool colours);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The longest message a line carries; the rest is cut with a marker.
inline constexpr size_t kMaxMessageBytes = 8192;

// A message as a line shows it: one line whatever it holds. Control
// characters (line feeds, escape sequences, NUL, C1 controls) are written
// escaped ("\n", "\x1b", "\u{9b}"), invalid UTF-8 is replaced, and text past
// kMaxMessageBytes is cut with "... [N more bytes]". Outside text reaches log
// lines in paths, names and arguments: it must not forge lines, drive the
// terminal or make one line of megabytes.
std::string escape_message(std::string_view message);

// Formats one console line (without the newline).
std::string format_line(Level level, std::string_view target, std::string_view message, bool colours);

}  // namespace qm::log

#define QM_LOG(level, target, ...)                                              \
  do {                                                                          \
    if (::qm::log::enabled(level, target))                                      \
      ::qm::log::write(level, target, ::fmt::format(__VA_ARGS__));              \
  } while (0)
#define QM_ERROR(target, ...) QM_LOG(::qm::log::Level::Error, target, __VA_ARGS__)
#define QM_WARN(target, ...) QM_LOG(::qm::log::Level::Warn, target, __VA_ARGS__)
#define QM_INFO(target, ...) QM_LOG(::qm::log::Level::Info, target, __VA_ARGS__)
#define QM_DEBUG(target, ...) QM_LOG(::qm::log::Level::Debug, target, __VA_ARGS__)
