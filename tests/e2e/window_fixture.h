#pragma once
// What the real-window suites share: a fixture over test::DesktopWindow run
// once in the light and once in the dark system scheme, page-side helpers put
// before every script, and rows written while the program is stopped, through
// the core's own database code.

#include "support/page_waits.h"
#include "support/desktop_window.h"
#include "support/lifecycle_helpers.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qm::e2e {

// Page-side helpers put before every script: waiting, finding by text.
inline const std::string kHelpers = test::page_waits(20000) + R"JS(
const button = name => Array.from(document.querySelectorAll('button')).find(
    b => b.textContent.trim() === name || b.getAttribute('aria-label') === name);
const hasText = text => document.body.textContent.includes(text);
const box = () => document.querySelector('footer input[type=checkbox]');
const shellShown = () => document.querySelector('[data-app-shell]');
)JS";

// The system colour scheme the program starts under.
enum class Scheme { Light, Dark };

inline std::string scheme_name(Scheme s) { return s == Scheme::Dark ? "dark" : "light"; }

// Equal as JSON values, whatever the order of the members.
inline ::testing::AssertionResult same(const json& got, const std::string& want) {
  if (nlohmann::json::parse(got.dump()) == nlohmann::json::parse(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.dump() << ", want " << want;
}

class WindowTest : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL(test::DesktopWindow::available(), test::DesktopWindow::missing_tools());
  }

  test::DesktopStart start_options() const {
    test::DesktopStart o;
    o.env["GTK_THEME"] = GetParam() == Scheme::Dark ? "Adwaita:dark" : "Adwaita";
    return o;
  }

  ::testing::AssertionResult start() {
    if (!w.start(start_options())) return ::testing::AssertionFailure() << w.diagnostics();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult restart() {
    w.stop();
    return start();
  }

  json page(const std::string& body) { return w.page(std::string(kHelpers) + body); }

  // Taken once the page's transitions have ended (spinners keep turning).
  void shot(const std::string& name) {
    w.page(std::string(kHelpers) +
           "await new Promise(ok => requestAnimationFrame(() => requestAnimationFrame(ok)));"
           "await until('the transitions to end', () => document.getAnimations().every("
           "a => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity), 5000);");
    w.screenshot(name + "-" + scheme_name(GetParam()));
  }

  // Writes SQL into the database of the test's home while the program is stopped.
  void seed(const std::string& sql) {
    auto failed = test::execute_in_database(w.home(), sql);
    ASSERT_FALSE(failed) << *failed;
  }

  // A stored acceptance of `version` (the current one unless told).
  void seed_acceptance(const std::string& version = "1.0.0-beta") {
    seed("INSERT INTO tos_acceptance (id, tos_version, accepted_at, app_version, device_id, os_version, checksum) "
         "VALUES (1, '" + version + "', '2026-01-01T00:00:00+00:00', '0.1.0', 'test-device', 'Linux', 'x');");
  }

  test::DesktopWindow w;
};

}  // namespace qm::e2e
