// The settings page in the real window, against the real core: the network
// mode and the auto-idle settings across a restart, a model downloaded from a
// loopback HTTPS server and run by the real llama-server, the engine stopped
// and started, updates from a loopback manifest, and the factory reset.

#include "models/catalog.h"
#include "window/window_fixture.h"
#include "services/updater.h"
#include "support/engine_helpers.h"
#include "support/https_server.h"
#include "support/sha256.h"
#include "support/temp_dir.h"
#include "support/tgz.h"
#include "support/update_signer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace qm;
using e2e::same;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The sizes of the generated bodies are built from this. In 3 * MiB / 2 the multiplication comes
// first, so the result is 1572864 bytes and integer division loses nothing.
constexpr size_t MiB = 1024 * 1024;

// Page-side helpers of the settings page, after the shared ones.
const char* kSettingsHelpers = R"JS(
const invoke = (cmd, args = {}) => window.__QUILLMERE__.invoke(cmd, args);
const settingsPage = () => document.querySelector('[data-settings-page]');
const nav = () => document.querySelector('nav[aria-label="Settings sections"]');
const navButton = label => Array.from(nav().querySelectorAll('button')).find(
    b => b.querySelector('span') && b.querySelector('span').textContent === label);
const sectionShown = label => document.querySelector(`main section[aria-label="${label}"]`);
const show = async label => {
  navButton(label).click();
  await until(label, () => sectionShown(label));
};
const openSettings = async () => {
  await until('the shell', shellShown);
  button('Settings').click();
  await until('the settings page', settingsPage);
  await until('the page to be loaded', () => hasText('Quillmere v'));
};
const radio = label => Array.from(document.querySelectorAll('[role=radio]')).find(
    r => r.querySelector(':scope > span:last-child > span').textContent === label);
const idleSwitch = () => document.querySelector('[role=switch][aria-label=Auto-idle]');
const pressed = () => Array.from(document.querySelectorAll('button[aria-pressed=true]')).map(b => b.textContent.trim());
const engineState = () => document.querySelector('[data-engine-state]').dataset.engineState;
const choose = (label, value) => {
  const s = document.querySelector(`select[aria-label="${label}"]`);
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, value);
  s.dispatchEvent(new Event('change', { bubbles: true }));
};
const downloadedRow = id => document.querySelector(`[data-model-row="${id}"]`);
const catalogRow = id => document.querySelector(`[data-catalog-row="${id}"]`);
const rowButton = (row, name) => Array.from(row.querySelectorAll('button')).find(
    b => b.textContent.trim() === name || b.getAttribute('aria-label') === name);
const alertBox = () => document.querySelector('main [role=alert]');
const readinessBox = () => hasText('Ready to Import Documents') ? 'green' : hasText('Setup Incomplete') ? 'amber' : 'none';
const toBottom = () => { const m = document.querySelector('main'); m.scrollTop = m.scrollHeight; };
const toTop = () => { document.querySelector('main').scrollTop = 0; };
// The download of a catalogue row in "Full Access", its completions kept in
// window.__completions; the download box once it shows.
const downloadInFullAccess = async id => {
  window.__completions = [];
  await window.__QUILLMERE__.listen('model:download-complete', e => window.__completions.push(e.payload));
  await openSettings();
  await show('Privacy & Network');
  radio('Full Access').click();
  await polled('the mode stored', 'get_settings', s => s.network_mode === 'full');
  await show('AI Models');
  await until('the catalogue', () => catalogRow(id));
  rowButton(catalogRow(id), 'Download').click();
  return until('the download box', () => document.querySelector('[data-download-box]'));
};
)JS";

// The order in which the section loop opens them; it differs from the navigation's order, which
// the first test spells out itself. Each entry has to equal the section's aria-label, its heading
// and the text in its navigation button, because show() finds both button and section by this one
// string.
const std::vector<std::string> kSections = {"AI Models", "Software Updates", "General",
                                            "AI Engine", "Privacy & Network", "Data Management"};

// Makes a screenshot name from a section label. Letters and digits are lowered, a run of anything
// else becomes a single hyphen, and nothing is put at the start. In "Privacy & Network" the first
// space adds a hyphen, then "&" and the second space find one already there: "privacy-network".
std::string slug(const std::string& label) {
  std::string out;
  for (char c : label) {
    // The casts to unsigned char are needed because isalnum and tolower are undefined for negative
    // values, which a plain char can hold for a byte outside ASCII.
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  return out;
}

// A JSON string with its quotes and escapes is also a JavaScript string literal, so a label can be
// spliced into page code as it is. The quotes are part of the result; the calling script must not
// add its own.
std::string js(const std::string& text) { return json(text).dump(); }

// Adds to the page fixture what has to be in place before the program runs: the config file, and
// catalogue rows that point at a loopback server. Tests that download call write_config,
// seed_acceptance and seed_catalog before start(). After that they act through page scripts,
// compare the JSON these return, and check files, processes and server requests from outside the
// page.
class SettingsPage : public e2e::PageFixture {
 protected:
  // The shared helpers have to come first: the settings ones use until, polled, button, hasText
  // and shellShown without defining them. Among the settings ones, choose() sets a select through
  // the prototype's setter, passing by any `value` property on the element itself, and then fires
  // a bubbling change event, since a value set by script fires none.
  std::string helpers() const override { return e2e::kHelpers + kSettingsHelpers; }

  // $XDG_CONFIG_HOME/quillmere/config.json of the program's runs.
  void write_config(const json& config) { test::write_file(w.root() / "xdg-config/quillmere/config.json", config.dump()); }

  // The built-in catalogue, synced as the program does it, then `edit` with
  // the catalogue version in place: the program keeps the edited rows.
  void seed_catalog(const std::function<void(db::Connection&)>& edit) {
    // The sync comes before `edit`, whose UPDATE and DELETE statements need the catalogue rows to
    // exist. `slot` and `conn` stay in scope until the end because `edit` works on the connection
    // that `conn` has locked. A failed ASSERT here leaves only this function, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    auto state = test::make_state_with_database(w.home());
    auto slot = state->db->read();
    auto conn = (*slot)->lock();
    ASSERT_TRUE(conn.has_value());
    auto catalog = models::parse_builtin_catalog();
    ASSERT_TRUE(catalog.has_value());
    auto synced = models::sync_catalog(**conn, *catalog);
    ASSERT_TRUE(synced.has_value()) << synced.error().display();
    edit(**conn);
  }

  // Waits for the program to log a catalogue refresh and its sync.
  ::testing::AssertionResult refreshed_catalog() {
    // Looks every 50 ms, for up to 20 s. The sync message is searched for only from the refresh
    // message onwards, so a sync logged earlier does not count. The search begins at the first
    // refresh in the output, which suits one refresh per run of the program.
    return test::wait_until("the catalogue refreshed and synced", 20s, [&] {
      std::string out = w.output();
      size_t at = out.find("Refreshing model catalog - clearing non-downloaded models and resyncing");
      return at != std::string::npos && out.find("Catalog synced to database (version: ", at) != std::string::npos;
    }, 50ms);
  }
};

// Runs one statement with `params` bound to ?1, ?2 and so on. An error is reported together with
// its SQL as a fatal failure, which ends this function but not the lambda that called it;
// ASSERT_NO_FATAL_FAILURE around seed_catalog then ends the test.
void execute(db::Connection& c, const std::string& sql, const std::vector<db::Value>& params = {}) {
  auto r = c.execute(sql, params);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().display();
}

}  // namespace

// The gear opens the page on "AI Models"; every section shows; the network
// mode decides what the models and updates sections offer and is stored at
// once; the auto-idle controls are stored only through "Save Settings"; both
// come back after a restart; the close button returns to the shell.
TEST_F(SettingsPage, SectionsNetworkModeAndAutoIdle) {
  ASSERT_TRUE(seed_acceptance());
  ASSERT_TRUE(start());
  // The version is compared with what the program reports, not with a constant, so a new release
  // leaves the test alone. The close button sits in the same navigation as the section buttons and
  // has to be filtered out before their texts are collected.
  json opened = page(R"JS(
    await openSettings();
    const info = await invoke('get_app_info');
    return {
      shell: !!shellShown(),
      title: nav().querySelector('h1').textContent,
      version: nav().querySelector('p').textContent === 'Quillmere v' + info.version,
      sections: Array.from(nav().querySelectorAll('button')).filter(b => b.getAttribute('aria-label') !== 'Close settings')
                     .map(b => b.textContent.trim()),
      current: nav().querySelector('[aria-current=page]').textContent.trim(),
      badge: !!nav().querySelector('[data-badge]'),
      navWidth: nav().getBoundingClientRect().width,
      columnWidth: document.querySelector('main > div').getBoundingClientRect().width,
      networkRequired: hasText('Network Access Required'),
      catalogues: !!document.querySelector('[aria-label="Vision Models"]'),
      readiness: readinessBox(),
      dark: document.documentElement.classList.contains('dark'),
    };
  )JS");
  // The sections are listed in the navigation's own order, which makes this the check on that
  // order. "shell" is false because the settings page takes the shell's place. "none" for the
  // readiness means that neither the green nor the amber text is on the page.
  EXPECT_TRUE(same(opened, json({{"shell", false},
                                 {"title", "Settings"},
                                 {"version", true},
                                 {"sections", {"AI Models", "AI Engine", "Privacy & Network", "Software Updates",
                                               "General", "Data Management"}},
                                 {"current", "AI Models"},
                                 {"badge", false},
                                 {"navWidth", 256},
                                 {"columnWidth", 768},
                                 {"networkRequired", true},
                                 {"catalogues", false},
                                 {"readiness", "none"},
                                 {"dark", false}})
                              .dump()))
      << w.diagnostics();

  // Every section: its title and description; the offline screens.
  for (const auto& label : kSections) {
    // Puts the section's name into each failure message of this pass; without it the six passes
    // would report alike.
    SCOPED_TRACE(label);
    // The label is spliced in three times: to open the section, to find it, and to check which
    // button is current. The last check uses startsWith and so leaves room for further text in the
    // button after the label.
    json s = page("await show(" + js(label) + R"JS();
      const sec = sectionShown()JS" + js(label) + R"JS();
      return { title: sec.querySelector('h2').textContent, described: sec.querySelector('h2 + p').textContent.length > 0,
               current: nav().querySelector('[aria-current=page]').textContent.trim().startsWith()JS" + js(label) + R"JS() };
    )JS");
    EXPECT_TRUE(same(s, json({{"title", label}, {"described", true}, {"current", true}}).dump()));
    // The two sections whose content depends on the network mode get a suffix: "AI Models" is
    // saved as "ai-models-offline" and "General" as plain "general". The pictures taken later in
    // the other modes carry names of their own.
    ASSERT_TRUE(shots(slug(label) + (label == "AI Models" || label == "Software Updates" ? "-offline" : "")));
  }
  // No step has chosen a mode yet, so "offline" is what the program starts with. It is read twice,
  // from the radio button and from the stored settings, because the page could show one thing
  // while the program holds another.
  json offline = page(R"JS(
    await show('Software Updates');
    const disabled = hasText('Updates Disabled') && hasText('Enable network access to check for updates.');
    button('Go to Network Settings').click();
    await until('the network section', () => sectionShown('Privacy & Network'));
    return { disabled, offline: radio('Offline').getAttribute('aria-checked'),
             stored: (await invoke('get_settings')).network_mode };
  )JS");
  EXPECT_TRUE(same(offline, R"({"disabled":true,"offline":"true","stored":"offline"})")) << offline.dump();

  // The choice is awaited on the radio button first and then in the stored settings, since storing
  // it is a separate call that may end later. This mode opens the updates section but keeps the
  // models section behind its notice, so the script visits both before it returns.
  json security = page(R"JS(
    radio('Security Updates Only').click();
    await until('the mode chosen', () => radio('Security Updates Only').getAttribute('aria-checked') === 'true');
    const stored = await polled('the mode stored', 'get_settings', s => s.network_mode === 'security_updates');
    await show('Software Updates');
    const info = await invoke('get_app_info');
    const card = { disabled: hasText('Updates Disabled'), current: hasText('Current Version'),
                   version: sectionShown('Software Updates').textContent.includes(info.version),
                   check: !!button('Check for Updates') };
    await show('AI Models');
    return { stored: stored.network_mode, card, networkRequired: hasText('Network Access Required'),
             catalogues: !!document.querySelector('[aria-label="Vision Models"]') };
  )JS");
  EXPECT_TRUE(same(security, R"({"stored":"security_updates","card":{"disabled":false,"current":true,"version":true,
                                 "check":true},"networkRequired":true,"catalogues":false})"))
      << security.dump();
  // The script above ended on "AI Models"; the picture needs the updates section back on screen.
  ASSERT_TRUE(run("await show('Software Updates');"));
  ASSERT_TRUE(shots("software-updates-card"));

  // The catalogues show up only some time after the mode is stored, so they are awaited before any
  // row is counted. With nothing downloaded or in progress, each of the 8 rows has to offer an
  // enabled Download button, which is why "rows" and "downloads" are the same number.
  json full = page(R"JS(
    await show('Privacy & Network');
    radio('Full Access').click();
    const stored = await polled('the mode stored', 'get_settings', s => s.network_mode === 'full');
    await show('AI Models');
    await until('the catalogues', () => document.querySelector('[aria-label="Vision Models"]'));
    const downloads = Array.from(document.querySelectorAll('[data-catalog-row] button')).filter(b => b.textContent.trim() === 'Download');
    return {
      stored: stored.network_mode,
      catalogues: ['Vision Models', 'Text Models', 'Embedding Models'].map(t => !!document.querySelector(`[aria-label="${t}"]`)),
      networkRequired: hasText('Network Access Required'),
      rows: document.querySelectorAll('[data-catalog-row]').length,
      downloads: downloads.length,
      enabled: downloads.every(b => !b.disabled),
      ram: hasText('GB+ RAM'), dims: hasText('768-dim'),
    };
  )JS");
  EXPECT_TRUE(same(full, R"({"stored":"full","catalogues":[true,true,true],"networkRequired":false,"rows":8,
                             "downloads":8,"enabled":true,"ram":true,"dims":true})"))
      << full.dump();
  ASSERT_TRUE(shots("ai-models-catalogue"));

  // "Details " opens the model's page on the hub through the system's handler.
  json details = page(R"JS(
    const row = document.querySelector('[aria-label="Text Models"] [data-catalog-row]');
    const model = (await invoke('get_model_catalog')).find(m => m.id === row.dataset.catalogRow);
    rowButton(row, 'Details').click();
    return model.repo_id;
  )JS");
  ASSERT_TRUE(details.is_string()) << details.dump();
  // The expected address is built from the repo_id that the catalogue gives for the first text
  // row, so the test does not depend on which model is listed first.
  EXPECT_EQ(w.opened_urls(1), std::vector<std::string>{"https://huggingface.co/" + details.get<std::string>()});

  // Auto-idle: edits stay local until "Save Settings".
  json idle = page(R"JS(
    await show('AI Engine');
    const before = { engine: engineState(), on: idleSwitch().getAttribute('aria-checked'),
                     timeout: hasText('Idle Timeout'), pressed: pressed() };
    button('5 min').click();
    await until('5 min chosen', () => pressed().includes('5 min'));
    return { before, pressed: pressed() };
  )JS");
  // The starting values are on and 10 minutes. pressed() collects each button with
  // aria-pressed=true, so a list holding only "5 min" also shows that "10 min" was released.
  EXPECT_TRUE(same(idle, R"({"before":{"engine":"stopped","on":"true","timeout":true,"pressed":["10 min"]},
                             "pressed":["5 min"]})"))
      << idle.dump();
  ASSERT_TRUE(shots("ai-engine-idle"));
  // The settings are read between the switch and "Save Settings" and must still be [true, 10],
  // although the page already shows other values. One save then stores both edits: off, and the 5
  // minutes chosen in the script before, even though the timeout buttons are hidden by then. The
  // network mode has to come through the save unchanged.
  json saved = page(R"JS(
    idleSwitch().click();
    await until('the timeout hidden', () => !hasText('Idle Timeout'));
    const unsaved = await invoke('get_settings');
    button('Save Settings').click();
    const stored = await polled('the idle settings stored', 'get_settings', s => s.ai_idle_enabled === false);
    await until('saving ended', () => !button('Save Settings').disabled);
    return { unsaved: [unsaved.ai_idle_enabled, unsaved.ai_idle_minutes],
             stored: [stored.ai_idle_enabled, stored.ai_idle_minutes, stored.network_mode],
             saveError: hasText('Failed to save settings') };
  )JS");
  EXPECT_TRUE(same(saved, R"({"unsaved":[true,10],"stored":[false,5,"full"],"saveError":false})")) << saved.dump();

  // The reset confirmation, and "Cancel" leaving it.
  json confirm = page(R"JS(
    await show('Data Management');
    button('Reset to Factory Settings').click();
    await until('the confirmation', () => hasText('Are you sure? This cannot be undone.'));
    return { yes: !!button('Yes, Delete Everything'), cancel: !!button('Cancel') };
  )JS");
  EXPECT_TRUE(same(confirm, R"({"yes":true,"cancel":true})")) << confirm.dump();
  ASSERT_TRUE(shots("data-management-confirm"));
  // Cancelling has to bring the first button back and reset nothing. The second half of that is
  // shown after the restart below, where the full mode and the 5 minutes are still stored.
  json cancelled = page(R"JS(
    button('Cancel').click();
    await until('the confirmation gone', () => !hasText('Are you sure?'));
    const back = !!button('Reset to Factory Settings');
    await show('General');
    const info = await invoke('get_app_info');
    const general = hasText('Version ' + info.version);
    button('Close settings').click();
    await until('the shell', shellShown);
    return { back, general, page: !!settingsPage() };
  )JS");
  EXPECT_TRUE(same(cancelled, R"({"back":true,"general":true,"page":false})")) << cancelled.dump();

  // After this, page and program hold nothing from the first run, so the values read next can only
  // come from what was stored.
  ASSERT_TRUE(restart());
  // The catalogues are shown in full mode only, so waiting for them already depends on the stored
  // mode. Auto-idle comes back switched off, which hides the timeout; the script has to switch it
  // on to see that "5 min" was kept. That last switch is not saved.
  json again = page(R"JS(
    await openSettings();
    await until('the catalogues', () => document.querySelector('[aria-label="Vision Models"]'));
    await show('Privacy & Network');
    const mode = Array.from(document.querySelectorAll('[role=radio][aria-checked=true]')).map(r => r.querySelector(':scope > span:last-child > span').textContent);
    await show('AI Engine');
    const off = { on: idleSwitch().getAttribute('aria-checked'), timeout: hasText('Idle Timeout') };
    idleSwitch().click();
    await until('the timeout', () => hasText('Idle Timeout'));
    return { mode, off, pressed: pressed(), stored: (await invoke('get_settings')).network_mode };
  )JS");
  EXPECT_TRUE(same(again, R"({"mode":["Full Access"],"off":{"on":"false","timeout":false},"pressed":["5 min"],
                              "stored":"full"})"))
      << again.dump() << w.diagnostics();
  EXPECT_EQ(w.csp_violations(), json::array());
}

// A vision+chat model from a loopback HTTPS server: the blue box with a
// moving bar, automatic assignment, the engine on the downloaded file; the
// engine stopped and started; a download held back and cancelled; the
// assignments, the catalogue refresh, the hub page and the deletion.
TEST_F(SettingsPage, ModelDownloadAssignmentsAndEngine) {
  // The directory is declared first and therefore destroyed last, so the certificate files outlive
  // the server that is set up with them.
  test::TempDir pki_dir;
  test::TestPki pki = test::make_test_pki(pki_dir.path());
  test::TestHttpsServer server(pki);
  const std::string model = test::read_file(test::test_model("tiny-scripted.gguf"));
  const std::string held = test::generated_bytes(3 * MiB, 24);
  // Both downloads have to stay unfinished while the page is looked at. The vision model is held
  // until open_gate(), called once its picture is taken. The other body is never released, so only
  // the Cancel button can end that download.
  server.serve_gated("/qwen.gguf", model, 5 * MiB / 2);
  server.serve_stall("/llama.gguf", held, 3 * MiB / 2);
  // Names the loopback server as a download host and the test authority as the one to check its
  // certificate against. The file is written before start(), so that the program has it from the
  // beginning.
  write_config({{"download_hosts", {server.host()}}, {"download_ca_file", pki.ca_cert.string()}});
  ASSERT_TRUE(seed_acceptance());
  ASSERT_NO_FATAL_FAILURE(seed_catalog([&](db::Connection& c) {
    // Leaves the vision model with a single file. The progress text checked below is therefore
    // "File 1 of 1", and the UPDATE that follows, which selects by model_id alone, gives the
    // loopback address to that one file only.
    execute(c, "DELETE FROM model_files WHERE model_id = 'qwen2.5-vl-3b' AND filename = 'mmproj-F16.gguf'");
    execute(c, "UPDATE model_files SET remote_url = ?1, sha256_hash = ?2, size_bytes = ?3 WHERE model_id = ?4",
            {server.url("/qwen.gguf"), sha256_hex(model), static_cast<int64_t>(model.size()), "qwen2.5-vl-3b"});
    // Hash and size are taken from the body served here, so the row describes the bytes that the
    // program would really receive, not those of the published file.
    execute(c, "UPDATE model_files SET remote_url = ?1, sha256_hash = ?2, size_bytes = ?3 WHERE model_id = ?4",
            {server.url("/llama.gguf"), sha256_hex(held), static_cast<int64_t>(held.size()), "llama3.2-1b"});
  }));
  ASSERT_TRUE(start());
  const fs::path models = w.data_dir() / "models";

  // A download held back by the server, cancelled by the user.
  json held_back = page(R"JS(
    const dbox = await downloadInFullAccess('llama3.2-1b');
    const busy = Array.from(document.querySelectorAll('[data-catalog-row] button')).filter(b => b.textContent.trim() === 'Download')
                      .every(b => b.disabled);
    rowButton(dbox, 'Cancel').click();
    await until('the box gone', () => !document.querySelector('[data-download-box]'));
    await until('the download to end', () => window.__completions.length > 0);
    const downloaded = await invoke('get_downloaded_models');
    return { title: dbox.querySelector(':scope > div > div > div').textContent, busy, completion: window.__completions[0],
             error: alertBox() ? alertBox().textContent : null, downloaded: downloaded.length,
             row: !!catalogRow('llama3.2-1b'), enabled: !rowButton(catalogRow('llama3.2-1b'), 'Download').disabled };
  )JS");
  // A cancelled download still ends with a completion event, unsuccessful and with its own
  // message, but the page must not present it as an error: no alert, and the row offers Download
  // again. The title is read after the box has left the page, which works because the script still
  // holds the element.
  EXPECT_TRUE(same(held_back, R"({"title":"Downloading Llama 3.2 1B","busy":true,
      "completion":{"model_id":"llama3.2-1b","success":false,"error":"Download cancelled"},
      "error":null,"downloaded":0,"row":true,"enabled":true})"))
      << held_back.dump() << w.diagnostics();
  // Cancelling has to remove the part already received, together with the model's directory.
  EXPECT_FALSE(fs::exists(models / "llama3.2-1b"));

  // The vision model: the box while the server holds the rest back, showing
  // the last step announced.
  json downloading = page(R"JS(
    // How far the bar's filled part reaches, in percent of the bar.
    const shownPercent = b => {
      const bar = b.querySelector('[role=progressbar]').getBoundingClientRect();
      const fill = b.querySelector('[role=progressbar] > *').getBoundingClientRect();
      return Math.round((fill.right - bar.left) / bar.width * 100);
    };
    window.__steps = [];
    await window.__QUILLMERE__.listen('model:download-progress', e => window.__steps.push(e.payload));
    rowButton(catalogRow('qwen2.5-vl-3b'), 'Download').click();
    const dbox = await until('the download box', () => document.querySelector('[data-download-box]'));
    await until('two progress steps', () => window.__steps.length >= 2);
    const last = window.__steps[window.__steps.length - 1];
    const percent = Math.round(last.total_downloaded / last.total_bytes * 100);
    await until('the bar to reach the step', () => shownPercent(dbox) === percent, 5000);
    await until('the box to show the last step', () => dbox.lastElementChild.textContent.endsWith(`(${percent}%)`));
    return { title: dbox.querySelector(':scope > div > div > div').textContent,
             file: dbox.querySelector(':scope > div > div > div + div').textContent,
             sizes: / \/ /.test(dbox.lastElementChild.textContent),
             bar: shownPercent(dbox) - percent,
             between: percent > 0 && percent < 100 };
  )JS");
  // "bar" is the difference between the percentage drawn and the one announced. On a bar 400
  // pixels wide, a step of 25 percent needs the filled part to end 100 pixels from the left.
  // "between" requires a value strictly between 0 and 100, so that a bar that is empty or full
  // cannot pass.
  EXPECT_TRUE(same(downloading, R"({"title":"Downloading Qwen2.5-VL 3B",
      "file":"File 1 of 1: Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf","sizes":true,"bar":0,"between":true})"))
      << downloading.dump() << w.diagnostics();
  ASSERT_TRUE(shots("ai-models-downloading"));
  // Opened only after the picture: with the rest of the file flowing, the download could finish
  // and take the box off the page first.
  server.open_gate();

  // At the end: downloaded, assigned to processing and chat, ready, running.
  json done = page(R"JS(
    await until('the model downloaded', () => downloadedRow('qwen2.5-vl-3b'), 30000);
    await until('the readiness box', () => readinessBox() === 'green', 30000);
    const row = downloadedRow('qwen2.5-vl-3b');
    const sent = window.__steps.map(p => p.total_downloaded);
    const value = label => document.querySelector(`select[aria-label="${label}"]`).value;
    return {
      box: !!document.querySelector('[data-download-box]'),
      moving: sent.length >= 3 && sent.every((n, i) => i === 0 || n > sent[i - 1]),
      row: row.textContent.includes('Qwen2.5-VL 3B') && row.textContent.includes('Vision + Chat'),
      selects: [value('Document Processing'), value('Chat & Q&A'), value('Entity Resolution')],
      stored: await invoke('get_model_assignments'),
      badge: nav().querySelector('[data-badge]').textContent,
      error: alertBox() ? alertBox().textContent : null,
      completion: window.__completions[window.__completions.length - 1],
    };
  )JS");
  // "moving" asks for at least three steps, each with more bytes than the one before. The last
  // completion is taken because the list still begins with the cancelled download. A model that
  // can both see and chat is assigned to document processing and to chat; "Entity Resolution" and
  // the embeddings stay empty.
  EXPECT_TRUE(same(done, R"({"box":false,"moving":true,"row":true,
      "selects":["qwen2.5-vl-3b","qwen2.5-vl-3b",""],
      "stored":{"processing":"qwen2.5-vl-3b","chat":"qwen2.5-vl-3b","embeddings":null},
      "badge":"1","error":null,"completion":{"model_id":"qwen2.5-vl-3b","success":true,"error":null}})"))
      << done.dump() << w.diagnostics();
  // Written as EXPECT_TRUE on a comparison, so a mismatch does not print two whole binary files as
  // EXPECT_EQ would.
  EXPECT_TRUE(test::read_file(models / "qwen2.5-vl-3b" / "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf") == model);
  ASSERT_TRUE(shots("ai-models-downloaded"));
  // The catalogue lies below the downloaded models, so the page is scrolled down for the second
  // picture and back up afterwards, leaving it at the top for the steps that follow.
  ASSERT_TRUE(run("toBottom();"));
  ASSERT_TRUE(shots("ai-models-downloaded-catalogue"));
  ASSERT_TRUE(run("toTop();"));
  // The page reported the model as ready; this asks the system for an engine process that names
  // the model's directory.
  EXPECT_FALSE(test::engines_naming((models / "qwen2.5-vl-3b").string()).empty()) << "the engine runs the downloaded file";

  // AI Engine, without reopening the page: running, stopped, started.
  json engine = page(R"JS(
    await show('AI Engine');
    const first = engineState();
    const seen = [];
    const observer = new MutationObserver(() => { const s = engineState(); if (seen[seen.length - 1] !== s) seen.push(s); });
    observer.observe(document.querySelector('[data-engine-state]'), { subtree: true, childList: true, characterData: true, attributes: true });
    button('Stop Engine').click();
    await until('stopped', () => engineState() === 'stopped', 30000);
    observer.disconnect();
    return { first, text: document.querySelector('[data-engine-state]').textContent, seen,
             start: !!button('Start Engine') };
  )JS");
  // The observer is connected before the click because "stopping" can be too short for a polling
  // wait to notice. It records a state only when it differs from the last one recorded, so several
  // changes to the element within one state count once. "running" appears only in "first", which
  // was read before observing began.
  EXPECT_TRUE(same(engine, R"({"first":"running","text":"Stopped","seen":["stopping","stopped"],"start":true})"))
      << engine.dump() << w.diagnostics();
  // Searches by the test's whole home directory, not by one model's path, so an engine left over
  // with any file of this run would be found.
  EXPECT_TRUE(test::engines_naming(w.home().string()).empty()) << "no llama-server is left";
  ASSERT_TRUE(shots("ai-engine-stopped"));

  // The absence of the error paragraph is checked here because the failed start further down is
  // recognised by that same paragraph. If it were already there, that check would prove nothing.
  json started = page(R"JS(
    button('Start Engine').click();
    await until('running', () => engineState() === 'running', 30000);
    return { text: document.querySelector('[data-engine-state]').textContent, stop: !!button('Stop Engine'),
             error: document.querySelector('main section p.text-destructive') !== null };
  )JS");
  EXPECT_TRUE(same(started, R"({"text":"Active and ready","stop":true,"error":false})")) << started.dump();
  ASSERT_TRUE(shots("ai-engine-running"));

  // Without its model file a start ends stopped with the engine's own error.
  const fs::path file = models / "qwen2.5-vl-3b" / "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf";
  // The engine has to be stopped before its file is moved: on Linux a running process keeps a file
  // it has opened, whatever happens to the name, so only a new start notices that the file is
  // missing.
  ASSERT_TRUE(run("button('Stop Engine').click(); await until('stopped', () => engineState() === 'stopped', 30000);"));
  fs::rename(file, file.string() + ".away");
  // "stopped" is also the state just before the click, so the state alone cannot show that this
  // start has ended. Waiting for the error paragraph as well ties the answer to the attempt made
  // here.
  json failed = page(R"JS(
    button('Start Engine').click();
    await until('the start to end', () => engineState() === 'stopped' && button('Start Engine') && !button('Start Engine').disabled, 30000);
    const error = await until('the error', () => document.querySelector('main section p.text-destructive'));
    return { text: document.querySelector('[data-engine-state]').textContent, error: error.textContent };
  )JS");
  // Built as a JSON object and not as literal text, because the message contains the path of the
  // model file, which is different in each run.
  EXPECT_TRUE(same(failed, json({{"text", "Stopped"}, {"error", "Model file not found at " + file.string()}}).dump()))
      << failed.dump();
  ASSERT_TRUE(shots("ai-engine-start-failed"));
  // Puts the file back under its own name, so that the refresh and the deletion below deal with a
  // complete model again.
  fs::rename(file.string() + ".away", file);

  // Assignments, refresh, the hub page, deletion.
  json models_after = page(R"JS(
    await show('AI Models');
    choose('Document Processing', '');
    await until('the amber box', () => readinessBox() === 'amber');
    const readiness = await invoke('check_model_readiness');
    const amber = Array.from(document.querySelectorAll('main p')).find(p => p.textContent.endsWith('Assign models below to enable document import.'));
    const stored = await invoke('get_model_assignments');
    return { amber: amber.textContent === readiness.missing_assignments.join('. ') + '. Assign models below to enable document import.',
             processingMissing: readiness.missing_assignments.includes('Processing model not assigned'),
             stored: stored.processing, error: alertBox() ? alertBox().textContent : null };
  )JS");
  // The amber text has to be the program's own list of missing assignments joined with ". ". With
  // the entries A and B it would read "A. B. Assign models below to enable document import." A
  // page with wording of its own would fail, and so would one that leaves an entry out.
  EXPECT_TRUE(same(models_after, R"({"amber":true,"processingMissing":true,"stored":null,"error":null})"))
      << models_after.dump() << w.diagnostics();
  ASSERT_TRUE(shots("ai-models-setup-incomplete"));

  // "Refresh Catalog" answers once the catalogue was synced again; a call
  // sent after the sync is logged is answered after the refresh.
  ASSERT_TRUE(run("button('Refresh Catalog').click();"));
  ASSERT_TRUE(refreshed_catalog()) << w.diagnostics();
  // get_app_info serves only as a marker here: its answer is used for nothing but its place after
  // the refresh. The two frames then let the page draw the new lists before they are read.
  json refreshed = page(R"JS(
    await invoke('get_app_info');
    await frames(2);
    const kept = !!downloadedRow('qwen2.5-vl-3b');
    rowButton(downloadedRow('qwen2.5-vl-3b'), 'View on HuggingFace').click();
    return { kept, catalogue: !!catalogRow('llama3.2-1b'), error: alertBox() ? alertBox().textContent : null };
  )JS");
  // The refresh clears the models that are not downloaded and syncs them again. "kept" shows that
  // the downloaded one was spared, and "catalogue" that a cleared one came back.
  EXPECT_TRUE(same(refreshed, R"({"kept":true,"catalogue":true,"error":null})")) << refreshed.dump();
  // The link leads to the model's page on the hub, although the file itself was downloaded from
  // the loopback server: it does not follow the download address.
  EXPECT_EQ(w.opened_urls(1), std::vector<std::string>{"https://huggingface.co/unsloth/Qwen2.5-VL-3B-Instruct-GGUF"});

  // The delete button is found through its aria-label, which rowButton accepts as well as the
  // visible text. With the last model gone the readiness box has to disappear altogether, not turn
  // amber, and the model has to return to the catalogue.
  json deleted = page(R"JS(
    rowButton(downloadedRow('qwen2.5-vl-3b'), 'Delete Qwen2.5-VL 3B').click();
    await until('the row gone', () => !downloadedRow('qwen2.5-vl-3b'));
    return { badge: !!nav().querySelector('[data-badge]'), readiness: readinessBox(),
             back: !!catalogRow('qwen2.5-vl-3b'), downloaded: (await invoke('get_downloaded_models')).length,
             error: alertBox() ? alertBox().textContent : null };
  )JS");
  EXPECT_TRUE(same(deleted, R"({"badge":false,"readiness":"none","back":true,"downloaded":0,"error":null})"))
      << deleted.dump();
  // The row could vanish while the files stay, so the disk is checked separately.
  EXPECT_FALSE(fs::exists(models / "qwen2.5-vl-3b"));
  EXPECT_EQ(w.csp_violations(), json::array());
}

// A download running from a slow loopback hub when the user leaves "Full
// Access": the program stops it, the network section says so, the models
// section shows no failure and no box, and nothing of the download is left.
// "Full Access" again takes the note away and offers the download again.
TEST_F(SettingsPage, LeavingFullAccessStopsTheDownload) {
  test::TempDir pki_dir;
  test::TestPki pki = test::make_test_pki(pki_dir.path());
  test::TestHttpsServer server(pki);
  const std::string body = test::generated_bytes(3 * MiB, 25);
  // The slow body leaves time to change sections and switch the mode while the download is still
  // running.
  server.serve_slow("/llama.gguf", body, 3 * MiB / 2);
  write_config({{"download_hosts", {server.host()}}, {"download_ca_file", pki.ca_cert.string()}});
  ASSERT_TRUE(seed_acceptance());
  ASSERT_NO_FATAL_FAILURE(seed_catalog([&](db::Connection& c) {
    execute(c, "UPDATE model_files SET remote_url = ?1, sha256_hash = ?2, size_bytes = ?3 WHERE model_id = ?4",
            {server.url("/llama.gguf"), sha256_hex(body), static_cast<int64_t>(body.size()), "llama3.2-1b"});
  }));
  ASSERT_TRUE(start());

  json stopped = page(R"JS(
    await downloadInFullAccess('llama3.2-1b');
    await show('Privacy & Network');
    radio('Offline').click();
    const note = await until('the note', () => document.querySelector('[data-download-stopped]'));
    await until('the download to end', () => window.__completions.length > 0);
    return { title: note.querySelector('.font-medium').textContent.trim(), line: note.querySelector('p').textContent,
             role: note.getAttribute('role'), completion: window.__completions[0],
             progress: (await invoke('get_model_status', { modelId: 'llama3.2-1b' })).download_progress ?? null };
  )JS");
  // The page names the model by its title, while the event carries its id. The note has the role
  // "status" and not "alert": the user caused the stop, so it is announced as information.
  EXPECT_TRUE(same(stopped, R"({"title":"Download Stopped",
      "line":"The download of Llama 3.2 1B was stopped. Choose \"Full Access\" to download models again.",
      "role":"status","completion":{"model_id":"llama3.2-1b","success":false,"error":"Download cancelled"},
      "progress":null})"))
      << stopped.dump() << w.diagnostics();
  EXPECT_FALSE(fs::exists(w.data_dir() / "models" / "llama3.2-1b"));
  ASSERT_TRUE(shots("network-download-stopped"));

  json models = page(R"JS(
    await show('AI Models');
    return { error: alertBox() ? alertBox().textContent : null, box: !!document.querySelector('[data-download-box]'),
             notice: hasText('Network Access Required'), downloaded: (await invoke('get_downloaded_models')).length };
  )JS");
  // The download ended with success false, which must not appear here as an error. The notice is
  // back because the mode is offline again.
  EXPECT_TRUE(same(models, R"({"error":null,"box":false,"notice":true,"downloaded":0})")) << models.dump();

  json again = page(R"JS(
    await show('Privacy & Network');
    radio('Full Access').click();
    await until('the note gone', () => !document.querySelector('[data-download-stopped]'));
    await show('AI Models');
    await until('the catalogue', () => catalogRow('llama3.2-1b'));
    return { enabled: !rowButton(catalogRow('llama3.2-1b'), 'Download').disabled };
  )JS");
  EXPECT_TRUE(same(again, R"({"enabled":true})")) << again.dump();
  // Going back to "Full Access" only offers the download again. A second request would mean that
  // the program had resumed it without being asked.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(w.csp_violations(), json::array());
}

namespace {

// An install tree whose program is in bin/, as a signed package carries it.
std::string update_package(const std::string& version) {
  // The directory entry comes before the file inside it, and 0755 makes the program executable.
  // The file's content names the version, so reading the installed file tells which package it
  // came from.
  return test::tgz({{"bin", test::TarEntry::Dir},
                    {"bin/quillmere-desktop", test::TarEntry::File, "program " + version, "", 0755}});
}

}  // namespace

// Updates against a loopback manifest: an offer with markup in its notes,
// downloaded and installed into a temporary root; the same version; a failing
// endpoint. Then the factory reset empties the library and the shell shows
// "All Documents".
TEST_F(SettingsPage, UpdatesThenFactoryReset) {
  test::TempDir pki_dir;
  test::TestPki pki = test::make_test_pki(pki_dir.path());
  test::TestHttpsServer server(pki);
  test::UpdateSigner signer;
  const fs::path root = w.root() / "install";
  // Lays out an installation as the updater is to find it: one directory per version, and
  // `current` pointing at the one in use. The link's target is relative to the root, and the check
  // after the update expects the same form.
  fs::create_directories(root / "versions/0.1.0/bin");
  test::write_file(root / "versions/0.1.0/bin/quillmere-desktop", "program 0.1.0");
  fs::create_directory_symlink("versions/0.1.0", root / "current");
  // Address, public key, certificate authority and install root all belong to this test, so the
  // update runs from check to installation without touching an installed program.
  write_config({{"update_endpoint", server.url("/latest.json")},
                {"update_pubkey", signer.pubkey()},
                {"update_ca_file", pki.ca_cert.string()},
                {"update_install_root", root.string()}});
  // The manifest lists packages by platform. Asking the updater for its own key makes the offer
  // match on whatever machine the test runs.
  const std::string platform = updater::platform_key();
  const std::string package = update_package("0.2.0");
  server.serve("/p020", package);
  // Put into the page as HTML, these notes would create a bold element and an image whose failed
  // load runs a script. Shown as text, they keep their tags and their line break.
  const std::string notes = "Faster imports.\n<b>Bold</b> <img src=x onerror=\"window.__hacked=1\">";
  // The signature is made over the package bytes together with a text naming program, version and
  // platform, so it agrees with the manifest entry it is placed in.
  json manifest = {{"version", "0.2.0"},
                   {"notes", notes},
                   {"pub_date", "2026-12-01T00:00:00Z"},
                   {"platforms",
                    {{platform,
                      {{"url", server.url("/p020")},
                       {"signature", signer.sign(package, "quillmere-desktop 0.2.0 " + platform)}}}}}};
  server.serve("/latest.json", manifest.dump());

  ASSERT_TRUE(seed_acceptance());
  // One document lies in the folder and one in none, so the reset has to clear both kinds. The
  // folder is inserted first because d1 refers to it.
  ASSERT_TRUE(seed("INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES "
       "('f1', 'Contracts', NULL, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
       "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, folder_id, created_at, "
       "updated_at) VALUES ('d1', 'lease.pdf', 'lease.pdf', 'pdf', 1234, 1, 'ready', 'f1', '2026-01-02T00:00:00Z', "
       "'2026-01-02T00:00:00Z'), ('d2', 'memo.pdf', 'memo.pdf', 'pdf', 1234, 1, 'ready', NULL, "
       "'2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z');"));
  ASSERT_TRUE(start());

  // "Security Updates Only" is enough to check for, download and install an update; the test never
  // chooses the full mode.
  json offer = page(R"JS(
    await openSettings();
    await show('Privacy & Network');
    radio('Security Updates Only').click();
    await polled('the mode stored', 'get_settings', s => s.network_mode === 'security_updates');
    await show('Software Updates');
    button('Check for Updates').click();
    await until('the offer', () => hasText('Update Available: v'));
    const notes = document.querySelector('[data-release-notes]');
    return { title: hasText('Update Available: v0.2.0'), notes: notes.textContent, markup: notes.children.length,
             hacked: !!window.__hacked, download: !!button('Download Update') };
  )JS");
  // The notes must come back character for character and without a single child element. The
  // element count is the stronger check: the page's policy refuses inline handlers, so the image's
  // script would not run even if the markup had been inserted.
  EXPECT_TRUE(same(offer, json({{"title", true}, {"notes", notes}, {"markup", 0}, {"hacked", false}, {"download", true}})
                              .dump()))
      << offer.dump() << w.diagnostics();
  ASSERT_TRUE(shots("software-updates-available"));

  // The install button has to be both present and enabled before it is pressed. Despite its label
  // the page stays open after the installation and asks for a restart, so the same script can go
  // on reading it.
  json installed = page(R"JS(
    button('Download Update').click();
    await until('the install button', () => button('Install & Restart') && !button('Install & Restart').disabled);
    button('Install & Restart').click();
    await until('installed', () => hasText('Update installed. Restart Quillmere to use the new version.'));
    const sec = sectionShown('Software Updates');
    return { install: !!button('Install & Restart'), spinner: !!sec.querySelector('.animate-spin'),
             error: !!sec.querySelector('.text-destructive') };
  )JS");
  EXPECT_TRUE(same(installed, R"({"install":false,"spinner":false,"error":false})")) << installed.dump() << w.diagnostics();
  // Reads the link itself: installing has to switch `current` to the new version's directory. The
  // next check follows the link and shows that the package was unpacked there.
  EXPECT_EQ(fs::read_symlink(root / "current").string(), "versions/0.2.0");
  EXPECT_EQ(test::read_file(root / "current/bin/quillmere-desktop"), "program 0.2.0");
  ASSERT_TRUE(shots("software-updates-installed"));

  // The program still running is the old build. Its own version has to be in the next manifest for
  // the answer to be "latest", so it is asked for instead of being written down here.
  json app = w.invoke("get_app_info");
  ASSERT_EQ(app["ok"], true) << app.dump();
  // Replaces the manifest at the same address. The list of platforms may stay empty, because an
  // equal version leads to no offer.
  server.serve("/latest.json", json({{"version", app["value"]["version"]}, {"platforms", json::object()}}).dump());
  json latest = page(R"JS(
    button('Check for Updates').click();
    await until('the answer', () => hasText("You're running the latest version"));
    return { offer: hasText('Update Available'), error: hasText('Failed to check for updates') };
  )JS");
  EXPECT_TRUE(same(latest, R"({"offer":false,"error":false})")) << latest.dump();
  ASSERT_TRUE(shots("software-updates-latest"));
  server.serve_status("/latest.json", 500);
  // The message can show while the check is still finishing, so the script also waits for the
  // button to be enabled again. Only then is the error text read from the section.
  json failing = page(R"JS(
    button('Check for Updates').click();
    await until('the error', () => hasText('Failed to check for updates'));
    await until('checking ended', () => !button('Check for Updates').disabled);
    return { error: sectionShown('Software Updates').querySelector('.text-destructive').textContent };
  )JS");
  EXPECT_TRUE(same(failing, R"({"error":"Failed to check for updates"})")) << failing.dump();

  // The factory reset, from inside a folder of the library.
  json library = page(R"JS(
    button('Close settings').click();
    await until('the shell', shellShown);
    const folder = await until('the folder', () => Array.from(document.querySelectorAll('[role=treeitem]')).find(t => t.textContent.includes('Contracts')));
    folder.click();
    await until('the folder shown', () => document.querySelector('[data-list-title]').textContent === 'Contracts');
    return document.querySelector('[data-list-title]').textContent;
  )JS");
  // Fatal, because the reset is to happen while a folder is open. Without "Contracts" on screen,
  // the later check that the shell moved to "All Documents" would prove nothing.
  ASSERT_EQ(library, json("Contracts")) << w.diagnostics();
  // The confirmation stays on the page after a successful reset, so its disappearance cannot mark
  // the end. The script waits for the success text and then for the button to be enabled again,
  // each for up to a minute.
  json reset = page(R"JS(
    await openSettings();
    await show('Data Management');
    button('Reset to Factory Settings').click();
    (await until('the confirmation', () => button('Yes, Delete Everything'))).click();
    await until('the reset', () => hasText('Factory reset completed successfully.'), 60000);
    await until('resetting ended', () => !button('Yes, Delete Everything').disabled, 60000);
    return { confirmation: hasText('Are you sure? This cannot be undone.'), error: !!sectionShown('Data Management').querySelector('p.text-destructive') };
  )JS");
  EXPECT_TRUE(same(reset, R"({"confirmation":true,"error":false})")) << reset.dump() << w.diagnostics();
  ASSERT_TRUE(shots("data-management-reset"));
  // The folder that was open no longer exists, so the selection has to move to "All Documents".
  json shell = page(R"JS(
    button('Close settings').click();
    await until('the shell', shellShown);
    const all = await until('All Documents current', () => Array.from(document.querySelectorAll('[role=treeitem][aria-selected=true]'))
                                                              .find(t => t.textContent.trim() === 'All Documents'));
    return { allCurrent: all.getAttribute('aria-selected'),
             folders: document.querySelectorAll('[role=treeitem]').length,
             documents: (await invoke('get_documents', {})).total,
             shown: hasText('lease.pdf') || hasText('memo.pdf') };
  )JS");
  // "folders" counts all items of the tree, "All Documents" included, so 1 means that no folder is
  // left. The document total comes from the program and "shown" from the page, so a stale list
  // would be noticed.
  EXPECT_TRUE(same(shell, R"({"allCurrent":"true","folders":1,"documents":0,"shown":false})"))
      << shell.dump() << w.diagnostics();
  ASSERT_TRUE(shots("shell-after-reset"));
  // Also covers the release notes: had their inline handler reached the page as markup, its
  // refusal would be listed here.
  EXPECT_EQ(w.csp_violations(), json::array());
}

// The welcome screen in the default, offline mode: the network notice in
// place of the Download buttons, and a download the page asks for anyway is
// refused by the program before it reaches the loopback hub. Its button opens
// the settings page at Privacy & Network; in the security-updates mode the
// notice stays; in the full mode the same row downloads from the hub. The
// settings page shows the refusal as it shows any failed download when the
// mode changed behind its back.
TEST_F(SettingsPage, WelcomeScreenDownloadsOnlyInFullMode) {
  test::TempDir pki_dir;
  test::TestPki pki = test::make_test_pki(pki_dir.path());
  test::TestHttpsServer server(pki);
  const std::string embeddings = test::generated_bytes(200'000, 42);
  server.serve("/nomic.gguf", embeddings);
  // This model must not be fetched in this test, but a body is served for it all the same: a
  // download let through by mistake would reach the server and raise the request count.
  server.serve("/llama.gguf", test::generated_bytes(1000, 43));
  write_config({{"download_hosts", {server.host()}}, {"download_ca_file", pki.ca_cert.string()}});
  ASSERT_TRUE(seed_acceptance());
  ASSERT_NO_FATAL_FAILURE(seed_catalog([&](db::Connection& c) {
    execute(c, "UPDATE model_files SET remote_url = ?1, sha256_hash = ?2, size_bytes = ?3 WHERE model_id = ?4",
            {server.url("/nomic.gguf"), sha256_hex(embeddings), static_cast<int64_t>(embeddings.size()),
             "nomic-embed-text-v1.5"});
    // Only the address is replaced. The hash and size stay those of the catalogue, which is enough
    // for a file that is never meant to arrive.
    execute(c, "UPDATE model_files SET remote_url = ?1 WHERE model_id = 'llama3.2-1b'", {server.url("/llama.gguf")});
  }));
  ASSERT_TRUE(start());
  // Put in front of each script that looks at the welcome screen. refusal() calls the download
  // command directly, so it works where the page shows no button. It returns the error object as a
  // value, or "downloaded" if the program let the call through, so a missing refusal shows up in
  // the comparison.
  const std::string welcome_helpers = R"JS(
    const setup = () => document.querySelector('[data-model-setup]');
    const notice = () => document.querySelector('[data-model-setup] [data-network-notice]');
    const rows = () => Array.from(document.querySelectorAll('[data-model-setup] [data-model-row]')).map(r => r.dataset.modelRow);
    const downloadButtons = () => Array.from(document.querySelectorAll('[data-model-setup] button'))
        .filter(b => b.textContent.trim() === 'Download').length;
    const refusal = async () => { try { await invoke('download_model', { modelId: 'nomic-embed-text-v1.5' }); return 'downloaded'; }
                                  catch (e) { return e; } };
  )JS";

  json offline = page(welcome_helpers + R"JS(
    await until('the notice', () => setup() && notice());
    return { title: notice().querySelector('.font-medium').textContent, line: notice().querySelector('p').textContent,
             button: notice().querySelector('button').textContent.trim(), rows: rows(), downloads: downloadButtons(),
             welcome: hasText('Welcome to Quillmere'), refused: await refusal(),
             mode: (await invoke('get_settings')).network_mode };
  )JS");
  // The error as the program sends it, placed inside the larger expected object below. It is JSON
  // text, hence the escaped quotes around the mode names.
  const std::string refused_offline =
      R"({"code":"PRECONDITION_FAILED","message":"Model downloads need the \"full\" network mode; the current mode is )"
      R"(\"offline\". Choose \"Full Access\" in Privacy & Network."})";
  EXPECT_TRUE(same(offline, R"({"title":"Network Access Required",
      "line":"Enable \"Full Access\" in Privacy & Network to download models.","button":"Go to Network Settings",
      "rows":[],"downloads":0,"welcome":true,"refused":)" + refused_offline + R"(,"mode":"offline"})"))
      << offline.dump() << w.diagnostics();
  // The refused call alone could still have opened a connection first; a count of zero shows that
  // it did not.
  EXPECT_EQ(server.request_count(), 0u) << "no download request reached the hub";
  ASSERT_TRUE(shots("setup-offline"));

  // The notice's button: the settings page at Privacy & Network; the
  // security-updates mode keeps the notice.
  json network = page(welcome_helpers + R"JS(
    notice().querySelector('button').click();
    await until('the settings page', settingsPage);
    await until('the settings loaded', () => radio('Offline').getAttribute('aria-checked') === 'true');
    const opened = { section: !!sectionShown('Privacy & Network'),
                     current: nav().querySelector('[aria-current=page]').textContent.trim() };
    radio('Security Updates Only').click();
    await polled('the mode stored', 'get_settings', s => s.network_mode === 'security_updates');
    button('Close settings').click();
    await until('the notice again', () => setup() && notice());
    return { opened, rows: rows(), downloads: downloadButtons(), refused: (await refusal()).message };
  )JS");
  // The notice's button leads straight to "Privacy & Network", whereas the gear opens the page on
  // "AI Models". The refusal names the mode stored now, so the program has followed the change
  // instead of repeating its first answer.
  EXPECT_TRUE(same(network, R"({"opened":{"section":true,"current":"Privacy & Network"},"rows":[],"downloads":0,
      "refused":"Model downloads need the \"full\" network mode; the current mode is \"security_updates\". Choose \"Full Access\" in Privacy & Network."})"))
      << network.dump() << w.diagnostics();
  EXPECT_EQ(server.request_count(), 0u) << "no download request reached the hub";

  // The full mode: the download rows, and the same press downloads.
  json full = page(welcome_helpers + R"JS(
    await openSettings();
    await show('Privacy & Network');
    radio('Full Access').click();
    await polled('the mode stored', 'get_settings', s => s.network_mode === 'full');
    button('Close settings').click();
    await until('the rows', () => setup() && rows().length > 0);
    return { rows: rows(), downloads: downloadButtons(), notice: !!notice() };
  )JS");
  // The fields are looked up one by one below instead of being compared as a whole, so the page
  // must have given a proper answer first.
  ASSERT_TRUE(answered(full));
  EXPECT_EQ(full["downloads"], json(2)) << full.dump();
  EXPECT_EQ(full["notice"], json(false)) << full.dump();
  // The type and the length are checked before the first element is read. The embeddings model has
  // to be the first of the two rows; which model comes second is left open.
  ASSERT_TRUE(full["rows"].is_array() && full["rows"].size() == 2 && full["rows"][0] == "nomic-embed-text-v1.5")
      << full.dump();
  ASSERT_TRUE(shots("setup-full"));
  // A welcome screen that went away would also lack the row, so the wait asks for three things
  // together: the screen is there, the embeddings row is gone, and exactly one row is left.
  json downloaded = page(welcome_helpers + R"JS(
    Array.from(document.querySelector('[data-model-row="nomic-embed-text-v1.5"]').querySelectorAll('button'))
        .find(b => b.textContent.trim() === 'Download').click();
    await until('the embeddings model downloaded', () => setup() && !rows().includes('nomic-embed-text-v1.5') && rows().length === 1, 30000);
    return { stored: (await invoke('get_downloaded_models')).map(m => m.id), notice: !!notice() };
  )JS");
  EXPECT_TRUE(same(downloaded, R"({"stored":["nomic-embed-text-v1.5"],"notice":false})")) << downloaded.dump() << w.diagnostics();
  EXPECT_EQ(server.request_count(), 1u) << "the press downloaded from the hub";
  // The stored file has to equal the served body byte for byte, under the file name that the
  // catalogue gives it.
  EXPECT_EQ(test::read_file(w.data_dir() / "models" / "nomic-embed-text-v1.5" / "nomic-embed-text-v1.5.Q8_0.gguf"), embeddings);

  // The settings page, its copy still in the full mode, the stored mode
  // changed since: the refusal in its model error box.
  json page_refusal = page(R"JS(
    await openSettings();
    await until('the catalogue', () => catalogRow('llama3.2-1b'));
    await invoke('update_settings', { settings: { network_mode: 'offline' } });
    rowButton(catalogRow('llama3.2-1b'), 'Download').click();
    const shown = await until('the error box', () => alertBox());
    return { error: shown.textContent, box: !!document.querySelector('[data-download-box]'),
             enabled: !rowButton(catalogRow('llama3.2-1b'), 'Download').disabled };
  )JS");
  // The page still believes in the full mode and so offers the button, but the program decides by
  // the stored mode. "box" and "enabled" show that the page gave up its download state after the
  // refusal, so the row can be pressed again.
  EXPECT_TRUE(same(page_refusal, R"({"error":"Model downloads need the \"full\" network mode; the current mode is \"offline\". Choose \"Full Access\" in Privacy & Network.",
      "box":false,"enabled":true})"))
      << page_refusal.dump() << w.diagnostics();
  // Still the one request of the embeddings download.
  EXPECT_EQ(server.request_count(), 1u) << "the refused download reached no hub";
  ASSERT_TRUE(shots("ai-models-download-refused"));
  EXPECT_EQ(w.csp_violations(), json::array());
}
