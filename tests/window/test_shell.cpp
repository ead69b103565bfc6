// The terms gate and the application shell in the real window: the real core,
// WebKitGTK under Xvfb, driven through WebKitWebDriver. Rows a test needs are
// written while the program is stopped, through the core's own database code.

#include "window/window_fixture.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace qm;
using e2e::Scheme;
using e2e::same;
using e2e::scheme_name;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The gate keeps the page's dark start-up look whatever the system's scheme:
// its screens are photographed as they are (shot), in that one palette.
class Shell : public e2e::PageFixture {};

// The first start under the light and under the dark system scheme.
class ShellUnderScheme : public e2e::SchemePageFixture {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(SystemScheme, ShellUnderScheme, ::testing::Values(Scheme::Light, Scheme::Dark),
                         [](const ::testing::TestParamInfo<Scheme>& p) { return scheme_name(p.param); });

// First start: the gate with its critical sections open; nothing can be
// accepted before the end of the terms was seen; accepting leads to the shell,
// which follows the system's scheme, and the next start goes there directly.
TEST_P(ShellUnderScheme, FirstStartGateToShell) {
  ASSERT_TRUE(start());
  json top = page(R"JS(
    await until('the gate', () => button('I Accept'));
    const content = (await window.__QUILLMERE__.invoke('get_tos_content', {}));
    const sections = Array.from(document.querySelectorAll('[data-section]'));
    const expanded = sections.filter(s => s.querySelector('button').getAttribute('aria-expanded') === 'true')
                             .map(s => s.dataset.section);
    box().click();
    return {
      critical: content.sections.filter(s => s.is_critical).map(s => s.id),
      expanded,
      sections: sections.length,
      line: document.querySelector('header p').textContent,
      boxDisabled: box().disabled,
      boxTicked: box().checked,
      acceptDisabled: button('I Accept').disabled,
      hint: hasText('Scroll down to read all sections before accepting'),
      reacceptBar: hasText('Our Terms of Service have been updated.'),
      dark: document.documentElement.classList.contains('dark'),
    };
  )JS");
  ASSERT_TRUE(answered(top));
  EXPECT_FALSE(top["critical"].empty());
  EXPECT_EQ(top["expanded"], top["critical"]);
  EXPECT_EQ(top["sections"], json(10));
  EXPECT_EQ(top["line"], json("Quillmere Desktop Beta v1.0.0-beta · Last updated: 2025-01-25"));
  EXPECT_EQ(top["boxDisabled"], json(true));
  EXPECT_EQ(top["boxTicked"], json(false));
  EXPECT_EQ(top["acceptDisabled"], json(true));
  EXPECT_EQ(top["hint"], json(true));
  EXPECT_EQ(top["reacceptBar"], json(false));
  EXPECT_EQ(top["dark"], json(true)) << "the gate keeps the page's dark start-up look";
  ASSERT_TRUE(shot("gate-top"));

  json end = page("await scrollTermsToEnd(); return { hint: hasText('Scroll down to read all sections before accepting') };");
  ASSERT_TRUE(answered(end));
  EXPECT_EQ(end["hint"], json(false)) << end.dump();
  ASSERT_TRUE(shot("gate-end"));

  // Every text the footer shows is recorded from before the press on.
  json accepted = page(R"JS(
    box().click();
    await until('the box to be ticked', () => box().checked);
    const enabled = !button('I Accept').disabled;
    const seen = new Set();
    const record = () => document.querySelectorAll('footer button').forEach(b => seen.add(b.textContent.trim()));
    const observer = new MutationObserver(record);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    button('I Accept').click();
    await until('the shell', shellShown);
    observer.disconnect();
    await until('the sidebar', () => document.querySelector('aside[aria-label=Folders]'));
    return {
      enabled,
      accepting: seen.has('Accepting...'),
      header: !!button('Toggle sidebar') && !!button('Settings') && hasText('Quillmere') && hasText('Beta'),
      search: !!document.querySelector('input[type=search][placeholder="Search documents..."]'),
    };
  )JS");
  EXPECT_TRUE(same(accepted, R"({"enabled":true,"accepting":true,"header":true,"search":true})"))
      << accepted.dump() << w.diagnostics();

  // The shell applies the system appearance: the dark start-up look goes
  // under a light system, and stays under a dark one once the shell has
  // painted.
  const std::string want = GetParam() == Scheme::Dark ? "true" : "false";
  EXPECT_TRUE(run("await until('the shell', shellShown); await frames(2);"
                  "await until('the system scheme', () => document.documentElement.classList.contains('dark') === " +
                  want + ");"));
  ASSERT_TRUE(shot("shell-empty"));
  EXPECT_EQ(w.csp_violations(), json::array());

  ASSERT_TRUE(restart());
  json again = page(R"JS(
    await until('a screen', () => shellShown() || button('I Accept'));
    return { shell: !!shellShown(), gate: !!button('I Accept') };
  )JS");
  EXPECT_TRUE(same(again, R"({"shell":true,"gate":false})")) << again.dump();
  EXPECT_EQ(w.csp_violations(), json::array());
}

// An acceptance of other terms asks again, with the amber bar.
TEST_F(Shell, OtherTermsVersionAsksAgain) {
  ASSERT_TRUE(seed_acceptance("0.9.0-beta"));
  ASSERT_TRUE(start());
  json r = page(R"JS(
    await until('the gate', () => button('I Accept'));
    return { bar: hasText('Our Terms of Service have been updated. Please review and accept the new terms to continue.'),
             shell: !!shellShown() };
  )JS");
  EXPECT_TRUE(same(r, R"({"bar":true,"shell":false})")) << r.dump() << w.diagnostics();
  ASSERT_TRUE(shot("gate-reaccept"));
  EXPECT_EQ(w.csp_violations(), json::array());
}

// With a database that cannot be opened the acceptance fails; the gate stays,
// shows why above the checkbox and can be pressed again.
TEST_F(Shell, FailedAcceptanceStaysOnTheGate) {
  ASSERT_TRUE(seed("SELECT 1;"));  // the database exists, keyed with the default passphrase
  write_file(w.root() / "xdg-config/quillmere/config.json", R"({"database_passphrase": "not-the-right-one"})");
  ASSERT_TRUE(start());
  ASSERT_TRUE(run("await scrollTermsToEnd();"));
  json r = page(R"JS(
    box().click();
    const results = [];
    for (let i = 0; i < 2; i++) {
      await until('I Accept enabled', () => !button('I Accept').disabled);
      button('I Accept').click();
      await until('the error', () => document.querySelector('footer [role=alert]'));
      await until('the button back', () => button('I Accept') && !button('I Accept').disabled);
      const alert = document.querySelector('footer [role=alert]');
      results.push({ text: alert.textContent,
                     aboveCheckbox: !!(alert.compareDocumentPosition(box()) & Node.DOCUMENT_POSITION_FOLLOWING) });
    }
    return { results, shell: !!shellShown() };
  )JS");
  json one = {{"text", "Failed to accept ToS"}, {"aboveCheckbox", true}};
  EXPECT_TRUE(same(r, json({{"results", json::array({one, one})}, {"shell", false}}).dump())) << r.dump() << w.diagnostics();
  ASSERT_TRUE(shot("gate-accept-failed"));
}

// The header's controls change the preferences; the stored ones come back
// after a restart in the stored form {"state": ..., "version": 0}.
TEST_F(Shell, HeaderPreferencesSurviveARestart) {
  ASSERT_TRUE(seed_acceptance("1.0.0-beta"));
  ASSERT_TRUE(start());
  json changed = page(R"JS(
    await until('the shell', shellShown);
    button('Toggle sidebar').click();
    button('List view').click();
    const search = document.querySelector('input[type=search]');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    set.call(search, 'invoice');
    search.dispatchEvent(new Event('input', { bubbles: true }));
    const aside = document.querySelector('aside[aria-label=Folders]');
    await until('the sidebar to close', () => aside.getBoundingClientRect().width === 0);
    return {
      sidebar: aside.getBoundingClientRect().width,
      list: button('List view').getAttribute('aria-pressed'),
      grid: button('Grid view').getAttribute('aria-pressed'),
      search: search.value,
    };
  )JS");
  EXPECT_TRUE(same(changed, R"({"sidebar":0,"list":"true","grid":"false","search":"invoice"})"))
      << changed.dump() << w.diagnostics();

  ASSERT_TRUE(restart());
  json after = page(R"JS(
    await until('the shell', shellShown);
    return {
      stored: JSON.parse(localStorage.getItem('quillmere-ui-storage')),
      list: button('List view').getAttribute('aria-pressed'),
      sidebar: document.querySelector('aside[aria-label=Folders]').getBoundingClientRect().width,
    };
  )JS");
  EXPECT_TRUE(same(after, R"({"stored":{"state":{"sidebarOpen":false,"sidebarWidth":240,"viewMode":"list",
                                   "theme":"system"},"version":0},"list":"true","sidebar":0})"))
      << after.dump();
  EXPECT_EQ(w.csp_violations(), json::array());
}

// "Decline & Exit" ends the program with status 0 and its engine with it.
TEST_F(Shell, DeclineEndsTheProgramAndItsEngine) {
  test::place_default_model(w.home(), test::test_model("tiny-scripted.gguf"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(run("await until('the gate', () => button('Decline & Exit'));"
                  "await polled('the engine to run', 'get_ai_status', s => s.data.status.running, 60000);"));
  auto engines = test::engines_naming(w.home().string());
  ASSERT_FALSE(engines.empty()) << w.diagnostics();

  w.script("Array.from(document.querySelectorAll('button')).find(b => b.textContent.trim() === 'Decline & Exit').click();");
  EXPECT_EQ(w.exit_status(30s), std::optional<int>(0)) << w.diagnostics();
  for (pid_t pid : engines) EXPECT_TRUE(test::process_ended(pid)) << "llama-server " << pid << " is still running";
}
