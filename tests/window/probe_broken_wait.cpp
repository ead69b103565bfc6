// A test broken on purpose, run only by the harness's own test
// (Harness.AWaitThatNeverEndsIsReportedBeforeTheTimeout): the program's engine
// is a stand-in that accepts connections and never answers, and the page
// waits for the engine far longer than the test is given. Its watchdog must
// end it in time, naming that wait and showing the program's log.

#include "support/desktop_window.h"
#include "support/lifecycle_helpers.h"
#include "support/page_waits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace qm;
namespace fs = std::filesystem;

TEST(BrokenWait, TheEngineNeverAnswers) {
  test::DesktopWindow w;
  fs::path bin = w.root() / "bin";
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_hard_link(QM_DESKTOP_EXE, bin / "quillmere-desktop", ec);
  if (ec) fs::copy_file(QM_DESKTOP_EXE, bin / "quillmere-desktop");
  fs::create_symlink(QM_ENGINE_STAND_IN, bin / "llama-server");
  ASSERT_TRUE(w.start({.executable = bin / "quillmere-desktop"})) << w.diagnostics();
  // The harness's test looks for processes of this folder once the probe has ended.
  std::cout << "[probe] root " << w.root().string() << std::endl;
  // The model appears once the program runs, so that its engine starts on
  // the page's call and not before the window shows.
  fs::path script = w.root() / "silent.json";
  std::ofstream(script) << R"({"health": "silent"})";
  test::place_default_model(w.home(), script);
  json r = w.page(test::page_waits(20000) + R"JS(
    let status = null;
    window.__QUILLMERE__.invoke('start_ai_engine', {}).then(s => { status = s; });
    await until('the engine to answer its health check', () => status && status.data.status.running, 120000);
  )JS");
  FAIL() << "the wait ended: " << r.dump();
}
