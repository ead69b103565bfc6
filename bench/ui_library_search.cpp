// The header's search over a large library in the real window under Xvfb: the
// rows (about 1 KB of text each, like an imported document's) are written
// through the core's database code before the program starts. Per library
// size, on the page's clock, median of the runs:
//
//   first page: from the press of "All Documents" (coming from a small folder)
//     to the frame that shows its first page and whole count, the peer;
//   query, one match: from a query typed into the search field (one input
//     event, as a paste) to the frame that shows the only match, the oldest
//     document, which is on the unfiltered list's last page; includes the
//     list's pause for typing to end;
//   query, many matches: the same for "7", whose matches fill many pages;
//
// and the web process's peak resident memory (VmHWM) after them. Then, once,
// what the other way would cost, fetching every page into the page and
// filtering there: its time and the web process's peak after it.
//
//   cmake --build build --target bench_ui_library_search && ./build/bench/bench_ui_library_search [runs] [sizes...]

#include "percentile.h"
#include "support/desktop_window.h"
#include "support/log.h"
#include "support/test_database.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace qm;
namespace fs = std::filesystem;

namespace {

// The folder "Small" holds the 10 newest documents; every name is bulk-report-NNNNNN.pdf.
bool seed(const test::DesktopWindow& w, int documents) {
  const std::string sql = fmt::format(
      "INSERT INTO tos_acceptance (id, tos_version, accepted_at, app_version, device_id, os_version, checksum) "
      "VALUES (1, '1.0.0-beta', '2026-01-01T00:00:00+00:00', '0.1.0', 'bench', 'Linux', 'x');"
      "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES "
      "('small', 'Small', NULL, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
      "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, folder_id, "
      "extracted_text, created_at, updated_at) "
      "SELECT printf('doc%06d', i), printf('bulk-report-%06d.pdf', i), printf('/nowhere/%06d.pdf', i), "
      "'application/pdf', 4096 + i * 37, 1 + i % 40, 'ready', CASE WHEN i >= {0} - 10 THEN 'small' END, "
      "printf('%.1000c', 'x'), "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', printf('+%d seconds', i)), "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', printf('+%d seconds', i)) FROM n;"
      "COMMIT;",
      documents);
  auto failed = test::execute_in_database(w.home(), sql);
  if (failed) std::fprintf(stderr, "seeding failed: %s\n", failed->c_str());
  return !failed;
}

// The web process of this window's program: the one whose HOME is the window's.
int web_process(const test::DesktopWindow& w) {
  const std::string home = "HOME=" + w.home().string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("WebKitWebProces")) continue;
    std::ifstream environ(e.path() / "environ", std::ios::binary);
    std::string var;
    while (std::getline(environ, var, '\0'))
      if (var == home) return std::stoi(pid);
  }
  return -1;
}

// A line of /proc/PID/status in MiB ("VmHWM", "VmRSS"); -1 when unreadable.
double status_mib(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(key + ":")) continue;
    std::istringstream in(line.substr(key.size() + 1));
    double kb = 0;
    in >> kb;
    return kb / 1024.0;
  }
  return -1;
}

// Page-side: waits on animation frames, so a time is that of the frame that
// shows the state.
const char* kHelpers = R"JS(
const $ = s => document.querySelector(s);
const $$ = s => Array.from(document.querySelectorAll(s));
const sleep = ms => new Promise(ok => setTimeout(ok, ms));
const frame = () => new Promise(ok => requestAnimationFrame(t => ok(t)));
const count = () => $('[data-list-count]')?.textContent ?? '';
const names = () => $$('[data-document-id] [data-document-name]').map(e => e.textContent);
const search = () => $('input[type=search]');
const drawn = async (what, fn, ms = 120000) => {
  const end = performance.now() + ms;
  for (;;) { const t = await frame(); if (fn()) return t; if (performance.now() > end) throw new Error('timed out waiting for ' + what + ': ' + count()); }
};
const typed = text => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(search(), text);
  search().dispatchEvent(new Event('input', { bubbles: true }));
};
const byName = name => $$('[role=treeitem]').find(e => e.textContent.includes(name));
)JS";

std::string js(const std::string& s) { return json(s).dump(); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  log::install(log::Filter{}, false);  // the seeding's migration and command lines would drown the table
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(100, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {10000, 100000};
  if (!test::DesktopWindow::available()) {
    std::fprintf(stderr, "needs WebKitWebDriver and Xvfb\n");
    return 1;
  }
  std::printf("%d runs; milliseconds (medians) and MiB\n", runs);
  std::printf("%9s  %10s  %10s  %10s  %8s  %8s  %10s  %9s\n", "documents", "first_page", "query_one", "query_many",
              "web_rss", "web_hwm", "all_pages", "hwm_after");
  for (int size : sizes) {
    test::DesktopWindow w;
    if (!seed(w, size)) return 1;
    if (!w.start()) {
      std::fprintf(stderr, "the program did not start:\n%s\n", w.diagnostics().c_str());
      return 1;
    }
    const std::string whole = fmt::format("'· {} documents'", size);
    const std::string oldest = "bulk-report-000000.pdf";
    json ready = w.page(std::string(kHelpers) + "await drawn('the first page', () => count() === " + whole +
                        "); return true;");
    if (ready != json(true)) {
      std::fprintf(stderr, "%d: %s\n%s\n", size, ready.dump().c_str(), w.diagnostics().c_str());
      return 1;
    }
    std::vector<double> first_page, query_one, query_many;
    // One warm-up round, then `runs` measured ones.
    for (int run = -1; run < runs; ++run) {
      json r = w.page(std::string(kHelpers) + R"JS(
        const whole = )JS" + whole + R"JS(, oldest = )JS" + js(oldest) + R"JS(;
        const r = {};
        byName('Small').click();
        await drawn('the small folder', () => count() === '· 10 documents');
        let t0 = performance.now();
        byName('All Documents').click();
        r.first = (await drawn('all documents', () => count() === whole && names()[0] === 'bulk-report-' + String()JS" +
                      std::to_string(size - 1) + R"JS().padStart(6, '0') + '.pdf')) - t0;
        t0 = performance.now();
        typed('bulk-report-000000');
        r.one = (await drawn('the one match', () => count() === '· 1 documents' && names()[0] === oldest)) - t0;
        typed('');
        await drawn('the whole list again', () => count() === whole);
        t0 = performance.now();
        typed('7');
        r.many = (await drawn('the many matches', () => count() !== whole && names().length > 10 && names().every(n => n.includes('7')))) - t0;
        typed('');
        await drawn('the whole list again', () => count() === whole);
        return r;
      )JS");
      if (!r.is_object() || !r.contains("first")) {
        std::fprintf(stderr, "%d: %s\n%s\n", size, r.dump().c_str(), w.diagnostics().c_str());
        return 1;
      }
      if (run < 0) continue;
      first_page.push_back(r["first"].get<double>());
      query_one.push_back(r["one"].get<double>());
      query_many.push_back(r["many"].get<double>());
    }
    const int pid = web_process(w);
    const double rss = status_mib(pid, "VmRSS"), hwm = status_mib(pid, "VmHWM");

    // The other way: every page into the page, filtered there.
    json all = w.page(std::string(kHelpers) + R"JS(
      const t0 = performance.now();
      window.__all = [];
      for (let offset = 0; ; offset += 100) {
        const p = await window.__QUILLMERE__.invoke('get_documents', { limit: 100, offset });
        window.__all.push(...p.items);
        if (!p.has_more) break;
      }
      const found = window.__all.filter(d => d.filename.toLowerCase().includes('bulk-report-000000'));
      return { ms: performance.now() - t0, loaded: window.__all.length, found: found.length };
    )JS");
    if (!all.is_object() || all.value("loaded", 0) != size || all.value("found", 0) != 1) {
      std::fprintf(stderr, "%d: every page: %s\n", size, all.dump().c_str());
      return 1;
    }
    const double hwm_after = status_mib(pid, "VmHWM");
    std::printf("%9d  %10.1f  %10.1f  %10.1f  %8.1f  %8.1f  %10.1f  %9.1f\n", size, pct(first_page, 0.5),
                pct(query_one, 0.5), pct(query_many, 0.5), rss, hwm, all["ms"].get<double>(), hwm_after);
    std::fflush(stdout);
    w.stop();
  }
  return 0;
}
