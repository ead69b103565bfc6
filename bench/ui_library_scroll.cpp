// The document library at 10,000 documents in the real window under Xvfb: the
// rows are written through the core's database code before the program starts;
// the page then scrolls the list area from top to bottom, a fixed step per
// frame, in grid and in list view. The list loads 50 documents at a time, so
// the bottom is reached only through 199 further pages.
//
// Per view: the frame times while scrolling (median, 95th percentile, longest)
// and the time each further page takes, from the frame in which the scroll
// position came near the end to the frame that shows the longer list.
//
//   cmake --build build --target bench_ui_library_scroll && ./build/bench/bench_ui_library_scroll [documents]

#include "percentile.h"
#include "support/desktop_window.h"
#include "support/test_database.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace qm;

namespace {

bool seed(const test::DesktopWindow& w, int documents) {
  const std::string sql = fmt::format(
      "INSERT INTO tos_acceptance (id, tos_version, accepted_at, app_version, device_id, os_version, checksum) "
      "VALUES (1, '1.0.0-beta', '2026-01-01T00:00:00+00:00', '0.1.0', 'bench', 'Linux', 'x');"
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
      "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, extracted_text, "
      "created_at, updated_at) "
      "SELECT printf('doc%05d', i), printf('Report %05d.pdf', i), printf('/nowhere/%05d.pdf', i), 'pdf', "
      "4096 + i * 37, 1 + i % 40, 'ready', 'text', "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', printf('-%d minutes', i)), "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', printf('-%d minutes', i)) FROM n;"
      "COMMIT;",
      documents);
  auto failed = test::execute_in_database(w.home(), sql);
  if (failed) std::fprintf(stderr, "seeding failed: %s\n", failed->c_str());
  return !failed;
}

// Starts the scroll in the background (a WebDriver script may not run for
// minutes); its result lands in window.__scroll.
const char* kScroll = R"JS(
const view = arguments_view;
const sleep = ms => new Promise(ok => setTimeout(ok, ms));
const frame = () => new Promise(ok => requestAnimationFrame(() => ok(performance.now())));
const until = async (what, fn, ms = 60000) => {
  const end = Date.now() + ms;
  for (;;) { const v = fn(); if (v) return v; if (Date.now() > end) throw new Error('timed out waiting for ' + what); await sleep(20); }
};
const loaded = () => Number((document.querySelector('[data-list-count]')?.textContent ?? '').replace(/[^0-9]/g, ''));
const button = await until('the view button', () => Array.from(document.querySelectorAll('button')).find(
    b => b.getAttribute('aria-label') === (view === 'grid' ? 'Grid view' : 'List view')), 20000);
button.click();
await until('the list', () => document.querySelector('[data-document-list] [data-document-id]'));
const viewport = document.querySelector('[data-document-list] [data-radix-scroll-area-viewport]');
viewport.scrollTop = 0;
await until('the first page', () => loaded() > 0 && loaded() <= 50);
window.__scroll = null;
(async () => {
  const frames = [], pages = [];
  let last = await frame(), asked = null, count = loaded();
  const step = 400;
  for (;;) {
    viewport.scrollTop += step;
    const t = await frame();
    frames.push(t - last);
    last = t;
    const now = loaded();
    if (now > count) { if (asked !== null) pages.push(t - asked); asked = null; count = now; }
    const nearEnd = viewport.scrollTop + viewport.clientHeight >= viewport.scrollHeight - 600;
    if (nearEnd && asked === null && count < window.__expected) asked = t;
    if (count >= window.__expected && viewport.scrollTop + viewport.clientHeight >= viewport.scrollHeight - 1) break;
    if (frames.length > 200000) break;
  }
  window.__scroll = { frames, pages, loaded: count, rendered: document.querySelectorAll('[data-document-id]').length };
})().catch(e => { window.__scroll = { thrown: String(e) }; });
return 'started';
)JS";

std::vector<double> numbers(const json& a) {
  std::vector<double> v;
  for (const auto& x : a) v.push_back(x.get<double>());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const int documents = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10000;
  if (!test::DesktopWindow::available()) {
    std::fprintf(stderr, "needs WebKitWebDriver and Xvfb\n");
    return 1;
  }
  std::printf("%d documents\nview  frames  frame_median_ms  frame_p95_ms  frame_max_ms  pages  page_median_ms  page_p95_ms  page_max_ms  rendered\n",
              documents);
  // Each view in a program of its own, started on the seeded home, so both begin from the first page.
  for (const char* view : {"grid", "list"}) {
    test::DesktopWindow w;
    if (!seed(w, documents)) return 1;
    if (!w.start()) {
      std::fprintf(stderr, "the program did not start:\n%s\n", w.diagnostics().c_str());
      return 1;
    }
    std::string body = fmt::format("window.__expected = {};\n", documents) + kScroll;
    body.replace(body.find("arguments_view"), 14, fmt::format("'{}'", view));
    json started = w.page(body);
    if (started != json("started")) {
      std::fprintf(stderr, "%s: %s\n", view, started.dump().c_str());
      return 1;
    }
    json r;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      r = w.page("return window.__scroll;");
      if (r.is_object()) break;
    }
    if (r.contains("thrown")) {
      std::fprintf(stderr, "%s: %s\n", view, r.dump().c_str());
      return 1;
    }
    auto frames = numbers(r["frames"]);
    auto pages = numbers(r["pages"]);
    std::printf("%-4s  %6zu  %15.1f  %12.1f  %12.1f  %5zu  %14.1f  %11.1f  %11.1f  %8d\n", view, frames.size(),
                pct(frames, 0.5), pct(frames, 0.95), pct(frames, 1), pages.size(), pct(pages, 0.5), pct(pages, 0.95),
                pct(pages, 1), r["rendered"].get<int>());
    w.stop();
  }
  return 0;
}
