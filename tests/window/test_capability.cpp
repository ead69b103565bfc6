// The window's capability in the real window: the page reaches exactly the
// granted shell operations, within their scopes.

#include "app/state.h"
#include "support/capability_cases.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"
#include "window_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace qm;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Drives the real program from inside its page and compares whole JSON answers: ok with a value,
// or not ok with the error text that rejection builds. Each test prepares its files, starts the
// window, then calls commands through it. Effects outside the page are checked as well, such as
// the addresses handed on, the exit status and the engine processes, because an answer alone does
// not show what the program did.
json rejection(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

class Capability : public e2e::WindowFixture {};

}  // namespace

TEST_F(Capability, RefusedOperationsAndProgramCommands) {
  ASSERT_TRUE(w.start()) << w.diagnostics();
  for (const auto& name : test::kRefusedOperations)
    EXPECT_EQ(w.invoke(name), rejection("Command " + name + " not allowed by ACL")) << name;
  // A program command still answers, so the refusals above are not just a dead connection.
  EXPECT_EQ(w.invoke("get_documents")["ok"], json(true));
  // The window is as it was: nothing above reached it.
  EXPECT_EQ(w.window_rect()["width"], json(1280));
}

TEST_F(Capability, AddressesReachTheDefaultHandlerWithinTheirScopes) {
  ASSERT_TRUE(w.start()) << w.diagnostics();
  EXPECT_EQ(w.invoke("plugin:shell|open", {{"path", "https://huggingface.co/Qwen"}}),
            (json{{"ok", true}, {"value", nullptr}}))
      << w.diagnostics();
  EXPECT_EQ(w.invoke("plugin:opener|open_url", {{"url", "https://example.org/a?b=c"}}),
            (json{{"ok", true}, {"value", nullptr}}));
  // The operation itself is granted here and only its argument is out of scope, hence a different
  // message from the ACL refusal.
  EXPECT_EQ(w.invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            rejection("Not allowed to open url file:///etc/passwd"));
  EXPECT_EQ(w.invoke("plugin:shell|open", {{"path", "file:///etc/passwd"}}),
            rejection("Not allowed to open url file:///etc/passwd"));
  // The list is sorted so that arrival order does not matter. Exactly two addresses are expected,
  // so a refused one that got through would show.
  auto urls = w.opened_urls(2);
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"https://example.org/a?b=c", "https://huggingface.co/Qwen"}))
      << w.diagnostics();
}

TEST_F(Capability, OpenDialogReturnsThePickedFile) {
  ASSERT_TRUE(w.start()) << w.diagnostics();
  fs::path pdf = w.root() / "picked report.pdf";
  fs::copy_file(fs::path(QM_SOURCE_DIR) / "tests/fixtures/pdf/multipage.pdf", pdf);
  test::FileChooser chooser(w.display());
  // How the last wait for the page's answer ended, for the messages below.
  ::testing::AssertionResult answer = ::testing::AssertionSuccess();
  // Opens the dialog, lets act work the chooser, then polls for the answer. On a timeout r is not
  // an object, so the caller's comparison fails and answer says why.
  auto pick = [&](bool multiple, const std::function<bool()>& act) {
    // The script returns at once instead of waiting for the promise, which settles only after act
    // has used the chooser. Clearing window.picked first keeps an earlier answer from being read
    // as the new one.
    json started = w.script(
        "window.picked = undefined; window.__QUILLMERE__.invoke('plugin:dialog|open', { options: { multiple: " +
        std::string(multiple ? "true" : "false") +
        ", filters: [{ name: 'PDF Documents', extensions: ['pdf'] }] } })"
        ".then(v => { window.picked = { ok: true, value: v }; }, e => { window.picked = { ok: false, error: e }; });"
        "return 'started';");
    EXPECT_EQ(started, json("started"));
    EXPECT_TRUE(act()) << "the chooser did not open or take the keys";
    json r;
    answer = test::wait_until("the dialog's answer in the page", 10s,
                              [&] { return (r = w.script("return window.picked || null;")).is_object(); }, 25ms);
    return r;
  };
  EXPECT_EQ(pick(false, [&] { return chooser.choose("Open File", pdf); }), (json{{"ok", true}, {"value", pdf.string()}}))
      << answer.message() << "\n" << w.diagnostics();
  // With multiple set, even a single file comes back in an array, while a cancel gives null and
  // not an empty array.
  EXPECT_EQ(pick(true, [&] { return chooser.choose("Open File", pdf); }),
            (json{{"ok", true}, {"value", json::array({pdf.string()})}}))
      << answer.message() << "\n" << w.diagnostics();
  EXPECT_EQ(pick(true, [&] { return chooser.cancel("Open File"); }), (json{{"ok", true}, {"value", nullptr}}))
      << answer.message();
  // The page kept working while the chooser was open.
  EXPECT_EQ(w.invoke("get_app_info")["ok"], json(true));
}

// exit(0) takes the close path: the running engine is stopped, the process
// ends with status 0.
TEST_F(Capability, ExitEndsTheProgramAndItsEngine) {
  // The model is in place before the start, so the engine is already running when the status is
  // asked for.
  fs::path model = w.data_dir() / "models" / DEFAULT_MODEL_FILE;
  fs::create_directories(model.parent_path());
  fs::copy_file(test::test_model("tiny-scripted.gguf"), model);
  ASSERT_TRUE(w.start()) << w.diagnostics();
  json status = w.invoke("get_ai_status");
  ASSERT_EQ(status["value"]["data"]["status"]["running"], json(true)) << dump_json(status) << w.diagnostics();
  // Without this check the empty list after the exit would prove nothing.
  ASSERT_FALSE(test::engines_naming(w.root().string()).empty());

  // The promise is not awaited, since the program may end before it can answer.
  w.script("window.__QUILLMERE__.invoke('plugin:process|exit', { code: 0 }); return null;");
  EXPECT_EQ(w.exit_status(30s), std::optional<int>(0)) << w.diagnostics();
  EXPECT_TRUE(test::engines_naming(w.root().string()).empty());
  EXPECT_NE(w.output().find("The page asked the program to exit with code 0"), std::string::npos);
}
