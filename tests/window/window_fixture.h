#pragma once
// The one fixture family of the real-window suites, over test::DesktopWindow:
// WindowFixture, the program in its window with the page's waits, for a
// suite that drives the window and the harness; PageFixture, the web
// interface in the light system scheme with the helpers every scenario's
// scripts use and screenshots in both palettes; SchemePageFixture, the same
// under each system scheme. Rows are written while the program is stopped,
// through the core's own database code.
//
// Every helper that can fail returns an AssertionResult for the caller to
// ASSERT: a step that did not happen ends the test there, instead of letting
// the rest of the scenario wait out its own time-outs.

#include "support/page_waits.h"
#include "support/desktop_window.h"
#include "support/lifecycle_helpers.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace qm::e2e {

// The page waits (test::page_waits) and the helpers every scenario's scripts
// use, before a suite's own:
//   polled(what, cmd, pred, ms): `until` the program's answer to `cmd` is one
//     `pred` holds of, and returns that answer; the time-out names the last one;
//   frames(n): resolves after n animation frames;
//   settled(): two frames, then the end of the transitions running by then
//     (spinners and other endless animations keep turning; a progress bar
//     that moves on starts transitions of its own);
//   calls(cmd): the arguments of every `cmd` the page has sent since
//     spy_on_calls().
inline std::string shared_helpers(int default_ms) {
  return test::page_waits(default_ms) + R"JS(const polled = async (what, cmd, pred, ms) => {
  let answer;
  try {
    await until(what, async () => pred(answer = await window.__QUILLMERE__.invoke(cmd, {})), ms);
  } catch (e) {
    throw e.message.startsWith('timed out') ? new Error(e.message + ': ' + JSON.stringify(answer)) : e;
  }
  return answer;
};
const frames = n => new Promise(ok => { const step = () => (--n <= 0 ? ok() : requestAnimationFrame(step)); requestAnimationFrame(step); });
// The helpers' waits are named through constants: the harness lists the quoted
// names of a script's waits for the watchdog, and these are in every script.
const transitionsEnd = 'the transitions to end';
const settled = async () => {
  await frames(2);
  const running = document.getAnimations().filter(
      a => a.playState === 'running' && a.effect.getTiming().iterations !== Infinity);
  await until(transitionsEnd, () => running.every(a => a.playState !== 'running'), 5000);
};
const calls = cmd => (window.__qmCalls || []).filter(c => c.cmd === cmd).map(c => c.args);
)JS";
}

// Page-side helpers of the shell and the settings page: finding by text, the
// gate's checkbox, the terms scrolled to their end.
inline const std::string kHelpers = shared_helpers(20000) + R"JS(
const button = name => Array.from(document.querySelectorAll('button')).find(
    b => b.textContent.trim() === name || b.getAttribute('aria-label') === name);
const hasText = text => document.body.textContent.includes(text);
const box = () => document.querySelector('footer input[type=checkbox]');
const shellShown = () => document.querySelector('[data-app-shell]');
// Scrolls the terms to their end and waits for the checkbox to be enabled.
const termsShown = 'the terms', boxEnabled = 'the checkbox to be enabled';
const scrollTermsToEnd = async () => {
  await until(termsShown, () => document.querySelector('[data-tos-end]'));
  document.querySelector('[data-tos-end]').scrollIntoView({ block: 'end' });
  await until(boxEnabled, () => !box().disabled);
};
)JS";

// The system colour scheme the program starts under.
enum class Scheme { Light, Dark };

inline std::string scheme_name(Scheme s) { return s == Scheme::Dark ? "dark" : "light"; }
// For gtest's names of the parameterised tests: "GetParam() = dark".
inline void PrintTo(Scheme s, std::ostream* os) { *os << scheme_name(s); }

// Equal as JSON values, whatever the order of the members.
inline ::testing::AssertionResult same(const json& got, const std::string& want) {
  if (nlohmann::json::parse(got.dump()) == nlohmann::json::parse(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.dump() << ", want " << want;
}

// Records every call the page sends to the program (window.__qmCalls), from
// the message handler the bridge posts to: the bridge itself is frozen.
inline const char* kCallSpy = R"JS(
if (!window.__qmCalls) {
  window.__qmCalls = [];
  const proto = Object.getPrototypeOf(window.webkit.messageHandlers.quillmere);
  const post = proto.postMessage;
  proto.postMessage = function (message) {
    try { window.__qmCalls.push(JSON.parse(JSON.parse(message).call)); } catch (e) {}
    return post.call(this, message);
  };
}
return true;
)JS";

// The program in its window and its database: a start with the harness's own
// options, and scripts run with the page's waits before them.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL(test::DesktopWindow::available(), test::DesktopWindow::missing_tools());
  }

  virtual test::DesktopStart start_options() const { return {}; }

  ::testing::AssertionResult start() {
    if (!w.start(start_options())) return ::testing::AssertionFailure() << w.diagnostics();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult restart() {
    w.stop();
    return start();
  }

  // What is put before every script of page().
  virtual std::string helpers() const { return test::page_waits(20000); }

  // The value the script returns; {"thrown": ...} when it threw.
  json page(const std::string& body) { return w.page(helpers() + body); }

  // Writes SQL into the database of the test's home while the program is stopped.
  ::testing::AssertionResult seed(const std::string& sql) {
    if (auto failed = test::execute_in_database(w.home(), sql)) return ::testing::AssertionFailure() << *failed;
    return ::testing::AssertionSuccess();
  }

  // A stored acceptance of `version` (the current one unless told).
  ::testing::AssertionResult seed_acceptance(const std::string& version = "1.0.0-beta") {
    return seed("INSERT INTO tos_acceptance (id, tos_version, accepted_at, app_version, device_id, os_version, checksum) "
                "VALUES (1, '" + version + "', '2026-01-01T00:00:00+00:00', '0.1.0', 'test-device', 'Linux', 'x');");
  }

  test::DesktopWindow w;
};

// The web interface in the light system scheme: the scenarios' helpers before
// every script, runs, screenshots and the call spy.
class PageFixture : public WindowFixture {
 protected:
  test::DesktopStart start_options() const override {
    test::DesktopStart o;
    o.env["GTK_THEME"] = "Adwaita";
    return o;
  }

  std::string helpers() const override { return kHelpers; }

  // Whether `r`, a page script's value, is one: not a throw, nor the
  // driver's error.
  ::testing::AssertionResult answered(const json& r) const {
    const bool thrown = r.is_object() && r.contains("thrown");
    const bool refused = r.is_object() && r.contains("error") && r.contains("message") && r.contains("stacktrace");
    if (!thrown && !refused) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.dump() << "\n" << w.diagnostics();
  }

  // Runs a script for what it does: succeeds once it has run to its end.
  ::testing::AssertionResult run(const std::string& body) {
    json r = page("await (async () => {\n" + body + "\n})();\nreturn 'ran';");
    if (r == json("ran")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.dump() << "\n" << w.diagnostics();
  }

  // The screen as it is, named after the palette it shows: "<name>-dark"
  // or "<name>-light".
  ::testing::AssertionResult shot(const std::string& name) {
    json dark = page("await settled(); return document.documentElement.classList.contains('dark');");
    if (!dark.is_boolean()) return ::testing::AssertionFailure() << "before " << name << ": " << dark.dump();
    return screenshot(name + (dark.get<bool>() ? "-dark" : "-light"));
  }

  // The screen as it is in the light and in the dark palette; the page's own
  // palette is put back after.
  ::testing::AssertionResult shots(const std::string& name) {
    json was = page("return document.documentElement.classList.contains('dark');");
    if (!was.is_boolean()) return ::testing::AssertionFailure() << "before " << name << ": " << was.dump();
    for (const char* scheme : {"light", "dark"}) {
      const std::string dark = std::string(scheme) == "dark" ? "true" : "false";
      auto shown = run("document.documentElement.classList.toggle('dark', " + dark + "); await settled();");
      if (!shown) return shown << "(" << name << "-" << scheme << ")";
      if (auto taken = screenshot(name + "-" + scheme); !taken) return taken;
    }
    return run("document.documentElement.classList.toggle('dark', " + std::string(was.get<bool>() ? "true" : "false") +
               "); await settled();");
  }

  // Installs kCallSpy on the page as it is now (a start loads a new one).
  ::testing::AssertionResult spy_on_calls() {
    json r = w.script(kCallSpy);
    if (r == json(true)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no call spy: " << r.dump();
  }

 private:
  ::testing::AssertionResult screenshot(const std::string& name) {
    if (w.screenshot(name).empty()) return ::testing::AssertionFailure() << "no screenshot " << name << "\n" << w.diagnostics();
    return ::testing::AssertionSuccess();
  }
};

// The same, run once in the light and once in the dark system scheme: for a
// test of how the page follows the system's scheme.
class SchemePageFixture : public PageFixture, public ::testing::WithParamInterface<Scheme> {
 protected:
  test::DesktopStart start_options() const override {
    test::DesktopStart o = PageFixture::start_options();
    o.env["GTK_THEME"] = GetParam() == Scheme::Dark ? "Adwaita:dark" : "Adwaita";
    return o;
  }
};

}  // namespace qm::e2e
