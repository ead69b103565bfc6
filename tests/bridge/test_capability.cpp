// The window's capability through the real bridge process: the shell's own
// operations pass it before any command is dispatched.

#include "support/bridge_process.h"
#include "support/capability_cases.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace qm;
using test::BridgeProcess;
using test::TempDir;

namespace {
// Checks the replies a real bridge process gives to calls on the shell's own operations. Each test
// starts its own process on a fresh temporary home, waits until it is ready, then compares whole
// JSON replies, so a changed word in an error text fails it. Refusals differ by cause: an
// operation that is not granted, an unknown command, unusable arguments, or a target that may not
// be opened.
json rejection(const std::string& text) { return json{{"ok", false}, {"error", text}}; }
}  // namespace

TEST(BridgeCapability, RefusesWhatIsNotGranted) {
  // Declared before the process so that it is destroyed after it: the home folder outlives the
  // program using it.
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  for (const auto& name : test::kRefusedOperations)
    EXPECT_EQ(p.invoke(name, json::object()), rejection("Command " + name + " not allowed by ACL")) << name;
  // Program commands are not subject to it.
  EXPECT_EQ(p.invoke("get_app_info")["ok"], json(true));
  // Without the "plugin:" prefix the name is looked up as an ordinary command, hence "not found"
  // instead of the ACL text.
  EXPECT_EQ(p.invoke("dialog|open"), rejection("Command dialog|open not found"));
}

TEST(BridgeCapability, GrantedOperationsWithoutAWindow) {
  TempDir home;
  BridgeProcess p(home.path());
  ASSERT_TRUE(p.ready()) << p.output();
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(p.invoke("plugin:window|inner_size"), (json{{"ok", true}, {"value", {{"width", 1280}, {"height", 800}}}}));
  // No window, no dialog: as if the user cancelled.
  EXPECT_EQ(p.invoke("plugin:dialog|open", {{"options", {{"multiple", true}}}}), (json{{"ok", true}, {"value", nullptr}}));
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  // Argument errors name the operation without its plugin prefix: "plugin:opener|open_url" is
  // reported as `open_url`. Both exit rows need an unusable code, since one process serves the
  // whole table.
  const Case cases[] = {
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {"plugin:shell|open", {{"path", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {"plugin:shell|open", {{"path", "https://"}}, "Not allowed to open url https://"},
      {"plugin:shell|open", {{"path", "https://-x.org"}}, "Not allowed to open url https://-x.org"},
      {"plugin:shell|open", {{"path", "/usr/bin/xterm"}}, "Not allowed to open url /usr/bin/xterm"},
      {"plugin:opener|open_url", json::object(),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"plugin:shell|open", {{"path", 5}}, "invalid args `path` for command `open`: invalid type: integer `5`, expected a string"},
      {"plugin:process|exit", json::object(), "invalid args `code` for command `exit`: command exit missing required key code"},
      {"plugin:process|exit", {{"code", "0"}},
       "invalid args `code` for command `exit`: invalid type: string \"0\", expected i32"},
      {"plugin:dialog|open", {{"options", {{"multiple", "yes"}}}},
       "invalid args `options` for command `open`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.invoke(c.cmd, c.args), rejection(c.error)) << c.cmd << " " << dump_json(c.args);
  // Still running: none of these reached the exit path.
  EXPECT_EQ(p.invoke("get_app_info")["ok"], json(true));
}
