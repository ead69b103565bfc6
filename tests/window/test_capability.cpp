// The window's capability in the real window: the page reaches exactly the
// granted shell operations, within their scopes.

#include "state.h"
#include "support/capability_cases.h"
#include "support/desktop_window.h"
#include "support/engine_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace qm;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

json rejection(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

// Processes whose command line names `needle` (the test's own folder).
std::vector<std::string> processes_naming(const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find("llama-server") != std::string::npos && cmd.find(needle) != std::string::npos) out.push_back(cmd);
  }
  return out;
}

class Capability : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL(test::DesktopWindow::available(), test::DesktopWindow::missing_tools());
  }
  test::DesktopWindow w_;
};

}  // namespace

TEST_F(Capability, RefusedOperationsAndProgramCommands) {
  ASSERT_TRUE(w_.start()) << w_.diagnostics();
  for (const auto& name : test::kRefusedOperations)
    EXPECT_EQ(w_.invoke(name), rejection("Command " + name + " not allowed by ACL")) << name;
  EXPECT_EQ(w_.invoke("get_documents")["ok"], json(true));
  // The window is as it was: nothing above reached it.
  EXPECT_EQ(w_.window_rect()["width"], json(1280));
}

TEST_F(Capability, AddressesReachTheDefaultHandlerWithinTheirScopes) {
  ASSERT_TRUE(w_.start()) << w_.diagnostics();
  EXPECT_EQ(w_.invoke("plugin:shell|open", {{"path", "https://huggingface.co/Qwen"}}),
            (json{{"ok", true}, {"value", nullptr}}))
      << w_.diagnostics();
  EXPECT_EQ(w_.invoke("plugin:opener|open_url", {{"url", "https://example.org/a?b=c"}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(w_.invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            rejection("Not allowed to open url file:///etc/passwd"));
  EXPECT_EQ(w_.invoke("plugin:shell|open", {{"path", "file:///etc/passwd"}}),
            rejection("Not allowed to open url file:///etc/passwd"));
  auto urls = w_.opened_urls(2);
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://example.org/a?b=c", "https://huggingface.co/Qwen"}))
      << w_.diagnostics();
}

TEST_F(Capability, OpenDialogReturnsThePickedFile) {
  ASSERT_TRUE(w_.start()) << w_.diagnostics();
  fs::path pdf = w_.root() / "picked report.pdf";
  fs::copy_file(fs::path(QM_SOURCE_DIR) / "tests/fixtures/pdf/multipage.pdf", pdf);
  test::FileChooser chooser(w_.display());
  auto pick = [&](bool multiple, const std::function<bool()>& act) {
    json started = w_.script(
        "window.picked = undefined; window.__QUILLMERE__.invoke('plugin:dialog|open', { options: { multiple: " +
        std::string(multiple ? "true" : "false") +
        ", filters: [{ name: 'PDF Documents', extensions: ['pdf'] }] } })"
        ".then(v => { window.picked = { ok: true, value: v }; }, e => { window.picked = { ok: false, error: e }; });"
        "return 'started';");
    EXPECT_EQ(started, json("started"));
    EXPECT_TRUE(act()) << "the chooser did not open or take the keys";
    json r;
    for (int i = 0; i < 400 && !(r = w_.script("return window.picked || null;")).is_object(); ++i)
      std::this_thread::sleep_for(25ms);
    return r;
  };
  EXPECT_EQ(pick(false, [&] { return chooser.choose("Open File", pdf); }), (json{{"ok", true}, {"value", pdf.string()}}))
      << w_.diagnostics();
  EXPECT_EQ(pick(true, [&] { return chooser.choose("Open File", pdf); }),
            (json{{"ok", true}, {"value", json::array({pdf.string()})}}))
      << w_.diagnostics();
  EXPECT_EQ(pick(true, [&] { return chooser.cancel("Open File"); }), (json{{"ok", true}, {"value", nullptr}}));
  // The page kept working while the chooser was open.
  EXPECT_EQ(w_.invoke("get_app_info")["ok"], json(true));
}

// exit(0) takes the close path: the running engine is stopped, the process
// ends with status 0.
TEST_F(Capability, ExitEndsTheProgramAndItsEngine) {
  fs::path model = w_.data_dir() / "models" / DEFAULT_MODEL_FILE;
  fs::create_directories(model.parent_path());
  fs::copy_file(test::test_model("tiny-scripted.gguf"), model);
  ASSERT_TRUE(w_.start()) << w_.diagnostics();
  json status = w_.invoke("get_ai_status");
  ASSERT_EQ(status["value"]["data"]["status"]["running"], json(true)) << dump_json(status) << w_.diagnostics();
  ASSERT_FALSE(processes_naming(w_.root().string()).empty());

  w_.script("window.__QUILLMERE__.invoke('plugin:process|exit', { code: 0 }); return null;");
  EXPECT_EQ(w_.exit_status(30s), std::optional<int>(0)) << w_.diagnostics();
  EXPECT_TRUE(processes_naming(w_.root().string()).empty());
  EXPECT_NE(w_.output().find("The page asked the program to exit with code 0"), std::string::npos);
}
