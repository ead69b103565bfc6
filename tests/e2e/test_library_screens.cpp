// The library, import and model set-up screens in the real window: the real
// core, WebKitGTK under Xvfb driven through WebKitWebDriver, the real
// llama-server on generated models, the GTK file chooser driven with xdotool.
// Rows a test needs are written while the program is stopped, through the
// core's own database code. Each screen is photographed in the light and in
// the dark palette.

#include "support/page_waits.h"
#include "gguf_model.h"
#include "support/desktop_window.h"
#include "support/engine_helpers.h"
#include "support/https_server.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "support/test_pki.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Tests copy the PDFs they need from here into `w.root()` and choose the copy, so the program
// under test is not handed a path inside the source tree.
const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf";
// The JSON key the WebDriver standard fixes for an element reference. The same key is read from
// the answer in `element` and sent back as the pointer's origin in `mouse_click`.
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// WebDriver key code points.
const std::string kEnter = "\xee\x80\x87";      // U+E007
// Each of these is one private-use code point in UTF-8, so three bytes with the lead byte 0xee.
// `keys` depends on that to cut a mixed string such as `"Top" + kBackspace` back into single keys.
const std::string kEscape = "\xee\x80\x8c";     // U+E00C
const std::string kSpace = "\xee\x80\x8d";      // U+E00D
const std::string kBackspace = "\xee\x80\x83";  // U+E003
const std::string kDelete = "\xee\x80\x97";     // U+E017
const std::string kLeft = "\xee\x80\x92";       // U+E012
const std::string kUp = "\xee\x80\x93";         // U+E013
const std::string kRight = "\xee\x80\x94";      // U+E014
const std::string kDown = "\xee\x80\x95";       // U+E015
const std::string kShift = "\xee\x80\x88";      // U+E008
const std::string kControl = "\xee\x80\x89";    // U+E009
// `keys` does not pass this one on to the driver. It is a marker that becomes one keyUp for each
// modifier still held.
const std::string kRelease = "\xee\x80\x80";    // U+E000: modifiers up

// Page-side helpers put before every script.
const std::string kHelpers = test::page_waits(20000) + R"JS(
const $ = s => document.querySelector(s);
const $$ = s => Array.from(document.querySelectorAll(s));
const byText = (sel, text) => $$(sel).find(b => b.textContent.trim() === text || b.getAttribute('aria-label') === text);
const button = name => byText('button', name);
const hasText = text => document.body.textContent.includes(text);
const folder = name => $$('[data-folder-id]').find(e => e.querySelector(':scope > span.truncate, :scope > input')
    && (e.querySelector(':scope > span.truncate')?.textContent === name));
const title = () => $('[data-list-title]')?.textContent ?? null;
const currentName = () => {
  const f = $('[data-folder-id][aria-selected=true]');
  if (f) return f.querySelector(':scope > span.truncate')?.textContent ?? null;
  return allDocuments()?.getAttribute('aria-selected') === 'true' ? 'All Documents' : null;
};
const allDocuments = () => byText('[role=treeitem]', 'All Documents');
const cards = () => $$('[data-document-id]');
const names = () => $$('[data-document-id] [data-document-name]').map(e => e.textContent);
const selected = () => cards().filter(c => c.getAttribute('aria-selected') === 'true').map(c => c.querySelector('[data-document-name]').textContent);
const focused = () => { const f = $('[data-document-id][data-focused]'); return f ? Number(f.closest('[data-index]').dataset.index) : -1; };
const toasts = () => $$('[data-toast], [role=status], [role=alert]').map(t => t.textContent);
const call = (cmd, args) => window.__QUILLMERE__.invoke(cmd, args || {});
const stored = async () => (await call('get_documents', { limit: 1000 })).items;
const setValue = (el, v) => {
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
};
// Expands the named folders, outermost first: every reload of the tree collapses it.
const reveal = async (...path) => {
  for (const n of path) {
    await until('folder ' + n, () => folder(n));
    if (folder(n).getAttribute('aria-expanded') === 'false') folder(n).querySelector('button').click();
    await until('folder ' + n + ' expanded', () => folder(n).getAttribute('aria-expanded') !== 'false');
  }
};
// Opens the folder at the end of `path` (its ancestors before it): selecting
// a folder reloads the tree, collapsed.
const openFolder = async (...path) => {
  const name = path[path.length - 1];
  await reveal(...path.slice(0, -1));
  folder(name).click();
  await until(name + ' current', () => {
    if (path.length > 1 && folder(path[0]) && folder(path[0]).getAttribute('aria-expanded') === 'false')
      folder(path[0]).querySelector('button').click();
    return currentName() === name;
  });
};
const frames = n => new Promise(ok => { const step = () => (--n <= 0 ? ok() : requestAnimationFrame(step)); requestAnimationFrame(step); });
)JS";

// Gives 64 lowercase hex digits. The `02` width keeps leading zeros, so the byte 0x0a becomes "0a"
// and not "a"; without it the text would be shorter and no longer match the digest of the file.
std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Returns the value with its surrounding quotes, so callers must not add their own. A single quote
// inside is doubled, as SQL wants: `it's` becomes `'it''s'`.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The reply is one JSON object: the raw pieces join without any space or line break between them.
// It has to stay valid JSON when a field is changed, as the compiler does not look inside the
// string.
constexpr const char* kAnalysis =
    R"({"summary":"A short multi-page report.","keyPoints":["Pages"],)"
    R"("actionItems":[],"documentType":"report","businessContext":"Testing","priority":"medium",)"
    R"("topics":["testing"],"entities":{"people":[],"organizations":[],"dates":[],"amounts":[]},)"
    R"("sentiment":"neutral","riskFactors":[],"opportunities":[]})";
constexpr const char* kEntities = R"({"people":[],"organizations":["Northwind Group"],"dates":[],"amounts":[]})";

// A model that answers the analysis and the entity prompts by their system prompts.
fs::path analysis_model(const fs::path& dir) {
  // `replies` pairs wording from a system prompt with the JSON to answer. The two phrases must
  // differ enough to tell the analysis prompt from the entity prompt, since the same model serves
  // both.
  testmodels::ModelSpec recipe;
  recipe.vocab = testmodels::default_vocab_path();
  recipe.name = "tiny-analysis";
  recipe.scripted = true;
  recipe.replies = {{"document analysis expert", kAnalysis}, {"Named Entity Recognition expert", kEntities}};
  fs::path out = dir / "tiny-analysis.gguf";
  auto written = testmodels::write_model(recipe, out);
  // ASSERT macros need a function returning void, so a failed write is only recorded here and the
  // path is returned all the same. The error text is asked for only when there is one.
  EXPECT_TRUE(written) << (written ? "" : written.error());
  return out;
}

// GoogleTest builds a new fixture for each test, so each has its own window and home. The order
// within a test is to seed, then `start`, then run scripts; before any later `seed` the program is
// stopped with `w.stop()` and started again afterwards.
class LibraryScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL(test::DesktopWindow::available(), test::DesktopWindow::missing_tools());
  }

  ::testing::AssertionResult start(test::DesktopStart o = {}) {
    // Fixes the theme unless the test chose one, so the window does not depend on the machine's
    // setting. `w.restart` does not pass through here, so a test calling it must give the theme
    // itself.
    if (!o.env.count("GTK_THEME")) o.env["GTK_THEME"] = "Adwaita";
    // Returning an AssertionResult lets `ASSERT_TRUE(start())` print the window's diagnostics with
    // the failure.
    if (w.start(o)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << w.diagnostics();
  }

  // Constants declared in one script are gone in the next, so the helpers go in front of each
  // body. The body may then `await` and `return`. What must outlive a script is kept on `window`,
  // as the import test does with `window.__seen`.
  json page(const std::string& body) { return w.page(std::string(kHelpers) + body); }

  // Runs `body` and fails the test when it threw.
  json check(const std::string& body) {
    // A script that threw, for instance because `until` timed out, comes back as an object with
    // the key `thrown`. The failure is not fatal: the test goes on with that object as the result,
    // so a caller that needs a certain shape has to assert it. A script must not return a `thrown`
    // key of its own.
    json r = page(body);
    EXPECT_FALSE(r.is_object() && r.contains("thrown")) << r.dump() << "\n" << w.diagnostics();
    return r;
  }

  // The screen as it is, in the light and in the dark palette.
  void shots(const std::string& name) {
    // The class is removed first, so the first picture is light whatever the page showed before,
    // and removed again at the end so later steps run in the light palette. The frames and the
    // pause let the new palette be drawn. `page` is used instead of `check`, so an error here does
    // not fail the test.
    page("document.documentElement.classList.remove('dark'); await frames(3); await sleep(150);");
    w.screenshot(name + "-light");
    page("document.documentElement.classList.add('dark'); await frames(3); await sleep(150);");
    w.screenshot(name + "-dark");
    page("document.documentElement.classList.remove('dark'); await frames(2);");
  }

  // Writes SQL into the database of the test's home while the program is stopped.
  void seed(const std::string& sql) {
    // `failed` holds the error text, or nothing on success. The ASSERT leaves only this function;
    // the calling test carries on with its next line, already marked as failed.
    auto failed = test::execute_in_database(w.home(), sql);
    ASSERT_FALSE(failed) << *failed;
  }

  void seed_acceptance() {
    // No script in these tests accepts any terms, so every test stores the acceptance before its
    // first start.
    seed("INSERT INTO tos_acceptance (id, tos_version, accepted_at, app_version, device_id, os_version, checksum) "
         "VALUES (1, '1.0.0-beta', '2026-01-01T00:00:00+00:00', '0.1.0', 'test-device', 'Linux', 'x');");
  }

  // A documents row; a later `created_at` lists first.
  static std::string document_row(const std::string& id, const std::string& name, const std::string& created_at,
                                  const std::string& status = "ready", const std::string& folder = "") {
    // The path points at no real file, which is enough for rows that are only listed, moved or
    // deleted. An empty `folder` becomes a bare NULL, since `sql_text` would turn it into an empty
    // string, which SQL does not treat as NULL. `{5}` fills both time columns.
    return fmt::format(
        "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, folder_id, "
        "created_at, updated_at) VALUES ({0}, {1}, {2}, 'application/pdf', 123456, 3, {3}, {4}, {5}, {5});",
        sql_text(id), sql_text(name), sql_text("/nonexistent/" + id + ".pdf"), sql_text(status),
        folder.empty() ? std::string("NULL") : sql_text(folder), sql_text(created_at));
  }

  // A downloaded vision model `id` whose file is `model`, assigned to processing when told.
  void seed_vision_model(const std::string& id, const fs::path& model, bool assigned) {
    // The file goes into place before the row that says `is_downloaded = 1`, and both happen
    // before the program starts, so it finds the two in agreement.
    test::place_model(w.home(), id, model);
    // `id` is put between quotes as it stands, so it must not contain a single quote. The UPDATE
    // on `settings` changes a row that is already there; it would not create a missing one.
    std::string sql =
        "INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
        "catalog_updated_at) VALUES ('" + id + "', 'Tiny Vision', 'huggingface', 'test/" + id +
        "', 'v1.0', 1, '[\"vision\",\"chat\",\"document_processing\"]', 1, '2026-01-01T00:00:00Z');"
        "UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';";
    // Without this row the model is downloaded but belongs to no task, which is the state in which
    // the import test expects the core to refuse.
    if (assigned)
      sql += "INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', '" + id +
             "', '2026-01-01T00:00:00Z');";
    seed(sql);
  }

  // Waits up to `seconds` for the page condition `js` (an expression), over
  // several scripts: one script may run for 30 seconds at most.
  bool wait_for(const std::string& js, int seconds) {
    // The deadline is looked at between scripts only, and one script can poll for 200 × 50 ms = 10
    // s. A wait of 90 seconds may thus end at about 100 when its last script began just before the
    // deadline.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      // `js` is pasted into an `if`, so it must be an expression without a semicolon. Ten seconds
      // a script stays well below the limit of 30.
      json r = page("for (let n = 0; n < 200; n++) { if (" + js + ") return true; await sleep(50); } return false;");
      if (r == json(true)) return true;
      // A plain `false` has already cost ten seconds of polling, so the next script may follow at
      // once. Any other answer, such as an object with `thrown`, can come back immediately;
      // without the pause the loop would spin.
      if (r != json(false)) std::this_thread::sleep_for(200ms);  // a page that is reloading answers nothing useful
    }
    return false;
  }

  // The value of the page expression `expr` once it equals `want` (or after
  // three seconds): input reaches the page a moment after the driver answers.
  json settled(const std::string& expr, const json& want) {
    // Both sides are compared as JSON text, so arrays match by content and order. The keys of an
    // object would also have to come in the same order. The last value is returned even when it
    // never matched, so the caller's EXPECT prints what the page really had. It returns at the
    // first match, so it cannot show that a value stays.
    return page("const want = JSON.stringify(" + want.dump() + "); const end = Date.now() + 3000; for (;;) {"
                " const v = (" + expr + "); if (JSON.stringify(v) === want || Date.now() > end) return v; await sleep(30); }");
  }

  // The driver's reference of the first element matching `css`.
  std::string element(const std::string& css) {
    // With no match the answer lacks the element key, and an empty string is returned;
    // `mouse_click` turns that into `false`.
    json el = w.webdriver("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!el.is_object() || !el.contains(kElement)) return {};
    return el[kElement].get<std::string>();
  }

  // Keys typed into the element that has the focus, as the keyboard would:
  // a modifier stays down until kRelease.
  void keys(const std::string& text) {
    // Turns the text into one WebDriver key sequence. `kShift + kSpace + kRelease` becomes Shift
    // down, Space down, Space up, Shift up. The focus has to be in the right place before the
    // call, which is why callers wait for it first.
    json actions = json::array();
    // The modifiers now down, in the order they were pressed.
    std::vector<std::string> held;
    for (size_t i = 0; i < text.size();) {
      // The lead byte gives the length of the UTF-8 character: below 0x80 one byte, below 0xe0
      // two, below 0xf0 three, otherwise four. The special keys start with 0xee, so three bytes
      // are taken. The text must be valid UTF-8, as continuation bytes are not checked.
      size_t n = (static_cast<unsigned char>(text[i]) < 0x80) ? 1 : (static_cast<unsigned char>(text[i]) < 0xe0) ? 2
                 : (static_cast<unsigned char>(text[i]) < 0xf0) ? 3 : 4;
      std::string key = text.substr(i, n);
      i += n;
      if (key == kRelease) {
        for (const auto& m : held) actions.push_back({{"type", "keyUp"}, {"value", m}});
        held.clear();
      } else if (key == kShift || key == kControl) {
        // No keyUp follows here, so the keys after it arrive with the modifier down, until
        // kRelease or the end of the text.
        actions.push_back({{"type", "keyDown"}, {"value", key}});
        held.push_back(key);
      } else {
        actions.push_back({{"type", "keyDown"}, {"value", key}});
        actions.push_back({{"type", "keyUp"}, {"value", key}});
      }
    }
    // A modifier without a kRelease is let go at the end, so a call such as `keys(kControl + "a")`
    // would not leave Control pressed for the next one.
    for (const auto& m : held) actions.push_back({{"type", "keyUp"}, {"value", m}});
    w.webdriver("POST", "/actions",
                {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
    // Makes the driver release whatever is still down and forget its input state, so each call
    // starts from no keys pressed.
    w.webdriver("DELETE", "/actions");
  }

  // A press of the mouse at the middle of the first element matching `css`,
  // on whatever lies there.
  bool mouse_click(const std::string& css) {
    // `true` means that the press was sent, not that the matched element received it: something
    // lying over it would take the press, as with a real mouse. Callers therefore wait for the
    // effect, such as an open menu.
    std::string id = element(css);
    if (id.empty()) return false;
    // With an element as the origin, the offset 0, 0 means the middle of its visible part. The
    // press and the release follow at the same point, which makes a click.
    json pointer = {{"type", "pointer"},
                    {"id", "mouse"},
                    {"parameters", {{"pointerType", "mouse"}}},
                    {"actions", json::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", {{kElement, id}}},
                                              {"x", 0}, {"y", 0}},
                                             {{"type", "pointerDown"}, {"button", 0}},
                                             {{"type", "pointerUp"}, {"button", 0}}})}};
    w.webdriver("POST", "/actions", {{"actions", json::array({pointer})}});
    w.webdriver("DELETE", "/actions");
    return true;
  }

  // Keeps its home and root across `stop` and `start`, so rows seeded between two runs are there
  // for the next one.
  test::DesktopWindow w;
};

}  // namespace

// Folders made, renamed, nested, expanded and deleted through the sidebar;
// documents moved with "Move to Folder"; the list's keys; the list mode's
// Folder column. After a restart the tree matches get_folders, collapsed.
TEST_F(LibraryScreens, FoldersDocumentsAndKeys) {
  seed_acceptance();
  std::string rows;
  // The dates run backwards from the 19th for Report 1 to the 14th for Report 6. The newest is
  // listed first, so `cards()[0]` is Report 1 and `cards()[5]` is Report 6; the indices used below
  // rest on this.
  for (int i = 1; i <= 6; ++i)
    rows += document_row("doc-" + std::to_string(i), "Report " + std::to_string(i) + ".pdf",
                         fmt::format("2026-01-{:02}T10:00:00Z", 20 - i));
  seed(rows);
  ASSERT_TRUE(start());

  // Create: a name of spaces does nothing; the name is trimmed; the new
  // folder goes inside the current one.
  auto create = [&](const std::string& name, bool photograph = false) {
    // A dialog still closing from the previous call would satisfy the later waits, so its end is
    // awaited first. The typed keys go to whatever has the focus, hence the wait for the field
    // itself.
    check("await until('no dialog', () => !$('[role=dialog]'));"
          "button('Create folder').click(); await until('the create dialog', () => $('input[placeholder=\"Folder name\"]'));"
          "await until('the field focused', () => document.activeElement === $('input[placeholder=\"Folder name\"]'));");
    if (photograph) shots("create-dialog");
    keys(name + kEnter);
  };
  check("await until('the list', () => $('[data-document-list]') && $('[data-folder-sidebar]'));");
  create("   ");
  // The pause gives a wrong creation time to show. The dialog must still be open and the core must
  // hold no folder.
  json blank = check("await sleep(300); const open = !!$('[role=dialog]'); return { open, stored: (await call('get_folders', {})).length };");
  EXPECT_EQ(blank, json::parse(R"({"open":true,"stored":0})")) << "a name of spaces does nothing";
  // Closes the dialog left open by the blank name; otherwise the next `create` would time out
  // waiting for no dialog.
  keys(kEscape);

  create("  Level one  ", true);
  // `folder` compares the whole text, so finding "Level one" also shows that the spaces typed
  // around it are gone. The click makes it current, so the next folder is created inside it.
  check("await until('Level one', () => folder('Level one')); folder('Level one').click();"
        "await until('Level one current', () => folder('Level one').getAttribute('aria-selected') === 'true');");
  create("Level two");
  // Both names are needed: the tree collapses on each reload, and a nested folder is not in the
  // page until its parent is expanded.
  check("await sleep(300); await openFolder('Level one', 'Level two');");
  create("Level three");
  json tree = check(R"JS(
    await sleep(300);
    await reveal('Level one', 'Level two');
    const indent = n => parseFloat(folder(n).style.paddingLeft);
    const r = { indents: [indent('Level one'), indent('Level two'), indent('Level three')],
                current: folder('Level three') ? folder('Level three').getAttribute('aria-selected') : null,
                title: $('[data-list-title]') ? $('[data-list-title]').textContent : null };
    // Collapsing hides the children without selecting.
    folder('Level one').querySelector('button').click();
    await until('collapsed', () => !folder('Level two'));
    r.afterCollapse = { two: !!folder('Level two'), oneSelected: folder('Level one').getAttribute('aria-selected') };
    folder('Level one').querySelector('button').click();
    await until('expanded', () => folder('Level three'));
    return r;
  )JS");
  // Each level adds 12 pixels to a base of 8: 8, then 8 + 12 = 20, then 20 + 12 = 32.
  EXPECT_EQ(tree["indents"], json::parse("[8,20,32]")) << tree.dump();
  // The arrow hides the children, and "Level one" stays unselected, so pressing it is not taken
  // for a click on the folder.
  EXPECT_EQ(tree["afterCollapse"], json::parse(R"({"two":false,"oneSelected":"false"})")) << tree.dump();

  json folders = w.invoke("get_folders", {{"includeCounts", true}});
  ASSERT_EQ(folders["ok"], json(true)) << folders.dump();
  std::map<std::string, std::string> id_of, parent_of;
  for (const auto& f : folders["value"]) {
    id_of[f["name"].get<std::string>()] = f["id"].get<std::string>();
    // A root folder has no string as its parent and is stored as "", so it can be compared with
    // the named parents in one map.
    parent_of[f["name"].get<std::string>()] = f["parent_id"].is_string() ? f["parent_id"].get<std::string>() : "";
  }
  // Comparing the whole map fails on a missing folder, a wrong parent and also on a folder that
  // should not exist.
  EXPECT_EQ(parent_of, (std::map<std::string, std::string>{
                           {"Level one", ""}, {"Level two", id_of["Level one"]}, {"Level three", id_of["Level two"]}}))
      << folders.dump();

  // The folder menu: Rename with Enter, with blur, Escape cancels; a
  // Backspace in the field deletes no document.
  auto open_folder_menu = [&](const std::string& name) {
    // The folder is found by its text, which a CSS selector cannot do, while `mouse_click` takes
    // only a selector. So the button is marked with a temporary attribute. `json(name).dump()`
    // gives the name as a quoted and escaped script string.
    check("await until('the folder', () => folder(" + json(name).dump() + "));"
          "folder(" + json(name).dump() + ").querySelector('[aria-label=\"Folder actions\"]').setAttribute('data-menu-target', '');");
    EXPECT_TRUE(mouse_click("[data-menu-target]"));
    // The mark has to go once the menu is open: `element` takes the first match, so an old mark
    // could send the next press to the wrong button.
    check("await until('the menu', () => $('[role=menu]')); $('[data-menu-target]').removeAttribute('data-menu-target');");
  };
  auto rename = [&](const std::string& from) {
    open_folder_menu(from);
    // The focus is read again 400 ms after the field first had it, so a field that loses it late,
    // for example to the closing menu, is caught by the label check. `select()` marks the old
    // name, so the first typed character replaces it.
    json field = check("byText('[role=menuitem]', 'Rename').click();"
          "await until('the rename field', () => document.activeElement && document.activeElement.getAttribute('aria-label') === 'Folder name');"
          "await sleep(400); const f = document.activeElement; f.select(); return f.getAttribute('aria-label');");
    EXPECT_EQ(field, json("Folder name")) << "the rename field lost the focus";
  };
  check("allDocuments().click(); await until('all documents', () => title() === 'All Documents');");
  open_folder_menu("Level one");
  shots("folder-menu");
  keys(kEscape);
  rename("Level one");
  // "Top" loses its "p" to the Backspace and becomes "To"; "p level" then makes it "Top level". If
  // the key reached the list as well, a document could vanish, which the count of six below would
  // show.
  keys(std::string("Top") + kBackspace + "p level" + kEnter);
  check("await until('renamed with Enter', () => folder('Top level'));");
  rename("Top level");
  keys("Discarded");
  keys(kEscape);
  // The pause comes first because the old name would still be shown at once even if the rename
  // were about to be saved.
  check("await sleep(200); await until('Escape kept the name', () => folder('Top level') && !$('input[aria-label=\"Folder name\"]'));");
  check("await sleep(300); await reveal('Top level');");
  rename("Level two");
  keys("Middle");
  // "Level two" is nested, and the rename reloads the tree collapsed. The poll therefore expands
  // "Top level" again on each round; without this "Middle" would not be in the page to be found.
  check("document.activeElement.blur(); await until('renamed on blur', () => {"
        "  if (folder('Top level') && folder('Top level').getAttribute('aria-expanded') === 'false') folder('Top level').querySelector('button').click();"
        "  return folder('Middle'); });");
  json names_after = check("return (await call('get_folders', {})).map(f => f.name).sort();");
  EXPECT_EQ(names_after, json::parse(R"(["Level three","Middle","Top level"])"));
  EXPECT_EQ(check("return (await stored()).length;"), json(6)) << "Backspace in the field deleted a document";

  // Keys on the grid: the focus moves by one and by a row of columns.
  json grid = check(R"JS(
    const area = $('[data-document-list]');
    area.focus();
    await until('the first focused', () => focused() === 0);
    return { columns: Math.max(1, Math.floor(area.clientWidth / 200)), count: cards().length };
  )JS");
  ASSERT_EQ(grid["count"], json(6)) << grid.dump();
  // Worked out from the list's width at 200 pixels a column, so the expected positions follow the
  // size of the window: a width of 900 gives 4 columns.
  const int columns = grid["columns"].get<int>();
  keys(kRight);
  EXPECT_EQ(settled("focused()", json(1)), json(1));
  keys(kDown);
  // Down from index 1 moves by one row and stops at the last index, 5. With 3 columns it lands on
  // 4 and Up returns to 1; with 5 columns it is held at 5 and Up gives 0.
  const int below = std::min(1 + columns, 5);
  EXPECT_EQ(settled("focused()", json(below)), json(below));
  keys(kUp);
  EXPECT_EQ(settled("focused()", json(std::max(0, below - columns))), json(std::max(0, below - columns)));
  // The focus is at 0 or 1 by now, so one step right and three left ask for a place before the
  // first in either case.
  keys(kRight + kLeft + kLeft + kLeft);
  EXPECT_EQ(settled("focused()", json(0)), json(0)) << "the focus stops at the first";
  // Space selects, Shift+Space adds, Ctrl+A toggles every shown document.
  keys(kSpace + kRight + kShift + kSpace + kRelease);
  const json first_two = json::parse(R"(["Report 1.pdf","Report 2.pdf"])");
  EXPECT_EQ(settled("selected()", first_two), first_two);
  keys(kControl + "a" + kRelease);
  // Two of the six were selected, so the toggle drops those two and takes the other four. Toggling
  // once more brings back the first two.
  EXPECT_EQ(settled("selected().length", json(4)), json(4)) << "Ctrl+A toggles each shown document";
  keys(kControl + "a" + kRelease);
  EXPECT_EQ(settled("selected()", first_two), first_two);
  keys(kEscape);
  EXPECT_EQ(settled("focused()", json(-1)), json(-1));
  shots("grid");

  // A menu and the move dialog take their own Backspace.
  auto open_document_menu = [&](int index) {
    // `index` counts the cards in the order shown, in the grid as well as in the list mode. The
    // button is marked and released in the same way as in the folder menu.
    check(fmt::format("await until('the item', () => cards()[{0}]);"
                      "cards()[{0}].querySelector('[aria-label=\"Document actions\"]').setAttribute('data-menu-target', '');",
                      index));
    EXPECT_TRUE(mouse_click("[data-menu-target]"));
    check("await until('the menu', () => $('[role=menu]')); $('[data-menu-target]').removeAttribute('data-menu-target');");
  };
  open_document_menu(2);
  // Both keys delete documents when the list takes them. Sent to the open menu they must do
  // nothing, which the count of stored documents shows after the dialog has been tried as well.
  keys(kBackspace + kDelete);
  check("await sleep(200); byText('[role=menuitem]', 'Move to Folder').click();"
        "await until('the move dialog', () => $('[role=dialog] [data-picker-folder]'));");
  json move_dialog = check(R"JS(
    return { title: $('[role=dialog] h2').textContent,
             options: $$('[role=dialog] [data-picker-folder]').map(o => o.textContent.trim()),
             pads: $$('[role=dialog] [data-picker-folder]').slice(1).map(o => parseFloat(o.style.paddingLeft)) };
  )JS");
  EXPECT_EQ(move_dialog["title"], json("Move to Folder")) << "the document is not among the selected";
  // The picker offers the root, "Top level" and "Middle", but not "Level three" inside it. The
  // padding check leaves out the root entry; the step here is 16 pixels, from 12 to 28, not the 12
  // of the sidebar.
  EXPECT_EQ(move_dialog["options"], json::parse(R"x(["No Folder (Root)","Top level","Middle"])x")) << move_dialog.dump();
  EXPECT_EQ(move_dialog["pads"], json::parse("[12,28]"));
  shots("move-dialog");
  // Puts the focus inside the dialog, so the Backspace that follows is the dialog's to handle.
  check("$('[role=dialog]').querySelector('[data-picker-folder]').focus();");
  keys(kBackspace);
  EXPECT_EQ(check("await sleep(200); return (await stored()).length;"), json(6))
      << "Backspace in the menu or the move dialog deleted a document";
  // One document moved to "Top level".
  check("$$('[role=dialog] [data-picker-folder]').find(o => o.textContent.trim() === 'Top level').click();"
        "await until('the dialog closed', () => !$('[role=dialog]'));");
  // All selected moved to "Middle" from a row of the list mode (a selected
  // card shows its badge instead of the menu): the title counts them.
  check("button('List view').click(); await until('rows', () => hasText('Status') && cards().length === 6);");
  // Ctrl+click toggles, so the wait for two selected holds only if neither row was selected
  // before.
  check("for (const i of [0, 1]) cards()[i].dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));"
        "await until('two selected', () => selected().length === 2);");
  // The menu is opened on one of the two selected rows, so the move covers the whole selection and
  // the title carries its count.
  open_document_menu(0);
  check("byText('[role=menuitem]', 'Move to Folder').click();"
        "await until('the move dialog', () => $('[role=dialog] [data-picker-folder]'));");
  EXPECT_EQ(check("return $('[role=dialog] h2').textContent;"), json("Move to Folder (2 documents)"));
  check("$$('[role=dialog] [data-picker-folder]').find(o => o.textContent.trim() === 'Middle').click();"
        "await until('the dialog closed', () => !$('[role=dialog]'));");
  json placed = check(R"JS(
    const docs = await stored();
    const folders = await call('get_folders', {});
    const name = id => (folders.find(f => f.id === id) || { name: null }).name;
    return Object.fromEntries(docs.map(d => [d.filename, name(d.folder_id)]));
  )JS");
  // Report 3 was moved alone and Reports 1 and 2 together. The other three have no folder, for
  // which the lookup by id yields null.
  EXPECT_EQ(placed, json::parse(R"({"Report 1.pdf":"Middle","Report 2.pdf":"Middle","Report 3.pdf":"Top level",
      "Report 4.pdf":null,"Report 5.pdf":null,"Report 6.pdf":null})"));

  // The list mode: the Folder column only under "All Documents".
  json list = check(R"JS(
    await until('the folder names', () => hasText('Middle') && $$('[data-document-id]').length === 6);
    const header = () => $$('[data-document-list] .uppercase span').map(s => s.textContent).filter(Boolean);
    const r = { all: header(), folderCells: $$('[data-document-id]').map(row => row.children[2].textContent) };
    folder('Top level').click();
    await until('Top level', () => title() === 'Top level' && $$('[data-document-id]').length === 1);
    r.inFolder = header();
    allDocuments().click();
    await until('all documents', () => $$('[data-document-id]').length === 6);
    return r;
  )JS");
  EXPECT_EQ(list["all"], json::parse(R"(["Name","Folder","Size","Date","Status"])")) << list.dump();
  EXPECT_EQ(list["inFolder"], json::parse(R"(["Name","Size","Date","Status"])")) << list.dump();
  // The third cell of a row is its folder while that column is shown. The rows come newest first,
  // and a document without a folder shows a dash.
  EXPECT_EQ(list["folderCells"], json::parse(R"(["Middle","Middle","Top level","—","—","—"])")) << list.dump();
  shots("list");

  // Keys in the list: Down moves by one; Enter opens a ready document.
  check("$('[data-document-list]').focus();");
  keys(kEscape);
  // Focusing an element that already has the focus fires no event. So the list is blurred first,
  // and the new `focus()` puts the item focus back on the first row.
  check("await until('no focus', () => focused() === -1); document.activeElement.blur();"
        "$('[data-document-list]').focus(); await until('the first focused', () => focused() === 0);");
  // From row 0 two steps lead to row 2, and Up goes back to row 1, a ready document that Enter can
  // open.
  keys(kDown + kDown);
  EXPECT_EQ(settled("focused()", json(2)), json(2));
  keys(kUp);
  EXPECT_EQ(settled("focused()", json(1)), json(1));
  keys(kEnter);
  check("await until('the details', () => !$('[data-document-list]'));");
  // The way back may carry any of three labels. When none is found nothing is clicked, and the
  // wait for the list then fails.
  check("const back = button('Back') || button('Close') || button('Back to documents'); if (back) back.click();"
        "await until('the list again', () => $('[data-document-list]'));");
  // Delete removes the three selected without asking.
  check(R"JS(
    button('Grid view').click();
    await until('the grid', () => cards().length === 6);
    const want = new Set([3, 4, 5]);
    cards().forEach((c, i) => {
      if ((c.getAttribute('aria-selected') === 'true') !== want.has(i))
        c.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
    });
    await until('three selected', () => selected().length === 3);
    $('[data-document-list]').focus();
  )JS");
  // Only cards whose state differed were toggled above, so exactly the last three are selected
  // whatever was selected before. The list was focused so that the key reaches it.
  keys(kDelete);
  json left = check("await until('deleted', () => cards().length === 3); await sleep(200);"
                    "return { names: names(), stored: (await stored()).length, dialog: !!$('[role=dialog]') };");
  // The cards are gone from the page and the rows from the core, and no dialog came up in between.
  EXPECT_EQ(left, json::parse(R"({"names":["Report 1.pdf","Report 2.pdf","Report 3.pdf"],"stored":3,"dialog":false})"));

  // Deleting the current folder: back to "All Documents", its documents there.
  check("folder('Top level').click(); await until('Top level', () => title() === 'Top level');");
  open_folder_menu("Top level");
  check("byText('[role=menuitem]', 'Delete').click(); await until('the delete dialog', () => hasText('Delete Folder'));");
  shots("delete-dialog");
  // The text must equal "Delete" exactly, so the dialog's heading or a longer label is not hit.
  check("$$('[role=dialog] button').find(b => b.textContent.trim() === 'Delete').click();"
        "await until('back to all', () => title() === 'All Documents' && !folder('Top level'));");
  json after_delete = check("return (await stored()).map(d => d.filename).sort();");
  // Report 3 was in the deleted folder and must still be stored.
  EXPECT_EQ(after_delete, json::parse(R"(["Report 1.pdf","Report 2.pdf","Report 3.pdf"])"));
  // "Middle" was a child of the deleted folder; it and its own child both stay.
  EXPECT_EQ(check("return (await call('get_folders', {})).map(f => f.name).sort();"),
            json::parse(R"(["Level three","Middle"])"));

  // A new tree after a restart: as get_folders says, collapsed.
  create("Outer");
  // "Outer" must be current before the next `create`, or "Inner" would become a root folder and
  // the collapsed tree below would prove nothing.
  check("await until('Outer', () => folder('Outer')); folder('Outer').click();"
        "await until('Outer current', () => currentName() === 'Outer');");
  create("Inner");
  // The restart must not overtake the folder's creation.
  check("for (let n = 0; n < 100; n++) { if ((await call('get_folders', {})).some(f => f.name === 'Inner')) return true;"
        " await sleep(50); } throw new Error('Inner was not stored');");
  // The theme is given again because this call does not go through `start`.
  ASSERT_TRUE(w.restart({.env = {{"GTK_THEME", "Adwaita"}}})) << w.diagnostics();
  json restored = check(R"JS(
    await until('the tree', () => folder('Outer'));
    const tree = await call('get_folders', {});
    return { shown: $$('[data-folder-id]').map(e => e.dataset.folderId),
             roots: tree.filter(f => !f.parent_id).map(f => f.id),
             expanded: folder('Outer').getAttribute('aria-expanded'), count: tree.length };
  )JS");
  // Only the roots may be on the page, in the order the core lists them. "Inner" and "Level three"
  // are stored too, as the count of four shows, but are hidden under collapsed parents.
  EXPECT_EQ(restored["shown"], restored["roots"]) << restored.dump();
  EXPECT_EQ(restored["expanded"], json("false"));
  EXPECT_EQ(restored["count"], json(4));
  EXPECT_EQ(w.csp_violations(), json::array());
}

// First start without models: the full set-up screen at its download step;
// with a document and no vision model the banner instead; a vision model
// downloaded from a loopback HTTPS server the program is told to trust, then
// assigned: the set-up screen gives way to the empty library and the engine
// runs the downloaded model.
TEST_F(LibraryScreens, SetupScreenDownloadAndAssign) {
  test::TestPki pki = test::make_test_pki(w.root() / "pki");
  test::TestHttpsServer server(pki);
  test::TempDir models;
  // The whole model is held in memory, because the test needs the bytes, their size and their
  // digest.
  const std::string model = test::read_file(analysis_model(models.path()));
  // The server stops at half of the file until `open_gate`, so the screen can be read and
  // photographed in the middle of a download without racing it.
  server.serve_gated("/vision/model.gguf", model, model.size() / 2);
  // Has to be in place before the first start. It names the loopback server as a download host and
  // the test's own certificate authority as the one to accept.
  test::write_file(w.root() / "xdg-config/quillmere/config.json",
                   json{{"download_hosts", {server.host()}}, {"download_ca_file", pki.ca_cert.string()}}.dump());
  seed_acceptance();
  ASSERT_TRUE(start());

  json first = check(R"JS(
    await until('the set-up screen', () => $('[data-model-setup]') && $('[data-model-row]'));
    const rows = $$('[data-model-row]');
    return { welcome: hasText('Welcome to Quillmere'), step: $('[aria-current=step]').textContent,
             firstRow: rows[0].dataset.modelRow, firstText: rows[0].textContent, rows: rows.length,
             secondText: rows[1] ? rows[1].textContent : null, secondRow: rows[1] ? rows[1].dataset.modelRow : null };
  )JS");
  EXPECT_EQ(first["welcome"], json(true));
  // The number and the label of a step are separate pieces of text with nothing between them,
  // hence "1Download", and "2Assign" further down.
  EXPECT_EQ(first["step"], json("1Download")) << first.dump();
  EXPECT_EQ(first["firstRow"], json("nomic-embed-text-v1.5")) << "the embeddings row comes first";
  EXPECT_NE(first["firstText"].get<std::string>().find("Download First"), std::string::npos) << first.dump();
  EXPECT_NE(first["firstText"].get<std::string>().find("548 MB • Entity matching"), std::string::npos) << first.dump();
  EXPECT_NE(first["secondText"].get<std::string>().find("• Document processing"), std::string::npos) << first.dump();
  // Fatal, because the next line reads the id as a string. The id is taken from the second row, so
  // the test holds no fixed vision model name.
  ASSERT_TRUE(first["secondRow"].is_string()) << first.dump();
  // The vision model the screen offers; its name as the catalogue gives it.
  const std::string vision = first["secondRow"].get<std::string>();
  const std::string vision_name =
      check("return (await call('get_model_catalog')).find(m => m.id === " + json(vision).dump() + ").name;").get<std::string>();
  shots("setup-download");
  check("$$('[data-model-setup] button').find(b => b.textContent.trim() === 'Settings').click();"
        "await until('the settings page', () => $('[data-settings-page]'));"
        "button('Close settings').click(); await until('the set-up screen again', () => $('[data-model-setup]'));");

  // The catalogue has been synced: its vision model now comes from the test
  // server, without a projector (the generated model has none).
  w.stop();
  // The rows changed here exist only after the first run has stored the catalogue. The digest and
  // the size must be those of the bytes the server sends, not those of the catalogue's file. `{0}`
  // and `{3}` already carry their quotes from `sql_text`, while `{1}` is plain hex and is quoted
  // here.
  seed(fmt::format("DELETE FROM model_files WHERE model_id = {3} AND filename LIKE 'mmproj%';"
                   "UPDATE model_files SET remote_url = {0}, sha256_hash = '{1}', size_bytes = {2} "
                   "WHERE model_id = {3};"
                   "UPDATE models SET size_bytes = {2} WHERE id = {3};",
                   sql_text(server.url("/vision/model.gguf")), sha256_hex(model), model.size(), sql_text(vision)) +
       document_row("doc-1", "Kept.pdf", "2026-01-10T10:00:00Z"));
  ASSERT_TRUE(start());
  json banner = check(R"JS(
    await until('the banner', () => $('[data-setup-banner]'));
    return { text: $('[data-setup-banner]').textContent, list: !!$('[data-document-list]'), full: !!$('[data-model-setup]') };
  )JS");
  EXPECT_NE(banner["text"].get<std::string>().find("Download AI models to start processing documents"), std::string::npos)
      << banner.dump();
  // One stored document is enough to show the list with the banner instead of the full set-up
  // screen.
  EXPECT_EQ(banner["list"], json(true));
  EXPECT_EQ(banner["full"], json(false));
  shots("setup-banner");
  check("button('Get Started').click(); await until('the settings page', () => $('[data-settings-page]'));");

  w.stop();
  // With no document left the next start shows the full set-up screen again, where the download is
  // begun.
  seed("DELETE FROM documents;");
  ASSERT_TRUE(start());
  // The dumped id brings its own double quotes, which the attribute selector needs; the script
  // string around it uses single quotes.
  const std::string row = "$('[data-model-row=" + json(vision).dump() + "]')";
  check("await until('the vision row', () => " + row + "); " + row + ".querySelector('button').click();");
  json downloading = check(R"JS(
    await until('the progress line', () => $('[data-download-progress]'));
    const bar = $('[data-download-progress] [role=progressbar]');
    return { text: $('[data-download-progress]').textContent,
             value: bar ? Number(bar.getAttribute('aria-valuenow') ?? bar.getAttribute('data-value')) : null };
  )JS");
  EXPECT_NE(downloading["text"].dump().find("Downloading " + vision_name), std::string::npos)
      << downloading.dump();
  // The gate is still shut, so the value must lie strictly between 0 and 100: some bytes have
  // arrived, and not all of them.
  EXPECT_TRUE(downloading["value"].is_number() && downloading["value"].get<double>() > 0 &&
              downloading["value"].get<double>() < 100)
      << downloading.dump();
  shots("setup-downloading");
  // Opened only after the progress has been read and photographed; from here the download can
  // finish.
  server.open_gate();

  json assign = check(R"JS(
    await until('the assign step', () => $('[data-assign-row]'), 60000);
    return { step: $('[aria-current=step]').textContent, done: !!$('[aria-label=Done]'),
             rows: $$('[data-assign-row]').map(r => r.dataset.assignRow),
             offered: Array.from($('select[aria-label="Document Processing"]').options).map(o => o.textContent) };
  )JS");
  EXPECT_EQ(assign["step"], json("2Assign")) << assign.dump();
  EXPECT_EQ(assign["done"], json(true)) << "step 1 is checked";
  EXPECT_EQ(assign["rows"], json::parse(R"(["processing","chat","embeddings"])"));
  // The projector row was deleted and one vision model downloaded, so the list holds only the
  // placeholder and that model. The next script picks `options[1]` for this reason.
  EXPECT_EQ(assign["offered"], json::array({"Select model...", vision_name})) << assign.dump();
  shots("setup-assign");

  json ready = check(R"JS(
    setValue($('select[aria-label="Document Processing"]'), $('select[aria-label="Document Processing"]').options[1].value);
    await until('the empty library', () => $('[data-empty-state]') && !$('[data-model-setup]'), 30000);
    const readiness = await call('check_model_readiness');
    let status;
    for (let i = 0; i < 600; i++) {
      status = await call('get_ai_status');
      if (status.data.status.running) break;
      await sleep(100);
    }
    return { canImport: readiness.can_import, running: status.data.status.running };
  )JS");
  EXPECT_EQ(ready, json::parse(R"({"canImport":true,"running":true})")) << ready.dump() << w.diagnostics();
  // Looks for an engine process whose command names the model's own directory, so an engine
  // running on some other file would not pass.
  EXPECT_FALSE(test::engines_naming((test::models_dir_of(w.home()) / vision).string()).empty())
      << "the engine runs the downloaded model\n" << w.diagnostics();
  check("await until('the import buttons enabled', () => !$('[data-empty-state] button').disabled"
        " && !$('header [data-import-button] button').disabled);");
  shots("empty-state");
  EXPECT_EQ(w.csp_violations(), json::array());
}

// Imports through the real chooser and the real engine. A vision model
// downloaded but not assigned while an engine runs on the default model: the
// empty library's button is enabled, the core refuses, the error toast says
// why. Assigned: the progress panel with its labels, the list locked while the
// engine is held (the import's analysis waits for it), a folder selected
// meanwhile; a name with markup shown as text; a protected PDF ends in error,
// its menu reprocesses and deletes it; the engine stopped: the banner.
TEST_F(LibraryScreens, ImportThroughTheChooser) {
  test::TempDir models;
  const fs::path model = analysis_model(models.path());
  seed_acceptance();
  seed_vision_model("tiny-vision", model, /*assigned=*/false);
  // Gives the engine a model to run on although nothing is assigned, so the refusal below cannot
  // come from a stopped engine.
  test::place_default_model(w.home(), model);
  test::FileChooser chooser(w.display());
  // A copy under the test's root, so the chooser gets a path this test owns.
  const fs::path pdf = w.root() / "multipage.pdf";
  fs::copy_file(kFixtures / "multipage.pdf", pdf);
  ASSERT_TRUE(start());

  // The ASSERT inside returns from the lambda only; the test itself goes on, marked as failed.
  auto wait_engine = [&] {
    json r = check("for (let i = 0; i < 600; i++) { const s = await call('get_ai_status');"
                   " if (s.data.status.running) return true; await sleep(100); } return false;");
    ASSERT_EQ(r, json(true)) << w.diagnostics();
  };
  wait_engine();
  // The button must be enabled although no model is assigned: the refusal is expected from the
  // core after the file was chosen, not from the page.
  check("await until('the empty library', () => $('[data-empty-state] button') && !$('[data-empty-state] button').disabled);"
        "$('[data-empty-state] button').click();");
  ASSERT_TRUE(chooser.choose("Open File", pdf)) << w.diagnostics();
  // The stored documents are counted 300 ms after the toast, so a late import would still be
  // noticed.
  json refused = check(R"JS(
    await until('the error toast', () => $$('[role=status]').length > 0);
    await sleep(300);
    const readiness = await call('check_model_readiness');
    return { toasts: $$('[role=status]').map(t => t.textContent), stored: (await stored()).length,
             missing: readiness.missing_assignments };
  )JS");
  // Fatal, because the first toast is read by index below.
  ASSERT_TRUE(refused["toasts"].is_array() && !refused["toasts"].empty()) << refused.dump();
  EXPECT_EQ(refused["stored"], json(0)) << "nothing was imported";
  EXPECT_NE(refused["toasts"][0].get<std::string>().find("Failed to import files"), std::string::npos) << refused.dump();
  shots("import-refused");

  w.stop();
  // The first run ended without an assignment. This adds it, together with a folder that can be
  // selected while an import runs.
  seed("INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', 'tiny-vision', "
       "'2026-01-01T00:00:00Z');"
       "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ('inbox', 'Inbox', NULL, "
       "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');");
  ASSERT_TRUE(start());
  wait_engine();

  // Every title, label and average the panel shows, from before the press on.
  const std::string record = R"JS(
    window.__seen = { titles: new Set(), labels: new Set(), averages: new Set(), lock: false, buttons: new Set() };
    const note = () => {
      const s = window.__seen;
      $$('[data-panel-title]').forEach(e => s.titles.add(e.textContent));
      $$('[data-stage-label]').forEach(e => s.labels.add(e.textContent));
      $$('[data-panel-average]').forEach(e => s.averages.add(e.textContent));
      $$('[data-import-button] button, [data-engine-banner] button').forEach(b => s.buttons.add(b.textContent.trim()));
      if (hasText('Document details are locked during processing to keep the app responsive.')) s.lock = true;
    };
    window.__observer && window.__observer.disconnect();
    window.__observer = new MutationObserver(note);
    window.__observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  )JS";
  // The sets are spread into arrays because a Set turns into an empty object in JSON.
  const std::string seen = "const s = window.__seen; return { titles: [...s.titles], labels: [...s.labels],"
                           " averages: [...s.averages], lock: s.lock, buttons: [...s.buttons] };";
  // Recording starts only once the empty library is shown. `record` replaces `window.__seen` and
  // disconnects the previous observer, so each use begins with empty sets.
  check("await until('the empty library', () => $('[data-empty-state]'));" + record);

  check("await until('the header button', () => !$('header [data-import-button] button').disabled);"
        "$('header [data-import-button] button').click();");
  ASSERT_TRUE(chooser.choose("Open File", pdf)) << w.diagnostics();
  shots("import-panel");
  EXPECT_TRUE(wait_for("!$('[data-import-panel]')", 120)) << "the import did not end\n" << w.diagnostics();
  json done = check(R"JS(
    allDocuments().click();
    await until('the ready card', () => cards().length === 1 && cards()[0].dataset.status === 'ready', 30000);
    return { busy: !!$('[data-busy]'), icon: cards()[0].querySelector('svg').getAttribute('class') };
  )JS");
  EXPECT_EQ(done["busy"], json(false));
  EXPECT_NE(done["icon"].dump().find("text-red-500"), std::string::npos) << "a PDF shows the red document icon";
  json labels = check(seen);
  // Exactly one title over the whole import: an empty or half-filled title shown even briefly
  // would be in the set and fail this.
  EXPECT_EQ(labels["titles"], json::array({"Processing multipage.pdf"})) << labels.dump();
  // The quotes are part of the search, so a whole label has to match and not a piece of a longer
  // one. Other labels are allowed.
  for (const char* l : {"Extracting text", "Generating AI insights"})
    EXPECT_NE(labels["labels"].dump().find(std::string("\"") + l + "\""), std::string::npos) << l << " " << labels.dump();
  EXPECT_TRUE(labels["lock"].get<bool>());
  // At least three different averages, so the figure moved during the import and did not jump
  // straight from its first to its last value.
  EXPECT_GT(labels["averages"].size(), 2u) << labels.dump();
  shots("grid-ready");

  // A name with markup is text everywhere.
  const fs::path markup = w.root() / "<img src=x onerror=alert(1)> & \"q\".pdf";
  fs::copy_file(kFixtures / "multipage.pdf", markup);
  // The list already holds a document: while this one is analysed the list is
  // locked; the page notes it the moment it shows and selects another folder.
  check("window.__locked = null; const watch = new MutationObserver(() => {"
        "  const busy = $('[data-busy]');"
        "  if (window.__locked || !busy || cards().length < 1 || !$('[data-import-panel]')) return;"
        "  window.__locked = { title: $('[data-panel-title]').textContent,"
        "    notice: hasText('Document list is disabled while processing completes.'),"
        "    opacity: getComputedStyle(busy).opacity, pointer: getComputedStyle(busy).pointerEvents };"
        "  watch.disconnect(); folder('Inbox').click(); });"
        "watch.observe(document.body, { subtree: true, childList: true, attributes: true });");
  // The recorder is set up in the same script as the press, so nothing shown after it is missed.
  // The observer that notes the locked list is a separate one and is not disconnected by `record`.
  check(record + "$('header [data-import-button] button').click();");
  ASSERT_TRUE(chooser.choose("Open File", markup)) << w.diagnostics();
  shots("import-locked");
  // The values were kept by the page when the lock appeared, so they can be read after the lock
  // has gone. The wait of 25 seconds stays below the limit of one script.
  json held = check("await until('the locked list', () => window.__locked, 25000); return window.__locked;");
  EXPECT_EQ(held["title"], json("Processing <img src=x onerror=alert(1)> & \"q\".pdf")) << held.dump() << w.diagnostics();
  EXPECT_EQ(held["notice"], json(true));
  EXPECT_EQ(held["opacity"], json("0.6"));
  EXPECT_EQ(held["pointer"], json("none")) << "the locked list takes no press";
  EXPECT_TRUE(wait_for("!$('[data-import-panel]')", 120)) << "the import did not end\n" << w.diagnostics();
  // The current folder is read before anything is clicked; it shows that "Inbox", selected during
  // the import, was still current at its end. The search for an `img` inside the list shows that
  // the name was not parsed as markup.
  json literal = check(R"JS(
    const inInbox = currentName();
    allDocuments().click();
    const name = '<img src=x onerror=alert(1)> & "q".pdf';
    await until('the second card ready', () => cards().length === 2 && cards().every(c => c.dataset.status === 'ready') && !$('[data-import-panel]'), 25000);
    const card = names().includes(name) && !$('[data-document-list] img');
    button('List view').click();
    await until('rows', () => hasText('Status'));
    const row = names().includes(name) && !$('[data-document-list] img');
    button('Grid view').click();
    return { card, row, title: [...window.__seen.titles], inInbox };
  )JS");
  EXPECT_EQ(literal, (json{{"card", true}, {"row", true}, {"title", json::array({"Processing <img src=x onerror=alert(1)> & \"q\".pdf"})}, {"inInbox", "Inbox"}}))
      << literal.dump();

  // A protected PDF: status error, "Processing failed"; Reprocess fails again
  // with the error toast; Delete removes it.
  const fs::path locked = w.root() / "encrypted.pdf";
  // This PDF is expected to fail, so the wait below looks for a card in the error state and for
  // the panel to be gone.
  fs::copy_file(kFixtures / "encrypted.pdf", locked);
  check("$('header [data-import-button] button').click();");
  ASSERT_TRUE(chooser.choose("Open File", locked)) << w.diagnostics();
  EXPECT_TRUE(wait_for("cards().some(c => c.dataset.status === 'error') && !$('[data-import-panel]')", 120));
  json failed = check(R"JS(
    const card = cards().find(c => c.dataset.status === 'error');
    return { text: card.textContent, locked: getComputedStyle(card).pointerEvents === 'none' };
  )JS");
  EXPECT_NE(failed["text"].get<std::string>().find("Processing failed"), std::string::npos) << failed.dump();
  // The card has to take presses, since its menu is used next to reprocess and delete it.
  EXPECT_EQ(failed["locked"], json(false));
  shots("error-card");
  check("const i = cards().findIndex(c => c.dataset.status === 'error');"
        "cards()[i].querySelector('[aria-label=\"Document actions\"]').setAttribute('data-menu-target', '');");
  ASSERT_TRUE(mouse_click("[data-menu-target]"));
  check("await until('the menu', () => $('[role=menu]')); $('[data-menu-target]').removeAttribute('data-menu-target');"
        "byText('[role=menuitem]', 'Reprocess').click();"
        "await until('the error toast', () => $$('[role=status]').some(t => t.textContent.includes('Failed to reprocess')), 25000);");
  // The index is looked up again, because the list may have changed while the reprocessing ran.
  check("const i = cards().findIndex(c => c.dataset.status === 'error');"
        "cards()[i].querySelector('[aria-label=\"Document actions\"]').setAttribute('data-menu-target', '');");
  ASSERT_TRUE(mouse_click("[data-menu-target]"));
  check("await until('the menu', () => $('[role=menu]')); $('[data-menu-target]').removeAttribute('data-menu-target');"
        "byText('[role=menuitem]', 'Delete').click();"
        "await until('gone', () => !cards().some(c => c.dataset.status === 'error'));");
  // The two imported copies of the multi-page PDF remain; only the failed document was removed.
  EXPECT_EQ(check("return (await stored()).length;"), json(2));

  // The engine stopped through the bridge, a folder selected: the banner;
  // "Start Engine" reads "Starting..." and the banner goes.
  check("await call('stop_ai_engine'); folder('Inbox').click();"
        "await until('the banner', () => $('[data-engine-banner]'), 25000);");
  shots("engine-banner");
  // The record starts empty just before the press. "Starting..." may show only briefly, so it is
  // looked for among the recorded button texts after the banner has gone and not on the page
  // itself.
  check(record + "button('Start Engine').click();");
  EXPECT_TRUE(wait_for("!$('[data-engine-banner]')", 90)) << w.diagnostics();
  json starting = check(seen);
  EXPECT_NE(starting["buttons"].dump().find("Starting..."), std::string::npos) << starting.dump();
  EXPECT_EQ(w.csp_violations(), json::array());
}
