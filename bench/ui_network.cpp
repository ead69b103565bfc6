// A large entity network in the real window under Xvfb: a document linked to
// 489 entities, ten of them shared with ten other documents, so that the
// network the details view loads has 500 nodes (the document, its entities
// and the ten related documents) and 499 edges. The rows are written through
// the core's database code before the program starts.
//
// Per opening of the document: the time from the network reply reaching the
// graph to the laid-out graph on screen (the view fitted, every node in view
// drawn and shown, and one frame painted after the first frame of that final
// drawing), with the layout (building the nodes and edges and the layered
// layout, the page's "entity-graph layout" measure) apart from the rest (the
// graph view's rendering, measuring and fitting); then the median time between
// frames over a second while the network stays open.
//
// Beside each opening, in the same window, the peer: a bare page drawing the
// same 500 positions and 499 edges with the same graph library, plain nodes
// and nothing else (bench/ui_network_peer.tsx, bundled on its own and run in
// the page after the details view was left), timed the same way from its
// mount: once drawing every node, once drawing only what lies in the view.
//
//   cmake --build build --target bench_ui_network && ./build/bench/bench_ui_network [openings]

#include "support/desktop_window.h"
#include "support/test_database.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace qm;

namespace {

constexpr int kEntities = 489;
constexpr int kRelated = 10;

bool seed(const test::DesktopWindow& w) {
  const std::string stamp = "'2026-01-01T00:00:00+00:00'";
  std::string sql =
      "INSERT INTO tos_acceptance (id, tos_version, accepted_at, app_version, device_id, os_version, checksum) "
      "VALUES (1, '1.0.0-beta', " + stamp + ", '0.1.0', 'bench', 'Linux', 'x');"
      "BEGIN;";
  auto doc = [&](const std::string& id, const std::string& name) {
    sql += "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, extracted_text, "
           "created_at, updated_at) VALUES ('" + id + "', '" + name + "', '/nowhere/" + name +
           "', 'pdf', 4096, 1, 'ready', 'text', " + stamp + ", " + stamp + ");";
  };
  const char* types[] = {"person", "organization", "location", "date", "amount", "topic"};
  doc("hub", "hub.pdf");
  for (int r = 0; r < kRelated; ++r) doc(fmt::format("rel{}", r), fmt::format("related-{:02}.pdf", r));
  for (int e = 0; e < kEntities; ++e) {
    sql += fmt::format(
        "INSERT INTO entities (id, name, type, created_at, updated_at) VALUES ('e{0}', 'Entity {0}', '{1}', {2}, {2});"
        "INSERT INTO document_entities (document_id, entity_id, created_at) VALUES ('hub', 'e{0}', {2});",
        e, types[e % 6], stamp);
    if (e < kRelated)
      sql += fmt::format("INSERT INTO document_entities (document_id, entity_id, created_at) VALUES ('rel{0}', 'e{0}', {1});",
                         e, stamp);
  }
  sql += "COMMIT;";
  auto failed = test::execute_in_database(w.home(), sql);
  if (failed) std::fprintf(stderr, "seeding failed: %s\n", failed->c_str());
  return !failed;
}

// Opens hub.pdf from the list and waits for its graph on screen; the three
// figures in milliseconds, or an error text.
const char* kOpen = R"JS(
const sleep = ms => new Promise(ok => setTimeout(ok, ms));
const frame = () => new Promise(ok => requestAnimationFrame(() => ok(performance.now())));
const until = async (what, fn, ms = 60000) => {
  const end = Date.now() + ms;
  for (;;) { const v = fn(); if (v) return v; if (Date.now() > end) throw new Error('timed out waiting for ' + what); await sleep(20); }
};
const back = Array.from(document.querySelectorAll('button')).find(b => b.getAttribute('aria-label') === 'Back');
if (back) back.click();
const card = await until('the list', () => Array.from(document.querySelectorAll('[data-document-id]')).find(
    c => c.textContent.includes('hub.pdf')));
performance.clearMarks(); performance.clearMeasures();
card.click();
await until('the details', () => document.querySelector('[data-block=network]'));
// Drawn: the minimap holds all 500 nodes, the view has been fitted, and every node whose
// rectangle overlaps the view is in the graph and shown (window.__networkDrawn, from the
// peer's bundle; the graph draws only what lies in the view). Timed to the frame after the
// first one with the final drawing, which is painted by then.
const minimapRects = g => Array.from(g.querySelectorAll('.react-flow__minimap-node')).map(r => ({
  x: Number(r.getAttribute('x')), y: Number(r.getAttribute('y')),
  width: Number(r.getAttribute('width')), height: Number(r.getAttribute('height')) }));
let painted, rects, drawn;
for (let last = null; ;) {
  const t = await frame();
  const g = document.querySelector('[data-entity-graph]');
  rects = g ? minimapRects(g) : [];
  const now = rects.length === 500 ? window.__networkDrawn(g, rects) : null;
  if (now !== null && now === last) { painted = t; drawn = now; break; }
  last = now;
  if (performance.now() > 60000 + (performance.getEntriesByName('entity-graph reply')[0]?.startTime ?? performance.now())) return 'no graph';
}
const reply = performance.getEntriesByName('entity-graph reply')[0];
const layout = performance.getEntriesByName('entity-graph layout')[0];
if (!reply || !layout) return 'no timing entries';
// Then, with the network open, the median time between frames over a second.
const gaps = [];
for (let last = await frame(), end = last + 1000; last < end;) { const t = await frame(); gaps.push(t - last); last = t; }
gaps.sort((a, b) => a - b);
// Taken as final too soon if the view still moved after it (a fit made later, say).
const host = document.querySelector('[data-entity-graph]');
if (window.__networkDrawn(host, minimapRects(host)) !== drawn) return 'the drawing changed after it was timed';
const figures = { total: painted - reply.startTime, layout: layout.duration, render: painted - (layout.startTime + layout.duration),
                  frame: gaps[gaps.length >> 1],
                  nodes: document.querySelectorAll('[data-entity-graph] .react-flow__node').length,
                  edges: document.querySelectorAll('[data-entity-graph] .react-flow__edge').length };
// What the peer draws: the positions as laid out (the minimap's, in the order of the reply's
// nodes), the edges, and a box of the graph's size at the window's top left (a box below the
// window's edge is never drawn).
const network = (await window.__QUILLMERE__.invoke('get_entity_network', { documentId: 'hub', limit: 10 })).data;
const r = document.querySelector('[data-entity-graph]').getBoundingClientRect();
figures.graph = { nodes: network.nodes.map((n, i) => ({ id: n.id, label: n.label, ...rects[i] })),
                  edges: network.edges.map(e => ({ source: e.source, target: e.target })),
                  box: { left: 0, top: 0, width: r.width, height: r.height } };
return figures;
)JS";

// Leaves the details view (its graph goes from the page), then draws the
// peer twice, drawing every node and drawing only what lies in the view:
// {total, edges, visibleTotal, visibleNodes} or an error text.
const char* kPeer = R"JS(
const sleep = ms => new Promise(ok => setTimeout(ok, ms));
const until = async (what, fn, ms = 60000) => {
  const end = Date.now() + ms;
  for (;;) { const v = fn(); if (v) return v; if (Date.now() > end) throw new Error('timed out waiting for ' + what); await sleep(20); }
};
Array.from(document.querySelectorAll('button')).find(b => b.getAttribute('aria-label') === 'Back').click();
await until('the list', () => !document.querySelector('[data-entity-graph]') && document.querySelector('[data-document-id]'));
const full = await window.__networkPeer(window.__peerGraph, false);
if (full.nodes !== 500) return 'the peer drew ' + full.nodes + ' nodes';
const visible = await window.__networkPeer(window.__peerGraph, true);
return { total: full.total, edges: full.edges, visibleTotal: visible.total, visibleNodes: visible.nodes };
)JS";

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int openings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto peer = read_text(QM_NETWORK_PEER);
  if (!peer) {
    std::fprintf(stderr, "the peer page %s is missing\n", QM_NETWORK_PEER);
    return 1;
  }
  if (!test::DesktopWindow::available()) {
    std::fprintf(stderr, "needs WebKitWebDriver and Xvfb\n");
    return 1;
  }
  test::DesktopWindow w;
  if (!seed(w)) return 1;
  if (!w.start()) {
    std::fprintf(stderr, "the program did not start:\n%s\n", w.diagnostics().c_str());
    return 1;
  }
  json loaded = w.script(*peer + "\nreturn typeof window.__networkPeer;");
  if (loaded != json("function")) {
    std::fprintf(stderr, "the peer page did not load: %s\n", loaded.dump().c_str());
    return 1;
  }
  std::vector<double> total, layout, render, frames, floor, visible_floor;
  std::printf("opening  total_ms  layout_ms  render_ms  nodes  edges  frame_ms  peer_ms  total/peer  peer_in_view_ms  total/peer_in_view\n");
  for (int i = 0; i < openings; ++i) {
    json r = w.page(kOpen);
    if (!r.is_object() || r.contains("thrown")) {
      std::fprintf(stderr, "opening %d: %s\n", i + 1, r.dump().c_str());
      return 1;
    }
    w.script("window.__peerGraph = arguments[0];", json::array({r["graph"]}));
    json p = w.page(kPeer);
    if (!p.is_object() || p.contains("thrown")) {
      std::fprintf(stderr, "peer %d: %s\n%s\n", i + 1, p.dump().c_str(), w.diagnostics().c_str());
      return 1;
    }
    for (const auto& [what, v] : {std::pair{"total", r["total"]}, {"layout", r["layout"]}, {"render", r["render"]},
                                  {"frame", r["frame"]}, {"peer", p["total"]}, {"peer in view", p["visibleTotal"]}})
      if (!v.is_number()) {
        std::fprintf(stderr, "opening %d: no figure for %s:\n%s\n%s\n", i + 1, what, r.dump().substr(0, 400).c_str(), p.dump().c_str());
        return 1;
      }
    total.push_back(r["total"].get<double>());
    layout.push_back(r["layout"].get<double>());
    render.push_back(r["render"].get<double>());
    frames.push_back(r["frame"].get<double>());
    floor.push_back(p["total"].get<double>());
    visible_floor.push_back(p["visibleTotal"].get<double>());
    std::printf("%7d  %8.1f  %9.1f  %9.1f  %5d  %5d  %8.1f  %7.1f  %9.2fx  %15.1f  %17.2fx\n", i + 1, total.back(), layout.back(),
                render.back(), r["nodes"].get<int>(), r["edges"].get<int>(), frames.back(), floor.back(), total.back() / floor.back(),
                visible_floor.back(), total.back() / visible_floor.back());
    std::fflush(stdout);
  }
  std::printf("median   %8.1f  %9.1f  %9.1f                %8.1f  %7.1f  %9.2fx  %15.1f  %17.2fx\n", median(total), median(layout),
              median(render), median(frames), median(floor), median(total) / median(floor), median(visible_floor),
              median(total) / median(visible_floor));
  std::printf("(first opening %.1f ms, first peer %.1f ms)\n", total.front(), floor.front());
  w.stop();
  return 0;
}
