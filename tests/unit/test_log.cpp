/*
 * Checks how log settings and log text are turned into filters, colour choices and finished lines.
 * The environment value is passed in as an optional string, with nullopt for an unset variable, so
 * the tests set nothing in the process environment. Filter and escaping rules are tables run by a
 * loop, and further checks cover line layout and the length limit.
 */
#include "support/log.h"

#include <gtest/gtest.h>

using namespace qm;
using log::Level;

namespace {
// kState and kEngine both lie below kRoot in the module path, which is what lets the table tell a
// directive for a parent from one for a sibling.
constexpr const char* kState = "quillmere_desktop_lib::state";
constexpr const char* kRoot = "quillmere_desktop_lib";
constexpr const char* kEngine = "quillmere_desktop_lib::services::ai_engine";
}  // namespace

TEST(LogFilter, FromEnvironmentValueTable) {
  struct Case {
    std::optional<std::string> value;
    Level level;
    const char* target;
    bool enabled;
  };
  // Rows come mostly in pairs around a threshold: "debug" lets Debug through and stops Trace. The
  // "::st" row shows that a target must match whole path segments, as "st" is only the beginning
  // of "state".
  std::vector<Case> cases = {
      {std::nullopt, Level::Info, kState, true},
      {std::nullopt, Level::Debug, kState, false},
      {std::string("debug"), Level::Debug, kState, true},
      {std::string("debug"), Level::Trace, kState, false},
      {std::string("warn"), Level::Info, kRoot, false},
      {std::string("warn"), Level::Warn, kRoot, true},
      // A target directive covers that module and those below it, nothing else.
      {std::string("quillmere_desktop_lib::state=debug"), Level::Debug, kState, true},
      {std::string("quillmere_desktop_lib::state=debug"), Level::Info, kRoot, false},
      {std::string("quillmere_desktop_lib=debug"), Level::Debug, kEngine, true},
      {std::string("quillmere_desktop_lib::st=debug"), Level::Debug, kState, false},
      {std::string("warn,quillmere_desktop_lib::state=debug"), Level::Debug, kState, true},
      {std::string("warn,quillmere_desktop_lib::state=debug"), Level::Info, kEngine, false},
      // Unparsable or not UTF-8: "info".
      {std::string("quillmere=loud"), Level::Info, kState, true},
      {std::string("quillmere=loud"), Level::Debug, kState, false},
      {std::string("a b c"), Level::Info, kRoot, true},
      {std::string("\xff\xfe"), Level::Info, kRoot, true},
      {std::string("\xff\xfe"), Level::Debug, kRoot, false},
      // Set but empty: no directives, nothing at all.
      {std::string(""), Level::Error, kRoot, false},
      {std::string("off"), Level::Error, kRoot, false},
  };
  for (const auto& c : cases) {
    // An unset value and an empty one give different filters, so the trace must tell them apart.
    SCOPED_TRACE(c.value ? *c.value : std::string("<unset>"));
    EXPECT_EQ(log::filter_from_env_value(c.value).enabled(c.level, c.target), c.enabled);
  }
}

TEST(LogFilter, Colours) {
  EXPECT_TRUE(log::colours_from_env_value(std::nullopt));
  // An empty value counts like an unset one here, unlike in the filter, where empty silences even
  // errors.
  EXPECT_TRUE(log::colours_from_env_value(std::string("")));
  EXPECT_FALSE(log::colours_from_env_value(std::string("1")));
  std::string plain = log::format_line(Level::Info, kRoot, "hello", false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find("INFO quillmere_desktop_lib: hello"), std::string::npos);
  EXPECT_NE(log::format_line(Level::Info, kRoot, "hello", true).find('\x1b'), std::string::npos);
}

TEST(LogLine, MessagesAreOneLineOfBoundedLength) {
  // The NUL is appended as a char because a plain literal would end there. The split literal after
  // \x9b keeps the following "2" from being read as part of the hex escape.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, ünïcode €", "plain text, ünïcode €"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul") + '\0' + "\x1b[2J\x7f", "nul\\x00\\x1b[2J\\x7f"},
      {"csi \xc2\x9b" "2J, nbsp \xc2\xa0", "csi \\u{9b}2J, nbsp \xc2\xa0"},
      {"bad \xff utf-8", "bad \xef\xbf\xbd utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::escape_message(c.in), c.out) << c.in;

  // Cut at the limit, never inside a character, with what was left out.
  std::string long_text = std::string(log::kMaxMessageBytes - 1, 'x') + "€" + std::string(100, 'y');
  std::string cut = log::escape_message(long_text);
  // The x run leaves one byte below the limit and "€" takes three in UTF-8, so the whole character
  // goes: 3 + 100 = 103 bytes left out. The note itself comes on top of the limit.
  EXPECT_EQ(cut, std::string(log::kMaxMessageBytes - 1, 'x') + "... [103 more bytes]");
  EXPECT_EQ(log::format_line(Level::Info, "t", "a\nb", false).find('\n'), std::string::npos);
}
