// From the import button to the progress panel in the real window under Xvfb:
// an assigned vision model, the real llama-server on a generated scripted
// model, the GTK file chooser driven with xdotool. The time a person spends in
// the chooser is not the program's, so each import is measured in two pieces
// on one wall clock (the page's `performance.timeOrigin + now()` and the
// system clock here):
//
//   press -> chooser: the press of the header's import button to the chooser
//     being visible (seen by polling xdotool, so this carries its poll);
//   accept -> panel: the Return that accepts the chosen file to the progress
//     panel in the document, and to the next frame after it (on screen).
//
// Each import runs to its end before the next press.
//
//   cmake --build build --target bench_ui_import_panel && ./build/bench/bench_ui_import_panel [imports]

#include "gguf_model.h"
#include "support/child_process.h"
#include "percentile.h"
#include "support/desktop_window.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kFixture = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf" / "multipage.pdf";

// Milliseconds since the epoch, as the page's clock gives them.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Replies for the analysis and entity prompts, so each import ends quickly.
std::optional<fs::path> scripted_model(const fs::path& dir) {
  testmodels::ModelSpec recipe;
  recipe.vocab = testmodels::default_vocab_path();
  recipe.name = "bench-analysis";
  recipe.scripted = true;
  recipe.replies = {
      {"document analysis expert",
       R"({"summary":"A short report.","keyPoints":["Pages"],"actionItems":[],"documentType":"report",)"
       R"("businessContext":"Testing","priority":"medium","topics":["testing"],)"
       R"("entities":{"people":[],"organizations":[],"dates":[],"amounts":[]},"sentiment":"neutral",)"
       R"("riskFactors":[],"opportunities":[]})"},
      {"Named Entity Recognition expert", R"({"people":[],"organizations":[],"dates":[],"amounts":[]})"}};
  fs::path out = dir / "bench-analysis.gguf";
  auto written = testmodels::write_model(recipe, out);
  if (!written) {
    std::fprintf(stderr, "the model could not be written: %s\n", written.error().c_str());
    return std::nullopt;
  }
  return out;
}

bool seed(const test::DesktopWindow& w, const fs::path& model) {
  test::place_default_model(w.home(), model);
  test::place_model(w.home(), "bench-vision", model);
  auto failed = test::execute_in_database(
      w.home(),
      "INSERT INTO tos_acceptance (id, tos_version, accepted_at, app_version, device_id, os_version, checksum) "
      "VALUES (1, '1.0.0-beta', '2026-01-01T00:00:00+00:00', '0.1.0', 'bench', 'Linux', 'x');"
      "INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
      "catalog_updated_at) VALUES ('bench-vision', 'Bench Vision', 'huggingface', 'test/bench-vision', 'v1.0', 1, "
      "'[\"vision\",\"chat\",\"document_processing\"]', 1, '2026-01-01T00:00:00Z');"
      "INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', 'bench-vision', "
      "'2026-01-01T00:00:00Z');"
      "UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';");
  if (failed) std::fprintf(stderr, "seeding failed: %s\n", failed->c_str());
  return !failed;
}

// Runs xdotool on the window's display; its standard output when it exited 0.
std::optional<std::string> xdotool(const std::string& display, const std::vector<std::string>& args) {
  test::TempDir tmp;
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::TestChild child(argv, {{"DISPLAY", display}}, tmp.path() / "out");
  auto st = child.wait_exit(20s);
  if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0) return std::nullopt;
  std::ifstream in(tmp.path() / "out");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The visible chooser's window id, polled without pause.
std::optional<std::string> chooser(const std::string& display, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (auto out = xdotool(display, {"search", "--onlyvisible", "--name", "^Open File$"})) {
      std::istringstream in(*out);
      std::string id;
      if (in >> id) return id;
    }
  }
  return std::nullopt;
}

bool chooser_closed(const std::string& display, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto out = xdotool(display, {"search", "--onlyvisible", "--name", "^Open File$"});
    if (!out || out->find_first_not_of(" \n") == std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

struct Accept {
  double at = 0;     // just before the accepting Return was sent
  double spawn = 0;  // how long that xdotool call took
  double gone = 0;   // when the chooser was first seen gone
  int presses = 0;   // Returns sent, the accepting one included
};

// Puts `file` into the chooser's location field and accepts it. The name is
// pasted whole (from a one-shot clipboard owner): typed a key at a time, the
// field's inline completion may land between two keys and garble it. One
// Return may take a completion; the accepting one is the Return after which
// the chooser is gone.
std::optional<Accept> accept(const std::string& display, const std::string& id, const fs::path& file) {
  test::TempDir tmp;
  const fs::path text = tmp.path() / "name.txt";
  std::ofstream(text) << file.string();
  for (int attempt = 0; attempt < 3; ++attempt) {
    test::TestChild owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", text.string()},
                          {{"DISPLAY", display}}, tmp.path() / "xclip.out");
    std::this_thread::sleep_for(200ms);
    if (!xdotool(display, {"windowfocus", "--sync", id, "sleep", "0.5", "key", "--clearmodifiers", "ctrl+l", "sleep",
                           "0.3", "key", "--clearmodifiers", "ctrl+a", "sleep", "0.2", "key", "--clearmodifiers",
                           "ctrl+v"})) {
      std::fprintf(stderr, "pasting the name failed\n");
      return std::nullopt;
    }
    std::this_thread::sleep_for(700ms);
    for (int presses = 0; presses < 2; ++presses) {
      Accept a;
      a.presses = attempt * 2 + presses + 1;
      a.at = wall_ms();
      if (!xdotool(display, {"key", "Return"})) {
        std::fprintf(stderr, "Return failed\n");
        return std::nullopt;
      }
      a.spawn = wall_ms() - a.at;
      if (chooser_closed(display, 1s)) {
        a.gone = wall_ms();
        return a;
      }
    }
  }
  return std::nullopt;
}

// Waits for the header's import button, notes the panel's arrival, presses.
const char* kPress = R"JS(
const sleep = ms => new Promise(ok => setTimeout(ok, ms));
const now = () => performance.timeOrigin + performance.now();
const end = Date.now() + 25000;
let b;
for (;;) {
  b = document.querySelector('header [data-import-button] button');
  if (b && !b.disabled && !document.querySelector('[data-import-panel]')) break;
  if (Date.now() > end) throw new Error('the import button did not become ready');
  await sleep(20);
}
const t = window.__timing = { press: 0, panel: 0, painted: 0 };
const seen = new MutationObserver(() => {
  if (t.panel || !document.querySelector('[data-import-panel]')) return;
  t.panel = now();
  seen.disconnect();
  requestAnimationFrame(() => { t.painted = now(); });
});
seen.observe(document.body, { subtree: true, childList: true });
t.press = now();
b.click();
return 'pressed';
)JS";

const char* kPanel = R"JS(
const sleep = ms => new Promise(ok => setTimeout(ok, ms));
const end = Date.now() + 25000;
while (!(window.__timing && window.__timing.painted)) {
  if (Date.now() > end) throw new Error('no progress panel');
  await sleep(20);
}
return window.__timing;
)JS";

const char* kEnded = R"JS(
const sleep = ms => new Promise(ok => setTimeout(ok, ms));
const end = Date.now() + 25000;
while (document.querySelector('[data-import-panel]')) {
  if (Date.now() > end) return false;
  await sleep(50);
}
return true;
)JS";

}  // namespace

int main(int argc, char** argv) {
  const int imports = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!test::DesktopWindow::available()) {
    std::fprintf(stderr, "needs WebKitWebDriver and Xvfb\n");
    return 1;
  }
  test::TempDir models;
  auto model = scripted_model(models.path());
  if (!model) return 1;
  test::DesktopWindow w;
  if (!seed(w, *model)) return 1;

  auto launch = [&]() -> bool {
    test::DesktopStart options;
    options.env["GTK_THEME"] = "Adwaita";
    if (!w.start(options)) {
      std::fprintf(stderr, "the program did not start:\n%s\n", w.diagnostics().c_str());
      return false;
    }
    json running = w.page(
        "for (let i = 0; i < 600; i++) { const s = await window.__QUILLMERE__.invoke('get_ai_status', {});"
        " if (s.data.status.running) return true; await new Promise(ok => setTimeout(ok, 100)); } return false;");
    if (running != json(true)) {
      std::fprintf(stderr, "the engine did not start:\n%s\n", w.diagnostics().c_str());
      return false;
    }
    // A press before the button has its first readiness answer goes to the
    // settings page, as it should: give the page a moment first.
    std::this_thread::sleep_for(1500ms);
    return true;
  };

  std::vector<double> to_chooser, to_gone, to_panel, to_painted, spawn;
  int stalls = 0;
  bool first = true;
  std::printf("import  first  press_to_chooser_ms  return_to_chooser_gone_ms  return_to_panel_ms  "
              "return_to_painted_ms  xdotool_key_ms  returns\n");
  for (int i = 0; i < imports; ++i) {
    if (first && !launch()) return 1;
    const fs::path pdf = w.root() / fmt::format("Import {:03}.pdf", i);
    fs::copy_file(kFixture, pdf);
    json pressed = w.page(kPress);
    if (pressed != json("pressed")) {
      std::fprintf(stderr, "import %d: %s\n", i, pressed.dump().c_str());
      return 1;
    }
    auto id = chooser(w.display(), 20s);
    const double shown = wall_ms();
    if (!id) {
      std::fprintf(stderr, "import %d: no chooser\n%s\n", i, w.diagnostics().c_str());
      return 1;
    }
    auto a = accept(w.display(), *id, pdf);
    if (!a) {
      std::fprintf(stderr, "import %d: the chooser did not take the file\n", i);
      return 1;
    }
    json t = w.page(kPanel);
    if (!t.is_object() || t.contains("thrown")) {
      std::fprintf(stderr, "import %d: %s\n%s\n", i, t.dump().c_str(), w.diagnostics().c_str());
      return 1;
    }
    to_chooser.push_back(shown - t["press"].get<double>());
    to_gone.push_back(a->gone - a->at);
    to_panel.push_back(t["panel"].get<double>() - a->at);
    to_painted.push_back(t["painted"].get<double>() - a->at);
    spawn.push_back(a->spawn);
    std::printf("%6d  %5s  %19.1f  %25.1f  %18.1f  %20.1f  %14.1f  %7d\n", i, first ? "yes" : "no", to_chooser.back(),
                to_gone.back(), to_panel.back(), to_painted.back(), a->spawn, a->presses);
    std::fflush(stdout);
    // The next press waits for this import's end; an import whose end the
    // window does not show within 50 s is counted and the program started
    // afresh (replies and events that never reach the page would otherwise
    // stop the run).
    bool ended = false;
    for (int tries = 0; tries < 2 && !ended; ++tries) ended = w.page(kEnded) == json(true);
    first = !ended;
    if (!ended) {
      ++stalls;
      w.stop();
    }
  }
  if (w.running()) w.stop();
  std::printf("\nmedian  %5s  %19.1f  %25.1f  %18.1f  %20.1f  %14.1f\n", "", pct(to_chooser, 0.5), pct(to_gone, 0.5),
              pct(to_panel, 0.5), pct(to_painted, 0.5), pct(spawn, 0.5));
  std::printf("longest %5s  %19.1f  %25.1f  %18.1f  %20.1f  %14.1f\n", "", pct(to_chooser, 1), pct(to_gone, 1),
              pct(to_panel, 1), pct(to_painted, 1), pct(spawn, 1));
  std::printf("imports whose end the window did not show within 50 s (program restarted): %d\n", stalls);
  return 0;
}
