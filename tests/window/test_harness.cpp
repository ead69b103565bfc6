// The shared real-window harness itself: what the interface tests rely on.

#include "support/desktop_window.h"
#include "support/engine_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace qm;
namespace fs = std::filesystem;

namespace {
class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL(test::DesktopWindow::available(), test::DesktopWindow::missing_tools());
  }
};
}  // namespace

// The home, the page's storage and the output outlive a restart; each run's
// exit status is kept.
TEST_F(Harness, RestartKeepsTheHome) {
  test::DesktopWindow w;
  ASSERT_TRUE(w.start()) << w.diagnostics();
  EXPECT_TRUE(fs::is_directory(w.data_dir() / "models"));
  EXPECT_EQ(w.page("localStorage.setItem('harness', 'kept'); return localStorage.getItem('harness');"), json("kept"));
  w.stop();
  EXPECT_EQ(w.exit_status(), std::optional<int>(0)) << w.diagnostics();
  ASSERT_TRUE(w.start()) << w.diagnostics();
  EXPECT_EQ(w.page("return localStorage.getItem('harness');"), json("kept")) << w.diagnostics();
  EXPECT_EQ(w.invoke("get_app_info")["value"]["name"], json("Quillmere"));
  std::string out = w.output();
  size_t first = out.find("Application setup complete");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("Application setup complete", first + 1), std::string::npos) << out;
}

TEST_F(Harness, ScreenshotsGoUnderTheBuildTree) {
  test::DesktopWindow w;
  ASSERT_TRUE(w.start()) << w.diagnostics();
  fs::path shot = w.screenshot("started");
  ASSERT_FALSE(shot.empty()) << w.diagnostics();
  EXPECT_EQ(shot, fs::path(QM_BINARY_DIR) / "tests/screenshots/Harness.ScreenshotsGoUnderTheBuildTree/started.png");
  EXPECT_EQ(test::read_file(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// The test handler records what the program opens; the engine options give
// the program ports of its own.
TEST_F(Harness, EngineOptionsAndTheUrlHandler) {
  test::DesktopWindow w;
  uint16_t port = test::free_port();
  ASSERT_TRUE(w.start({.args = {"--main-engine-port", std::to_string(port)}})) << w.diagnostics();
  json r = w.invoke("get_ai_status");
  ASSERT_EQ(r["ok"], json(true)) << dump_json(r);
  EXPECT_EQ(r["value"]["data"]["status"]["port"], json(port)) << dump_json(r);
  EXPECT_TRUE(w.opened_urls().empty());
}
