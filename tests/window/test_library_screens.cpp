// The library, import and model set-up screens in the real window: the real
// core, WebKitGTK under Xvfb driven through WebKitWebDriver, the real
// llama-server on generated models, the GTK file chooser driven with xdotool.
// Rows a test needs are written while the program is stopped, through the
// core's own database code. Each screen is photographed in the light and in
// the dark palette.

#include "window/window_fixture.h"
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

const fs::path kFixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "pdf";
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// WebDriver key code points.
const std::string kEnter = "\xee\x80\x87";      // U+E007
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
const std::string kRelease = "\xee\x80\x80";    // U+E000: modifiers up
const std::string kTab = "\xee\x80\x84";        // U+E004
const std::string kEnd = "\xee\x80\x90";        // U+E010
const std::string kHome = "\xee\x80\x91";       // U+E011

// Page-side helpers put before every script.
const std::string kHelpers = e2e::shared_helpers(20000) + R"JS(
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
// Expands the named folders, outermost first, until the last of them shows:
// every reload of the tree collapses it, and a folder made a moment ago
// shows once the reload after its creation has come.
const reveal = async (...path) => {
  const name = path[path.length - 1];
  await until(name + ' shown', () => {
    for (const n of path.slice(0, -1)) {
      const f = folder(n);
      if (!f) return false;
      if (f.getAttribute('aria-expanded') === 'false') { f.querySelector('button').click(); return false; }
    }
    return folder(name);
  });
};
// Opens the folder at the end of `path` (its ancestors before it): selecting
// a folder reloads the tree, collapsed.
const openFolder = async (...path) => {
  const name = path[path.length - 1];
  await reveal(...path);
  folder(name).click();
  await until(name + ' current', () => {
    if (path.length > 1 && folder(path[0]) && folder(path[0]).getAttribute('aria-expanded') === 'false')
      folder(path[0]).querySelector('button').click();
    return currentName() === name;
  });
};
// The keys the page has taken since listenToKeys(). An event is dispatched
// whole at once: a key a wait finds listed has been through every handler.
const listenToKeys = () => {
  window.__keys = [];
  if (!window.__keyListener) {
    window.__keyListener = e => window.__keys.push(e.key);
    window.addEventListener('keydown', window.__keyListener, true);
  }
};
)JS";

std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

constexpr const char* kAnalysis =
    R"({"summary":"A short multi-page report.","keyPoints":["Pages"],)"
    R"("actionItems":[],"documentType":"report","businessContext":"Testing","priority":"medium",)"
    R"("topics":["testing"],"entities":{"people":[],"organizations":[],"dates":[],"amounts":[]},)"
    R"("sentiment":"neutral","riskFactors":[],"opportunities":[]})";
constexpr const char* kEntities = R"({"people":[],"organizations":["Northwind Group"],"dates":[],"amounts":[]})";

// A model that answers the analysis and the entity prompts by their system prompts.
void write_analysis_model(const fs::path& out) {
  testmodels::ModelSpec recipe;
  recipe.vocab = testmodels::default_vocab_path();
  recipe.name = "tiny-analysis";
  recipe.scripted = true;
  recipe.replies = {{"document analysis expert", kAnalysis}, {"Named Entity Recognition expert", kEntities}};
  auto written = testmodels::write_model(recipe, out);
  ASSERT_TRUE(written) << written.error();
}

class LibraryScreens : public e2e::PageFixture {
 protected:
  std::string helpers() const override { return kHelpers; }

  // A documents row; a later `created_at` lists first.
  static std::string document_row(const std::string& id, const std::string& name, const std::string& created_at,
                                  const std::string& status = "ready", const std::string& folder = "") {
    return fmt::format(
        "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, folder_id, "
        "created_at, updated_at) VALUES ({0}, {1}, {2}, 'application/pdf', 123456, 3, {3}, {4}, {5}, {5});",
        sql_text(id), sql_text(name), sql_text("/nonexistent/" + id + ".pdf"), sql_text(status),
        folder.empty() ? std::string("NULL") : sql_text(folder), sql_text(created_at));
  }

  // A downloaded vision model `id` whose file is `model`, assigned to processing when told.
  ::testing::AssertionResult seed_vision_model(const std::string& id, const fs::path& model, bool assigned) {
    test::place_model(w.home(), id, model);
    std::string sql =
        "INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
        "catalog_updated_at) VALUES ('" + id + "', 'Tiny Vision', 'huggingface', 'test/" + id +
        "', 'v1.0', 1, '[\"vision\",\"chat\",\"document_processing\"]', 1, '2026-01-01T00:00:00Z');"
        "UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';";
    if (assigned)
      sql += "INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', '" + id +
             "', '2026-01-01T00:00:00Z');";
    return seed(sql);
  }

  // Waits for the page expression `expr` to equal `want`: input reaches the
  // page a moment after the driver answers.
  ::testing::AssertionResult settles(const std::string& expr, const json& want) {
    json r = page("const want = JSON.stringify(" + want.dump() + "); let v;"
                  "try { await until(" + json(expr + " to be " + want.dump()).dump() + ", () => JSON.stringify(v = (" +
                  expr + ")) === want, 5000); return true; } catch (e) { return { thrown: String(e), last: v ?? null }; }");
    if (r == json(true)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.dump();
  }

  // The driver's reference of the first element matching `css`.
  std::string element(const std::string& css) {
    json el = w.webdriver("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!el.is_object() || !el.contains(kElement)) return {};
    return el[kElement].get<std::string>();
  }

  // Keys typed into the element that has the focus, as the keyboard would:
  // a modifier stays down until kRelease. Input reaches the page a moment
  // after the driver answers: this returns once the page has taken every key.
  ::testing::AssertionResult keys(const std::string& text) {
    json actions = json::array();
    int presses = 0;
    std::vector<std::string> held;
    for (size_t i = 0; i < text.size();) {
      size_t n = (static_cast<unsigned char>(text[i]) < 0x80) ? 1 : (static_cast<unsigned char>(text[i]) < 0xe0) ? 2
                 : (static_cast<unsigned char>(text[i]) < 0xf0) ? 3 : 4;
      std::string key = text.substr(i, n);
      i += n;
      if (key == kRelease) {
        for (const auto& m : held) actions.push_back({{"type", "keyUp"}, {"value", m}});
        held.clear();
      } else if (key == kShift || key == kControl) {
        actions.push_back({{"type", "keyDown"}, {"value", key}});
        held.push_back(key);
        ++presses;
      } else {
        actions.push_back({{"type", "keyDown"}, {"value", key}});
        actions.push_back({{"type", "keyUp"}, {"value", key}});
        ++presses;
      }
    }
    for (const auto& m : held) actions.push_back({{"type", "keyUp"}, {"value", m}});
    if (auto listening = run("listenToKeys();"); !listening) return listening;
    if (auto sent = perform({{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}); !sent) return sent;
    const std::string n = std::to_string(presses);
    return run("await until('the page to take " + n + " keys', () => window.__keys.length >= " + n + ");");
  }

  // A press of the mouse at the middle of the first element matching `css`,
  // on whatever lies there.
  ::testing::AssertionResult mouse_click(const std::string& css) {
    std::string id = element(css);
    if (id.empty()) return ::testing::AssertionFailure() << "nothing to press: " << css;
    json pointer = {{"type", "pointer"},
                    {"id", "mouse"},
                    {"parameters", {{"pointerType", "mouse"}}},
                    {"actions", json::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", {{kElement, id}}},
                                              {"x", 0}, {"y", 0}},
                                             {{"type", "pointerDown"}, {"button", 0}},
                                             {{"type", "pointerUp"}, {"button", 0}}})}};
    return perform(pointer);
  }

  // One input source's actions through the driver; the driver's error when it refused them.
  ::testing::AssertionResult perform(const json& source) {
    json r = w.webdriver("POST", "/actions", {{"actions", json::array({source})}});
    w.webdriver("DELETE", "/actions");
    if (r.is_null()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the driver refused the actions: " << r.dump();
  }
};

}  // namespace

// Folders made, renamed, nested, expanded and deleted through the sidebar;
// documents moved with "Move to Folder"; the list's keys; the list mode's
// Folder column. After a restart the tree matches get_folders, collapsed.
TEST_F(LibraryScreens, FoldersDocumentsAndKeys) {
  ASSERT_TRUE(seed_acceptance());
  std::string rows;
  for (int i = 1; i <= 6; ++i)
    rows += document_row("doc-" + std::to_string(i), "Report " + std::to_string(i) + ".pdf",
                         fmt::format("2026-01-{:02}T10:00:00Z", 20 - i));
  ASSERT_TRUE(seed(rows));
  ASSERT_TRUE(start());
  ASSERT_TRUE(spy_on_calls());

  // Create: a name of spaces does nothing; the name is trimmed; the new
  // folder goes inside the current one.
  auto create = [&](const std::string& name, bool photograph = false) -> ::testing::AssertionResult {
    auto opened = run("await until('no dialog', () => !$('[role=dialog]'));"
                      "button('Create folder').click(); await until('the create dialog', () => $('input[placeholder=\"Folder name\"]'));"
                      "await until('the field focused', () => document.activeElement === $('input[placeholder=\"Folder name\"]'));");
    if (!opened) return opened;
    if (photograph)
      if (auto taken = shots("create-dialog"); !taken) return taken;
    return keys(name + kEnter);
  };
  ASSERT_TRUE(run("await until('the list', () => $('[data-document-list]') && $('[data-folder-sidebar]'));"));
  ASSERT_TRUE(create("   "));
  // Once the page has taken the Enter, an accepted name would have closed the
  // dialog and been sent.
  json blank = page("await frames(2);"
                    "return { open: !!$('[role=dialog]'), sent: calls('create_folder').length,"
                    "         stored: (await call('get_folders', {})).length };");
  EXPECT_EQ(blank, json::parse(R"({"open":true,"sent":0,"stored":0})")) << "a name of spaces does nothing";
  ASSERT_TRUE(keys(kEscape));

  ASSERT_TRUE(create("  Level one  ", true));
  ASSERT_TRUE(run("await until('Level one', () => folder('Level one')); folder('Level one').click();"
                  "await until('Level one current', () => folder('Level one').getAttribute('aria-selected') === 'true');"));
  ASSERT_TRUE(create("Level two"));
  ASSERT_TRUE(run("await openFolder('Level one', 'Level two');"));
  ASSERT_TRUE(create("Level three"));
  json tree = page(R"JS(
    await reveal('Level one', 'Level two', 'Level three');
    const indent = n => parseFloat(getComputedStyle(folder(n)).paddingLeft);
    const r = { indents: [indent('Level one'), indent('Level two'), indent('Level three')] };
    // Collapsing hides the children without selecting.
    folder('Level one').querySelector('button').click();
    await until('collapsed', () => !folder('Level two'));
    r.afterCollapse = { two: !!folder('Level two'), oneSelected: folder('Level one').getAttribute('aria-selected') };
    folder('Level one').querySelector('button').click();
    await until('expanded', () => folder('Level three'));
    return r;
  )JS");
  ASSERT_TRUE(answered(tree));
  EXPECT_EQ(tree["indents"], json::parse("[8,20,32]")) << tree.dump();
  EXPECT_EQ(tree["afterCollapse"], json::parse(R"({"two":false,"oneSelected":"false"})")) << tree.dump();

  json folders = w.invoke("get_folders", {{"includeCounts", true}});
  ASSERT_EQ(folders["ok"], json(true)) << folders.dump();
  std::map<std::string, std::string> id_of, parent_of;
  for (const auto& f : folders["value"]) {
    id_of[f["name"].get<std::string>()] = f["id"].get<std::string>();
    parent_of[f["name"].get<std::string>()] = f["parent_id"].is_string() ? f["parent_id"].get<std::string>() : "";
  }
  EXPECT_EQ(parent_of, (std::map<std::string, std::string>{
                           {"Level one", ""}, {"Level two", id_of["Level one"]}, {"Level three", id_of["Level two"]}}))
      << folders.dump();

  // The folder menu: Rename with Enter, with blur, Escape cancels; a
  // Backspace in the field deletes no document. A menu opens once the one
  // before it has gone (a modal menu takes the pointer from the page).
  auto open_menu = [&](const std::string& marking) -> ::testing::AssertionResult {
    auto marked = run("await until('no menu', () => !$('[role=menu]') && document.body.style.pointerEvents !== 'none');" + marking);
    if (!marked) return marked;
    if (auto pressed = mouse_click("[data-menu-target]"); !pressed) return pressed;
    return run("await until('the menu', () => $('[role=menu]')); $('[data-menu-target]').removeAttribute('data-menu-target');");
  };
  auto open_folder_menu = [&](const std::string& name) {
    return open_menu("await until('the folder', () => folder(" + json(name).dump() + "));"
                     "folder(" + json(name).dump() + ").querySelector('[aria-label=\"Folder actions\"]').setAttribute('data-menu-target', '');");
  };
  // The menu gives the focus back to its trigger as it goes: the field keeps it.
  auto rename = [&](const std::string& from) -> ::testing::AssertionResult {
    if (auto opened = open_folder_menu(from); !opened) return opened;
    json field = page("byText('[role=menuitem]', 'Rename').click();"
                      "await until('the rename field', () => document.activeElement && document.activeElement.getAttribute('aria-label') === 'Folder name');"
                      "await until('the menu gone', () => !$('[role=menu]')); await settled();"
                      "const f = document.activeElement; if (f.getAttribute('aria-label') === 'Folder name') f.select();"
                      "return f.getAttribute('aria-label') || f.tagName;");
    if (field == json("Folder name")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the rename field lost the focus: " << field.dump();
  };
  ASSERT_TRUE(run("allDocuments().click(); await until('all documents', () => title() === 'All Documents');"));
  ASSERT_TRUE(open_folder_menu("Level one"));
  ASSERT_TRUE(shots("folder-menu"));
  ASSERT_TRUE(keys(kEscape));
  ASSERT_TRUE(rename("Level one"));
  ASSERT_TRUE(keys(std::string("Top") + kBackspace + "p level" + kEnter));
  ASSERT_TRUE(run("await until('renamed with Enter', () => folder('Top level'));"));
  ASSERT_TRUE(rename("Top level"));
  ASSERT_TRUE(keys("Discarded"));
  ASSERT_TRUE(keys(kEscape));
  EXPECT_EQ(page("await until('Escape to close the field', () => folder('Top level') && !$('input[aria-label=\"Folder name\"]'));"
                 "return calls('rename_folder').length;"),
            json(1))
      << "Escape sent the name";
  ASSERT_TRUE(run("await reveal('Top level', 'Level two');"));
  ASSERT_TRUE(rename("Level two"));
  ASSERT_TRUE(keys("Middle"));
  ASSERT_TRUE(run("await until('the name typed', () => document.activeElement.value === 'Middle');"
                  "document.activeElement.blur(); await until('renamed on blur', () => {"
                  "  if (folder('Top level') && folder('Top level').getAttribute('aria-expanded') === 'false') folder('Top level').querySelector('button').click();"
                  "  return folder('Middle'); });"));
  json names_after = page("return (await call('get_folders', {})).map(f => f.name).sort();");
  EXPECT_EQ(names_after, json::parse(R"(["Level three","Middle","Top level"])"));
  EXPECT_EQ(page("return { sent: calls('delete_document').length, stored: (await stored()).length };"),
            json::parse(R"({"sent":0,"stored":6})"))
      << "Backspace in the field deleted a document";

  // Keys on the grid: the focus moves by one and by a row of columns.
  json grid = page(R"JS(
    const area = $('[data-document-list]');
    area.focus();
    await until('the first focused', () => focused() === 0);
    return { columns: Math.max(1, Math.floor(area.clientWidth / 200)), count: cards().length };
  )JS");
  ASSERT_TRUE(answered(grid));
  ASSERT_EQ(grid["count"], json(6)) << grid.dump();
  const int columns = grid["columns"].get<int>();
  ASSERT_TRUE(keys(kRight));
  ASSERT_TRUE(settles("focused()", json(1)));
  ASSERT_TRUE(keys(kDown));
  const int below = std::min(1 + columns, 5);
  ASSERT_TRUE(settles("focused()", json(below)));
  ASSERT_TRUE(keys(kUp));
  ASSERT_TRUE(settles("focused()", json(std::max(0, below - columns))));
  ASSERT_TRUE(keys(kRight + kLeft + kLeft + kLeft));
  ASSERT_TRUE(settles("focused()", json(0))) << "the focus stops at the first";
  // Space selects, Shift+Space adds, Ctrl+A toggles every shown document.
  ASSERT_TRUE(keys(kSpace + kRight + kShift + kSpace + kRelease));
  const json first_two = json::parse(R"(["Report 1.pdf","Report 2.pdf"])");
  ASSERT_TRUE(settles("selected()", first_two));
  ASSERT_TRUE(keys(kControl + "a" + kRelease));
  ASSERT_TRUE(settles("selected().length", json(4))) << "Ctrl+A toggles each shown document";
  ASSERT_TRUE(keys(kControl + "a" + kRelease));
  ASSERT_TRUE(settles("selected()", first_two));
  ASSERT_TRUE(keys(kEscape));
  ASSERT_TRUE(settles("focused()", json(-1)));
  ASSERT_TRUE(shots("grid"));

  // A menu and the move dialog take their own Backspace.
  auto open_document_menu = [&](int index) {
    return open_menu(fmt::format("await until('the item', () => cards()[{0}]);"
                                 "cards()[{0}].querySelector('[aria-label=\"Document actions\"]').setAttribute('data-menu-target', '');",
                                 index));
  };
  ASSERT_TRUE(open_document_menu(2));
  ASSERT_TRUE(keys(kBackspace + kDelete));
  ASSERT_TRUE(run("byText('[role=menuitem]', 'Move to Folder').click();"
                  "await until('the move dialog', () => $('[role=dialog] [data-picker-folder]'));"));
  json move_dialog = page(R"JS(
    return { title: $('[role=dialog] h2').textContent,
             options: $$('[role=dialog] [data-picker-folder]').map(o => o.textContent.trim()),
             pads: $$('[role=dialog] [data-picker-folder]').slice(1).map(o => parseFloat(o.style.paddingLeft)) };
  )JS");
  EXPECT_EQ(move_dialog["title"], json("Move to Folder")) << "the document is not among the selected";
  EXPECT_EQ(move_dialog["options"], json::parse(R"x(["No Folder (Root)","Top level","Middle"])x")) << move_dialog.dump();
  EXPECT_EQ(move_dialog["pads"], json::parse("[12,28]"));
  ASSERT_TRUE(shots("move-dialog"));
  ASSERT_TRUE(run("$('[role=dialog]').querySelector('[data-picker-folder]').focus();"));
  ASSERT_TRUE(keys(kBackspace));
  EXPECT_EQ(page("await frames(2);"
                 "return { sent: calls('delete_document').length, stored: (await stored()).length };"),
            json::parse(R"({"sent":0,"stored":6})"))
      << "Backspace in the menu or the move dialog deleted a document";
  // One document moved to "Top level".
  ASSERT_TRUE(run("$$('[role=dialog] [data-picker-folder]').find(o => o.textContent.trim() === 'Top level').click();"
                  "await until('the dialog closed', () => !$('[role=dialog]'));"));
  // All selected moved to "Middle" from a row of the list mode (a selected
  // card shows its badge instead of the menu): the title counts them.
  ASSERT_TRUE(run("button('List view').click(); await until('rows', () => hasText('Status') && cards().length === 6);"));
  ASSERT_TRUE(run("for (const i of [0, 1]) cards()[i].dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));"
                  "await until('two selected', () => selected().length === 2);"));
  ASSERT_TRUE(open_document_menu(0));
  ASSERT_TRUE(run("byText('[role=menuitem]', 'Move to Folder').click();"
                  "await until('the move dialog', () => $('[role=dialog] [data-picker-folder]'));"));
  EXPECT_EQ(page("return $('[role=dialog] h2').textContent;"), json("Move to Folder (2 documents)"));
  ASSERT_TRUE(run("$$('[role=dialog] [data-picker-folder]').find(o => o.textContent.trim() === 'Middle').click();"
                  "await until('the dialog closed', () => !$('[role=dialog]'));"));
  json placed = page(R"JS(
    const docs = await stored();
    const folders = await call('get_folders', {});
    const name = id => (folders.find(f => f.id === id) || { name: null }).name;
    return Object.fromEntries(docs.map(d => [d.filename, name(d.folder_id)]));
  )JS");
  EXPECT_EQ(placed, json::parse(R"({"Report 1.pdf":"Middle","Report 2.pdf":"Middle","Report 3.pdf":"Top level",
      "Report 4.pdf":null,"Report 5.pdf":null,"Report 6.pdf":null})"));

  // The list mode: the Folder column only under "All Documents".
  json list = page(R"JS(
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
  ASSERT_TRUE(answered(list));
  EXPECT_EQ(list["all"], json::parse(R"(["Name","Folder","Size","Date","Status"])")) << list.dump();
  EXPECT_EQ(list["inFolder"], json::parse(R"(["Name","Size","Date","Status"])")) << list.dump();
  EXPECT_EQ(list["folderCells"], json::parse(R"(["Middle","Middle","Top level","—","—","—"])")) << list.dump();
  ASSERT_TRUE(shots("list"));

  // Keys in the list: Down moves by one; Enter opens a ready document.
  ASSERT_TRUE(run("$('[data-document-list]').focus();"));
  ASSERT_TRUE(keys(kEscape));
  ASSERT_TRUE(run("await until('no focus', () => focused() === -1); document.activeElement.blur();"
                  "$('[data-document-list]').focus(); await until('the first focused', () => focused() === 0);"));
  ASSERT_TRUE(keys(kDown + kDown));
  ASSERT_TRUE(settles("focused()", json(2)));
  ASSERT_TRUE(keys(kUp));
  ASSERT_TRUE(settles("focused()", json(1)));
  ASSERT_TRUE(keys(kEnter));
  ASSERT_TRUE(run("await until('the details', () => !$('[data-document-list]'));"));
  ASSERT_TRUE(run("const back = button('Back') || button('Close') || button('Back to documents'); if (back) back.click();"
                  "await until('the list again', () => $('[data-document-list]'));"));
  // Delete removes the three selected without asking.
  ASSERT_TRUE(run(R"JS(
    button('Grid view').click();
    await until('the grid', () => cards().length === 6);
    const want = new Set([3, 4, 5]);
    cards().forEach((c, i) => {
      if ((c.getAttribute('aria-selected') === 'true') !== want.has(i))
        c.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
    });
    await until('three selected', () => selected().length === 3);
    $('[data-document-list]').focus();
  )JS"));
  ASSERT_TRUE(keys(kDelete));
  json left = page("await until('deleted', () => cards().length === 3);"
                   "return { names: names(), sent: calls('delete_document').length, stored: (await stored()).length,"
                   "         dialog: !!$('[role=dialog]') };");
  EXPECT_EQ(left, json::parse(R"({"names":["Report 1.pdf","Report 2.pdf","Report 3.pdf"],"sent":3,"stored":3,"dialog":false})"));

  // Deleting the current folder: back to "All Documents", its documents there.
  ASSERT_TRUE(run("folder('Top level').click(); await until('Top level', () => title() === 'Top level');"));
  ASSERT_TRUE(open_folder_menu("Top level"));
  ASSERT_TRUE(run("byText('[role=menuitem]', 'Delete').click(); await until('the delete dialog', () => hasText('Delete Folder'));"));
  ASSERT_TRUE(shots("delete-dialog"));
  ASSERT_TRUE(run("$$('[role=dialog] button').find(b => b.textContent.trim() === 'Delete').click();"
                  "await until('back to all', () => title() === 'All Documents' && !folder('Top level'));"));
  json after_delete = page("return (await stored()).map(d => d.filename).sort();");
  EXPECT_EQ(after_delete, json::parse(R"(["Report 1.pdf","Report 2.pdf","Report 3.pdf"])"));
  EXPECT_EQ(page("return (await call('get_folders', {})).map(f => f.name).sort();"),
            json::parse(R"(["Level three","Middle"])"));

  // A new tree after a restart: as get_folders says, collapsed.
  ASSERT_TRUE(create("Outer"));
  ASSERT_TRUE(run("await until('Outer', () => folder('Outer')); folder('Outer').click();"
                  "await until('Outer current', () => currentName() === 'Outer');"));
  ASSERT_TRUE(create("Inner"));
  // The restart must not overtake the folder's creation.
  ASSERT_TRUE(run("await polled('Inner stored', 'get_folders', folders => folders.some(f => f.name === 'Inner'));"));
  ASSERT_TRUE(restart());
  json restored = page(R"JS(
    await until('the tree', () => folder('Outer'));
    const tree = await call('get_folders', {});
    return { shown: $$('[data-folder-id]').map(e => e.dataset.folderId),
             roots: tree.filter(f => !f.parent_id).map(f => f.id),
             expanded: folder('Outer').getAttribute('aria-expanded'), count: tree.length };
  )JS");
  ASSERT_TRUE(answered(restored));
  EXPECT_EQ(restored["shown"], restored["roots"]) << restored.dump();
  EXPECT_EQ(restored["expanded"], json("false"));
  EXPECT_EQ(restored["count"], json(4));
  EXPECT_EQ(w.csp_violations(), json::array());
}

// The folder tree from the keyboard, as a desktop tree: Tab reaches it as
// one stop, on the chosen row; Up and Down, Home and End move; Right opens a
// folder and enters it, Left closes it and goes up; Enter and Space choose a
// folder, and the list shows its documents. Choosing reloads the tree
// collapsed: the focus stays on the row that now stands for the chosen one.
// The create dialog, opened and confirmed from the keyboard, gives the focus
// back to its button.
TEST_F(LibraryScreens, FolderTreeByKeyboard) {
  ASSERT_TRUE(seed_acceptance());
  const std::string stamp = "'2026-01-01T00:00:00Z'";
  ASSERT_TRUE(seed("INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES "
                   "('f-archive', 'Archive', NULL, " + stamp + ", " + stamp + "), "
                   "('f-work', 'Work', NULL, " + stamp + ", " + stamp + "), "
                   "('f-inner', 'Inner', 'f-work', " + stamp + ", " + stamp + ");" +
                   document_row("d-root", "Root report.pdf", "2026-01-04T10:00:00Z") +
                   document_row("d-archive", "Archive note.pdf", "2026-01-03T10:00:00Z", "ready", "f-archive") +
                   document_row("d-work", "Work memo.pdf", "2026-01-02T10:00:00Z", "ready", "f-work") +
                   document_row("d-inner", "Inner plan.pdf", "2026-01-01T10:00:00Z", "ready", "f-inner")));
  ASSERT_TRUE(start());
  ASSERT_TRUE(run("await until('the tree and the list', () => folder('Work') && cards().length === 4);"
                  "window.focusedIs = name => document.activeElement === (name === 'All Documents' ? allDocuments() : folder(name));"));

  // Tab from the page's start: the controls before the tree, then the tree.
  ASSERT_TRUE(run("document.activeElement?.blur();"));
  int presses = 0;
  for (; presses < 30; ++presses) {
    ASSERT_TRUE(keys(kTab));
    if (page("return document.activeElement?.getAttribute('role') === 'treeitem';") == json(true)) break;
  }
  ASSERT_LT(presses, 30) << "Tab never reached the folder tree";
  EXPECT_EQ(page("return { all: focusedIs('All Documents'), visible: document.activeElement.matches(':focus-visible'),"
                 "         stops: $$('[role=tree] [tabindex]').filter(e => e.tabIndex >= 0).length };"),
            json::parse(R"({"all":true,"visible":true,"stops":1})"))
      << "Tab lands on the chosen row, the tree's one stop";
  ASSERT_TRUE(keys(kTab));
  EXPECT_TRUE(settles("!!document.activeElement.closest('[role=tree]')", false)) << "a second Tab leaves the tree";
  ASSERT_TRUE(keys(kShift + kTab + kRelease));
  EXPECT_TRUE(settles("focusedIs('All Documents')", true));

  // Down, Right to open Work, Right into it.
  ASSERT_TRUE(keys(kDown));
  EXPECT_TRUE(settles("focusedIs('Archive')", true));
  ASSERT_TRUE(keys(kDown + kRight));
  EXPECT_TRUE(settles("[focusedIs('Work'), folder('Work').getAttribute('aria-expanded'), !!folder('Inner')]",
                      json::parse("[true,\"true\",true]")));
  ASSERT_TRUE(keys(kRight));
  EXPECT_TRUE(settles("[focusedIs('Inner'), folder('Inner').getAttribute('aria-level')]", json::parse("[true,\"2\"]")));
  ASSERT_TRUE(shots("tree-focused-row"));

  // Enter chooses Inner: its documents; the tree comes back collapsed with
  // the focus on Work, which now stands for it.
  ASSERT_TRUE(spy_on_calls());
  ASSERT_TRUE(keys(kEnter));
  EXPECT_TRUE(settles("[title(), names(), folder('Work').getAttribute('aria-expanded'), !!folder('Inner')]",
                      json::parse(R"(["Inner",["Inner plan.pdf"],"false",false])")));
  EXPECT_TRUE(settles("[focusedIs('Work'), document.activeElement.matches(':focus-visible')]", json::parse("[true,true]")));
  EXPECT_EQ(page("return [...new Set(calls('get_documents').map(a => a.folderId))];"), json::parse(R"(["f-inner"])"));

  // Left on a closed root stays; Right, Right, Left, Left: in, up, closed.
  ASSERT_TRUE(keys(kLeft));
  EXPECT_TRUE(settles("focusedIs('Work')", true));
  ASSERT_TRUE(keys(kRight + kRight));
  EXPECT_TRUE(settles("focusedIs('Inner')", true));
  ASSERT_TRUE(keys(kLeft));
  EXPECT_TRUE(settles("focusedIs('Work')", true));
  ASSERT_TRUE(keys(kLeft));
  EXPECT_TRUE(settles("[focusedIs('Work'), folder('Work').getAttribute('aria-expanded'), !!folder('Inner')]",
                      json::parse("[true,\"false\",false]")));

  // Space chooses as Enter does; Home and End go to the ends.
  ASSERT_TRUE(keys(kUp + kSpace));
  EXPECT_TRUE(settles("[currentName(), title(), names(), focusedIs('Archive')]",
                      json::parse(R"(["Archive","Archive",["Archive note.pdf"],true])")));
  // As a tree names its rows: one selected, every row a treeitem of the tree,
  // aria-expanded only on a folder that has children.
  EXPECT_EQ(page("return { selected: $$('[role=treeitem][aria-selected=true]').length,"
                 "  unselected: $$('[role=treeitem][aria-selected=false]').length,"
                 "  outside: $$('[role=treeitem]').filter(r => !r.closest('[role=tree]')).length,"
                 "  expanded: ['All Documents', 'Archive', 'Work'].map(n => (n === 'All Documents' ? allDocuments() : folder(n))"
                 "    .getAttribute('aria-expanded')) };"),
            json::parse(R"({"selected":1,"unselected":2,"outside":0,"expanded":[null,null,"false"]})"));
  ASSERT_TRUE(keys(kEnd));
  EXPECT_TRUE(settles("focusedIs('Work')", true));
  ASSERT_TRUE(keys(kHome));
  EXPECT_TRUE(settles("focusedIs('All Documents')", true));
  ASSERT_TRUE(keys(kEnter));
  EXPECT_TRUE(settles("[currentName(), title(), cards().length]", json::parse(R"(["All Documents","All Documents",4])")));

  // The create dialog by the keyboard: the button before the tree, a name,
  // Tab to "Create", Enter; the focus comes back to the button.
  ASSERT_TRUE(keys(kShift + kTab + kRelease));
  EXPECT_TRUE(settles("document.activeElement.getAttribute('aria-label')", json("Create folder")));
  ASSERT_TRUE(keys(kEnter));
  ASSERT_TRUE(run("await until('the field focused', () => document.activeElement === $('input[placeholder=\"Folder name\"]'));"));
  ASSERT_TRUE(keys("Plans" + kTab + kTab));
  EXPECT_TRUE(settles("document.activeElement.textContent.trim()", json("Create")));
  ASSERT_TRUE(shots("create-focused-primary"));
  ASSERT_TRUE(keys(kEnter));
  EXPECT_TRUE(settles("[!!$('[role=dialog]'), !!folder('Plans'), document.activeElement.getAttribute('aria-label')]",
                      json::parse(R"([false,true,"Create folder"])")));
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
  ASSERT_NO_FATAL_FAILURE(write_analysis_model(models / "tiny-analysis.gguf"));
  const std::string model = test::read_file(models / "tiny-analysis.gguf");
  server.serve_gated("/vision/model.gguf", model, model.size() / 2);
  test::write_file(w.root() / "xdg-config/quillmere/config.json",
                   json{{"download_hosts", {server.host()}}, {"download_ca_file", pki.ca_cert.string()}}.dump());
  ASSERT_TRUE(seed_acceptance());
  // The screen offers downloads only in this mode.
  ASSERT_TRUE(seed("UPDATE settings SET value = '\"full\"' WHERE key = 'network_mode';"));
  ASSERT_TRUE(start());

  json first = page(R"JS(
    await until('the set-up screen', () => $('[data-model-setup]') && $('[data-model-row]'));
    const rows = $$('[data-model-row]');
    return { welcome: hasText('Welcome to Quillmere'), step: $('[aria-current=step]').textContent,
             firstRow: rows[0].dataset.modelRow, firstText: rows[0].textContent, rows: rows.length,
             secondText: rows[1] ? rows[1].textContent : null, secondRow: rows[1] ? rows[1].dataset.modelRow : null };
  )JS");
  ASSERT_TRUE(answered(first));
  EXPECT_EQ(first["welcome"], json(true));
  EXPECT_EQ(first["step"], json("1Download")) << first.dump();
  EXPECT_EQ(first["firstRow"], json("nomic-embed-text-v1.5")) << "the embeddings row comes first";
  EXPECT_NE(first["firstText"].get<std::string>().find("Download First"), std::string::npos) << first.dump();
  EXPECT_NE(first["firstText"].get<std::string>().find("548 MB • Entity matching"), std::string::npos) << first.dump();
  ASSERT_TRUE(first["secondRow"].is_string()) << first.dump();
  EXPECT_NE(first["secondText"].get<std::string>().find("• Document processing"), std::string::npos) << first.dump();
  // The vision model the screen offers; its name as the catalogue gives it.
  const std::string vision = first["secondRow"].get<std::string>();
  const json vision_name = page("return (await call('get_model_catalog')).find(m => m.id === " + json(vision).dump() + ").name;");
  ASSERT_TRUE(vision_name.is_string()) << vision_name.dump();
  ASSERT_TRUE(shots("setup-download"));
  ASSERT_TRUE(run("$$('[data-model-setup] button').find(b => b.textContent.trim() === 'Settings').click();"
                  "await until('the settings page', () => $('[data-settings-page]'));"
                  "button('Close settings').click(); await until('the set-up screen again', () => $('[data-model-setup]'));"));

  // The catalogue has been synced: its vision model now comes from the test
  // server, without a projector (the generated model has none).
  w.stop();
  ASSERT_TRUE(seed(fmt::format("DELETE FROM model_files WHERE model_id = {3} AND filename LIKE 'mmproj%';"
                               "UPDATE model_files SET remote_url = {0}, sha256_hash = '{1}', size_bytes = {2} "
                               "WHERE model_id = {3};"
                               "UPDATE models SET size_bytes = {2} WHERE id = {3};",
                               sql_text(server.url("/vision/model.gguf")), sha256_hex(model), model.size(), sql_text(vision)) +
                   document_row("doc-1", "Kept.pdf", "2026-01-10T10:00:00Z")));
  ASSERT_TRUE(start());
  json banner = page(R"JS(
    await until('the banner', () => $('[data-setup-banner]'));
    return { text: $('[data-setup-banner]').textContent, list: !!$('[data-document-list]'), full: !!$('[data-model-setup]') };
  )JS");
  ASSERT_TRUE(answered(banner));
  EXPECT_NE(banner["text"].get<std::string>().find("Download AI models to start processing documents"), std::string::npos)
      << banner.dump();
  EXPECT_EQ(banner["list"], json(true));
  EXPECT_EQ(banner["full"], json(false));
  ASSERT_TRUE(shots("setup-banner"));
  ASSERT_TRUE(run("button('Get Started').click(); await until('the settings page', () => $('[data-settings-page]'));"));

  w.stop();
  ASSERT_TRUE(seed("DELETE FROM documents;"));
  ASSERT_TRUE(start());
  const std::string row = "$('[data-model-row=" + json(vision).dump() + "]')";
  ASSERT_TRUE(run("await until('the vision row', () => " + row + "); " + row + ".querySelector('button').click();"));
  json downloading = page(R"JS(
    await until('the progress line', () => $('[data-download-progress]'));
    const bar = $('[data-download-progress] [role=progressbar]');
    return { text: $('[data-download-progress]').textContent,
             value: bar ? Number(bar.getAttribute('aria-valuenow') ?? bar.getAttribute('data-value')) : null };
  )JS");
  ASSERT_TRUE(answered(downloading));
  EXPECT_NE(downloading["text"].dump().find("Downloading " + vision_name.get<std::string>()), std::string::npos)
      << downloading.dump();
  EXPECT_TRUE(downloading["value"].is_number() && downloading["value"].get<double>() > 0 &&
              downloading["value"].get<double>() < 100)
      << downloading.dump();
  ASSERT_TRUE(shots("setup-downloading"));
  server.open_gate();

  json assign = page(R"JS(
    await until('the assign step', () => $('[data-assign-row]'), 60000);
    return { step: $('[aria-current=step]').textContent, done: !!$('[aria-label=Done]'),
             rows: $$('[data-assign-row]').map(r => r.dataset.assignRow),
             offered: Array.from($('select[aria-label="Document Processing"]').options).map(o => o.textContent) };
  )JS");
  ASSERT_TRUE(answered(assign));
  EXPECT_EQ(assign["step"], json("2Assign")) << assign.dump();
  EXPECT_EQ(assign["done"], json(true)) << "step 1 is checked";
  EXPECT_EQ(assign["rows"], json::parse(R"(["processing","chat","embeddings"])"));
  EXPECT_EQ(assign["offered"], json::array({"Select model...", vision_name})) << assign.dump();
  ASSERT_TRUE(shots("setup-assign"));

  json ready = page(R"JS(
    setValue($('select[aria-label="Document Processing"]'), $('select[aria-label="Document Processing"]').options[1].value);
    await until('the empty library', () => $('[data-empty-state]') && !$('[data-model-setup]'), 30000);
    const readiness = await call('check_model_readiness');
    await polled('the engine to run', 'get_ai_status', s => s.data.status.running, 60000);
    return { canImport: readiness.can_import };
  )JS");
  EXPECT_EQ(ready, json::parse(R"({"canImport":true})")) << ready.dump() << w.diagnostics();
  ASSERT_TRUE(answered(ready));
  EXPECT_FALSE(test::engines_naming((test::models_dir_of(w.home()) / vision).string()).empty())
      << "the engine runs the downloaded model\n" << w.diagnostics();
  ASSERT_TRUE(run("await until('the import buttons enabled', () => !$('[data-empty-state] button').disabled"
                  " && !$('header [data-import-button] button').disabled);"));
  ASSERT_TRUE(shots("empty-state"));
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
  const fs::path model = models / "tiny-analysis.gguf";
  ASSERT_NO_FATAL_FAILURE(write_analysis_model(model));
  ASSERT_TRUE(seed_acceptance());
  ASSERT_TRUE(seed_vision_model("tiny-vision", model, /*assigned=*/false));
  test::place_default_model(w.home(), model);
  test::FileChooser chooser(w.display());
  const fs::path pdf = w.root() / "multipage.pdf";
  fs::copy_file(kFixtures / "multipage.pdf", pdf);
  ASSERT_TRUE(start());

  const std::string engine_running = "await polled('the engine to run', 'get_ai_status', s => s.data.status.running, 60000);";
  ASSERT_TRUE(run(engine_running));
  ASSERT_TRUE(run("await until('the empty library', () => $('[data-empty-state] button') && !$('[data-empty-state] button').disabled);"
                  "$('[data-empty-state] button').click();"));
  ASSERT_TRUE(chooser.choose("Open File", pdf)) << w.diagnostics();
  // The refusal is the program's answer to the import: nothing is stored by then.
  json refused = page(R"JS(
    await until('the error toast', () => $$('[role=status]').some(t => t.textContent.includes('Failed to import files')));
    const readiness = await call('check_model_readiness');
    return { toasts: $$('[role=status]').map(t => t.textContent), stored: (await stored()).length,
             missing: readiness.missing_assignments };
  )JS");
  ASSERT_TRUE(answered(refused));
  ASSERT_TRUE(refused["toasts"].is_array() && !refused["toasts"].empty()) << refused.dump();
  EXPECT_EQ(refused["stored"], json(0)) << "nothing was imported";
  EXPECT_NE(refused["toasts"][0].get<std::string>().find("Failed to import files"), std::string::npos) << refused.dump();
  ASSERT_TRUE(shots("import-refused"));

  w.stop();
  ASSERT_TRUE(seed("INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', 'tiny-vision', "
                   "'2026-01-01T00:00:00Z');"
                   "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ('inbox', 'Inbox', NULL, "
                   "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(run(engine_running));

  // Every title, label and average the panel shows, from before the press on.
  const std::string record = R"JS(
    window.__seen = { titles: new Set(), labels: new Set(), averages: new Set(), lock: false, buttons: new Set(),
                      stages: new Set() };
    // The stages the core announced: on a busy machine several arrive between
    // two renders, and the panel draws only the latest of them.
    window.__stagesOff && window.__stagesOff();
    window.__QUILLMERE__.listen('document:processing-progress', e => window.__seen.stages.add(e.payload.stage))
      .then(off => { window.__stagesOff = off; });
    const note = () => {
      const s = window.__seen;
      $$('[data-panel-title]').forEach(e => s.titles.add(e.textContent));
      $$('[data-stage-label]').forEach(e => s.labels.add(e.textContent));
      $$('[data-panel-average]').forEach(e => s.averages.add(e.textContent));
      $$('[data-import-button] button, [data-engine-banner] button').forEach(b => s.buttons.add(b.textContent.trim()));
      if (hasText('Document details are locked during processing to keep the app responsive.')) s.lock = true;
      if ($('[data-import-panel]') && $('[data-empty-state]')) s.emptyWhileImporting = true;
    };
    window.__observer && window.__observer.disconnect();
    window.__observer = new MutationObserver(note);
    window.__observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  )JS";
  const std::string seen = "const s = window.__seen; return { titles: [...s.titles], labels: [...s.labels],"
                           " averages: [...s.averages], lock: s.lock, buttons: [...s.buttons], stages: [...s.stages],"
                           " emptyWhileImporting: !!s.emptyWhileImporting };";
  // The panel has shown and gone: an import that ended.
  const std::string import_ended =
      "await until('the import to end', () => window.__seen.titles.size > 0 && !$('[data-import-panel]'), 120000);";
  ASSERT_TRUE(run("await until('the empty library', () => $('[data-empty-state]'));" + record));

  ASSERT_TRUE(run("await until('the header button', () => !$('header [data-import-button] button').disabled);"
                  "$('header [data-import-button] button').click();"));
  ASSERT_TRUE(chooser.choose("Open File", pdf)) << w.diagnostics();
  // The first import into an empty library: the progress panel over the list's
  // frame (the photograph shows whichever the import has reached).
  ASSERT_TRUE(run("await until('the import panel', () => $('[data-import-panel]'), 30000).catch(() => {});"));
  ASSERT_TRUE(shots("import-panel"));
  ASSERT_TRUE(run(import_ended));
  json done = page(R"JS(
    allDocuments().click();
    await until('the ready card', () => cards().length === 1 && cards()[0].dataset.status === 'ready', 30000);
    return { busy: !!$('[data-busy]'), icon: cards()[0].querySelector('svg').getAttribute('class') };
  )JS");
  ASSERT_TRUE(answered(done));
  EXPECT_EQ(done["busy"], json(false));
  EXPECT_NE(done["icon"].dump().find("text-red-500"), std::string::npos) << "a PDF shows the red document icon";
  json labels = page(seen);
  EXPECT_EQ(labels["titles"], json::array({"Processing multipage.pdf"})) << labels.dump();
  for (const char* l : {"Extracting text", "Generating AI insights"})
    EXPECT_NE(labels["stages"].dump().find(std::string("\"") + l + "\""), std::string::npos) << l << " " << labels.dump();
  // The panel drew the stages' labels as they came (which stage reads how is Vitest's).
  EXPECT_TRUE(labels["labels"].is_array() && !labels["labels"].empty()) << labels.dump();
  EXPECT_EQ(labels["lock"], json(true)) << labels.dump();
  EXPECT_EQ(labels["emptyWhileImporting"], json(false)) << "the empty library showed under the first import's progress";
  EXPECT_GT(labels["averages"].size(), 2u) << labels.dump();
  ASSERT_TRUE(shots("grid-ready"));

  // A name with markup is text everywhere.
  const fs::path markup = w.root() / "<img src=x onerror=alert(1)> & \"q\".pdf";
  fs::copy_file(kFixtures / "multipage.pdf", markup);
  // The list already holds a document: while this one is analysed the list is
  // locked; the page notes it the moment it shows and selects another folder.
  ASSERT_TRUE(run("window.__locked = null; const watch = new MutationObserver(() => {"
                  "  const busy = $('[data-busy]');"
                  "  if (window.__locked || !busy || cards().length < 1 || !$('[data-import-panel]')) return;"
                  "  window.__locked = { title: $('[data-panel-title]').textContent,"
                  "    notice: hasText('Document list is disabled while processing completes.'),"
                  "    opacity: getComputedStyle(busy).opacity, pointer: getComputedStyle(busy).pointerEvents };"
                  "  watch.disconnect(); folder('Inbox').click(); });"
                  "watch.observe(document.body, { subtree: true, childList: true, attributes: true });"));
  ASSERT_TRUE(run(record + "$('header [data-import-button] button').click();"));
  ASSERT_TRUE(chooser.choose("Open File", markup)) << w.diagnostics();
  ASSERT_TRUE(shots("import-locked"));
  json held = page("await until('the locked list', () => window.__locked, 25000); return window.__locked;");
  EXPECT_EQ(held["title"], json("Processing <img src=x onerror=alert(1)> & \"q\".pdf")) << held.dump() << w.diagnostics();
  EXPECT_EQ(held["notice"], json(true));
  EXPECT_EQ(held["opacity"], json("0.6"));
  EXPECT_EQ(held["pointer"], json("none")) << "the locked list takes no press";
  ASSERT_TRUE(run(import_ended));
  json literal = page(R"JS(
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
  ASSERT_TRUE(answered(literal));

  // A protected PDF: status error, "Processing failed"; Reprocess fails again
  // with the error toast; Delete removes it.
  const fs::path locked = w.root() / "encrypted.pdf";
  fs::copy_file(kFixtures / "encrypted.pdf", locked);
  ASSERT_TRUE(run("$('header [data-import-button] button').click();"));
  ASSERT_TRUE(chooser.choose("Open File", locked)) << w.diagnostics();
  ASSERT_TRUE(run("await until('the error card', () => cards().some(c => c.dataset.status === 'error') && !$('[data-import-panel]'), 120000);"));
  json failed = page(R"JS(
    const card = cards().find(c => c.dataset.status === 'error');
    return { text: card.textContent, locked: getComputedStyle(card).pointerEvents === 'none' };
  )JS");
  ASSERT_TRUE(answered(failed));
  EXPECT_NE(failed["text"].get<std::string>().find("Processing failed"), std::string::npos) << failed.dump();
  EXPECT_EQ(failed["locked"], json(false));
  ASSERT_TRUE(shots("error-card"));
  auto error_card_menu = [&](const std::string& item, const std::string& then) -> ::testing::AssertionResult {
    auto marked = run("await until('no menu', () => !$('[role=menu]') && document.body.style.pointerEvents !== 'none');"
                      "const i = cards().findIndex(c => c.dataset.status === 'error');"
                      "cards()[i].querySelector('[aria-label=\"Document actions\"]').setAttribute('data-menu-target', '');");
    if (!marked) return marked;
    if (auto pressed = mouse_click("[data-menu-target]"); !pressed) return pressed;
    return run("await until('the menu', () => $('[role=menu]')); $('[data-menu-target]').removeAttribute('data-menu-target');"
               "byText('[role=menuitem]', " + json(item).dump() + ").click();" + then);
  };
  ASSERT_TRUE(error_card_menu("Reprocess", "await until('the error toast', () => $$('[role=status]').some(t => t.textContent.includes('Failed to reprocess')), 25000);"));
  ASSERT_TRUE(error_card_menu("Delete", "await until('gone', () => !cards().some(c => c.dataset.status === 'error'));"));
  EXPECT_EQ(page("return (await stored()).length;"), json(2));

  // The engine stopped through the bridge, a folder selected: the banner;
  // "Start Engine" reads "Starting..." and the banner goes.
  ASSERT_TRUE(run("await call('stop_ai_engine'); folder('Inbox').click();"
                  "await until('the banner', () => $('[data-engine-banner]'), 25000);"));
  ASSERT_TRUE(shots("engine-banner"));
  ASSERT_TRUE(run(record + "button('Start Engine').click();"));
  ASSERT_TRUE(run("await until('the banner to go', () => !$('[data-engine-banner]'), 90000);"));
  json starting = page(seen);
  EXPECT_NE(starting["buttons"].dump().find("Starting..."), std::string::npos) << starting.dump();
  EXPECT_EQ(w.csp_violations(), json::array());
}

// Failed documents in the grid and the list: the failure shown without the
// processing veil, its text whole, a Reprocess button on the item itself that
// reprocesses it (the menu keeps its entry). A tree sixteen levels deep of long
// names: every name cut with an ellipsis inside the sidebar, a few of its
// letters left at any depth, every count seen.
TEST_F(LibraryScreens, FailedDocumentsAndDeepFolders) {
  ASSERT_TRUE(seed_acceptance());
  std::string sql;
  for (const char* id : {"failed-a", "failed-b"}) {
    const fs::path pdf = w.root() / (std::string(id) + ".pdf");
    fs::copy_file(kFixtures / "multipage.pdf", pdf);
    sql += document_row(id, std::string(id) + ".pdf", "2026-01-19T10:00:00Z", "error") +
           "UPDATE documents SET file_path = " + sql_text(pdf.string()) + " WHERE id = '" + id + "';";
  }
  sql += document_row("ready", "Ready report.pdf", "2026-01-18T10:00:00Z");
  constexpr int kDepth = 16;
  for (int level = 1; level <= kDepth; ++level)
    sql += fmt::format("INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES ('f{0}', "
                       "'Contracts and agreements with suppliers, level {0}', {1}, '2026-01-01T00:00:00Z', "
                       "'2026-01-01T00:00:00Z');",
                       level, level == 1 ? std::string("NULL") : fmt::format("'f{}'", level - 1));
  for (int i = 1; i <= 3; ++i)
    sql += document_row(fmt::format("deep-{}", i), fmt::format("Deep {}.pdf", i), "2026-01-10T10:00:00Z", "ready",
                        fmt::format("f{}", kDepth));
  sql += document_row("eighth", "Eighth.pdf", "2026-01-10T10:00:00Z", "ready", "f8");
  ASSERT_TRUE(seed(sql));
  ASSERT_TRUE(start());
  ASSERT_TRUE(spy_on_calls());

  // How a failed item shows, read where the pointer is not: what lies on top
  // of its icons, its status text and its Reprocess button.
  const std::string failed_item = R"JS(
    const onTop = el => { if (!el) return false; const r = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)); };
    const failedItem = id => {
      const item = $('[data-document-id="' + id + '"]');
      const text = item.querySelector('[data-status-text]');
      const button = item.querySelector('[data-reprocess]');
      return {
        icons: [item.querySelector('[data-type-icon]'), item.querySelector('[aria-label=Error]')].map(onTop),
        text: text ? { text: text.textContent, whole: text.scrollWidth <= text.clientWidth, onTop: onTop(text),
                       inside: text.getBoundingClientRect().right <= item.getBoundingClientRect().right } : null,
        button: button ? { name: button.textContent.trim() || button.getAttribute('aria-label'),
                           shown: getComputedStyle(button).opacity === '1' && onTop(button) } : null,
        pressable: getComputedStyle(item).pointerEvents !== 'none',
      };
    };
  )JS";
  const json shown_failed = json::parse(R"({"icons":[true,true],"text":{"text":"Processing failed","whole":true,
      "onTop":true,"inside":true},"button":{"name":"Reprocess","shown":true},"pressable":true})");
  ASSERT_TRUE(run("await until('the failed tiles', () => $$('[data-document-id][data-status=error]').length === 2);"
                  "await settled();"));
  json tile = page(failed_item + "return failedItem('failed-a');");
  EXPECT_EQ(tile, shown_failed) << tile.dump();
  ASSERT_TRUE(shots("failed-tile"));

  // The menu keeps its entry.
  ASSERT_TRUE(run("$('[data-document-id=\"failed-a\"] [aria-label=\"Document actions\"]').setAttribute('data-menu-target', '');"));
  ASSERT_TRUE(mouse_click("[data-menu-target]"));
  json menu = page("await until('the menu', () => $('[role=menu]'));"
                   "return $$('[role=menuitem]').map(i => i.textContent.trim());");
  EXPECT_EQ(menu, json::parse(R"(["Move to Folder","Reprocess","Delete"])")) << menu.dump();
  ASSERT_TRUE(keys(kEscape));
  ASSERT_TRUE(run("await until('no menu', () => !$('[role=menu]') && document.body.style.pointerEvents !== 'none');"));

  // Pressed with the pointer: the document is processed again and ready; the
  // press selects nothing.
  auto reprocess = [&](const std::string& id) -> ::testing::AssertionResult {
    if (auto pressed = mouse_click("[data-document-id=\"" + id + "\"] [data-reprocess]"); !pressed) return pressed;
    return run("const id = " + json(id).dump() + ";"
               "await until(id + ' ready', () => $('[data-document-id=\"' + id + '\"]')?.dataset.status === 'ready', 30000);"
               "if (!calls('reprocess_document').some(a => a.id === id)) throw new Error('no reprocess_document for ' + id);"
               "if ($$('[data-document-id][aria-selected=true]').length) throw new Error('the press selected the item');");
  };
  ASSERT_TRUE(reprocess("failed-a"));

  ASSERT_TRUE(run("button('List view').click(); await until('rows', () => hasText('Status') && $('[data-document-id=\"failed-b\"]'));"
                  "await settled();"));
  json row = page(failed_item + "return failedItem('failed-b');");
  EXPECT_EQ(row, shown_failed) << row.dump();
  ASSERT_TRUE(shots("failed-row"));
  ASSERT_TRUE(reprocess("failed-b"));
  ASSERT_TRUE(run("button('Grid view').click(); await until('the grid', () => !hasText('Status'));"));

  // Every level open, then each row measured against the sidebar.
  std::vector<std::string> path;
  for (int level = 1; level <= kDepth; ++level) path.push_back(fmt::format("Contracts and agreements with suppliers, level {}", level));
  std::string args;
  for (const auto& p : path) args += (args.empty() ? "" : ", ") + json(p).dump();
  json rows = page("await reveal(" + args + "); await settled();" + R"JS(
    const side = $('[data-folder-sidebar]').getBoundingClientRect();
    return $$('[data-folder-id]').map(row => {
      const name = row.querySelector(':scope > span.truncate');
      const count = row.querySelector(':scope > span.tabular-nums');
      const r = row.getBoundingClientRect();
      return { cut: getComputedStyle(name).textOverflow === 'ellipsis' && name.scrollWidth > name.clientWidth
                    && name.clientWidth >= 20,
               inside: r.left >= side.left && r.right <= side.right + 0.5,
               count: count ? count.textContent : null,
               countShown: !!count && count.getBoundingClientRect().right <= side.right
                           && count.getBoundingClientRect().left >= name.getBoundingClientRect().right,
               indent: parseFloat(getComputedStyle(row).paddingLeft) };
    });
  )JS");
  ASSERT_TRUE(rows.is_array() && rows.size() == kDepth) << rows.dump();
  double indent = -1;
  for (int level = 1; level <= kDepth; ++level) {
    const json& r = rows[level - 1];
    SCOPED_TRACE("level " + std::to_string(level) + ": " + r.dump());
    EXPECT_EQ(r["cut"], json(true));
    EXPECT_EQ(r["inside"], json(true));
    if (level == 8 || level == kDepth) {
      EXPECT_EQ(r["count"], json(level == 8 ? "1" : "3"));
      EXPECT_EQ(r["countShown"], json(true));
    }
    EXPECT_GE(r["indent"].get<double>(), indent) << "a deeper row is indented less than its parent";
    indent = r["indent"].get<double>();
  }
  EXPECT_EQ(rows[7]["indent"], json(7 * 12 + 8)) << "eight levels keep their full indentation";
  ASSERT_TRUE(shots("deep-folders"));
  EXPECT_EQ(w.csp_violations(), json::array());
}

// One focus mark at a time, in the grid and the list: the list area with the
// focus shows the page's ring inside its edge and marks its focused
// document; the focus on a failed document's Reprocess, reached with Tab, is
// that button's ring alone, the first document unmarked; back in the area,
// the mark is on the document the list had focused; with none focused
// (Escape), the area's ring alone.
TEST_F(LibraryScreens, OneFocusMarkAtATime) {
  ASSERT_TRUE(seed_acceptance());
  ASSERT_TRUE(seed(document_row("ready", "Ready report.pdf", "2026-01-19T10:00:00Z") +
                   document_row("failed", "Failed scan.pdf", "2026-01-18T10:00:00Z", "error") +
                   document_row("later", "Later notes.pdf", "2026-01-17T10:00:00Z")));
  ASSERT_TRUE(start());
  // Every element of the list that draws a ring or an outline: an outline, or
  // a shadow that spreads (a ring; the tiles' own shadow does not spread). A
  // ring that goes fades out over a moment: the checks wait for the marks.
  ASSERT_TRUE(run(R"JS(
    const rings = shadow => shadow.split(/,(?![^(]*\))/).some(part => {
      const colour = part.match(/rgba?\([^)]*\)/);
      const alpha = colour && colour[0].startsWith('rgba') ? parseFloat(colour[0].split(',')[3]) : 1;
      const lengths = part.replace(/rgba?\([^)]*\)/, '').match(/-?[\d.]+px/g) || [];
      return alpha > 0 && lengths.length >= 4 && parseFloat(lengths[3]) > 0;
    });
    const nameOf = (el, area) => {
      if (el === area) return 'the list';
      const item = el.closest('[data-document-id]');
      const what = el.dataset.documentId ? 'document' : el.matches('[data-reprocess]') ? 'Reprocess'
                   : el.getAttribute('aria-label') || el.textContent.trim() || el.tagName;
      return item ? what + ' of ' + item.querySelector('[data-document-name]').textContent : what;
    };
    window.focusMarks = () => {
      const area = $('[data-document-list]');
      return [area, ...area.querySelectorAll('*')].filter(el => {
        const s = getComputedStyle(el);
        return (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || (s.boxShadow !== 'none' && rings(s.boxShadow));
      }).map(el => nameOf(el, area));
    };
  )JS"));
  for (const std::string mode : {"grid", "list"}) {
    SCOPED_TRACE(mode);
    if (mode == "list") {
      ASSERT_TRUE(run("button('List view').click(); await until('rows', () => hasText('Status'));"));
    }
    ASSERT_TRUE(run("await until('the documents', () => cards().length === 3); await settled();"
                    "document.activeElement.blur();"
                    "$('[data-document-list]').focus(); await until('the first focused', () => focused() === 0);"));
    EXPECT_TRUE(settles("focusMarks()", json::parse(R"(["the list","document of Ready report.pdf"])")));
    ASSERT_TRUE(shots("list-focused-" + mode));
    // Tab to the failed document's Reprocess, as a keyboard user does.
    const std::string on_reprocess = "document.activeElement === $('[data-document-id=failed] [data-reprocess]')";
    for (int tabs = 0; tabs < 8 && page("return " + on_reprocess + ";") != json(true); ++tabs) {
      ASSERT_TRUE(keys(kTab));
    }
    ASSERT_TRUE(settles(on_reprocess + " && document.activeElement.matches(':focus-visible')", json(true)));
    EXPECT_TRUE(settles("focusMarks()", json::parse(R"(["Reprocess of Failed scan.pdf"])")));
    ASSERT_TRUE(shots("reprocess-focused-" + mode));
    // Back in the area: the document it had focused, marked again; the keys
    // go on from there.
    ASSERT_TRUE(run("$('[data-document-list]').focus();"));
    EXPECT_TRUE(settles("focusMarks()", json::parse(R"(["the list","document of Ready report.pdf"])")));
    ASSERT_TRUE(keys(kRight));
    EXPECT_TRUE(settles("focusMarks()", json::parse(R"(["the list","document of Failed scan.pdf"])")));
    // No document focused: the area's ring alone.
    ASSERT_TRUE(keys(kEscape));
    EXPECT_TRUE(settles("focusMarks()", json::parse(R"(["the list"])")));
  }
  EXPECT_EQ(w.csp_violations(), json::array());
}
