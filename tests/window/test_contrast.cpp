// Readable text on every screen of the real window, in the light and in the
// dark palette: the computed colours of each visible text against what is
// painted beneath it must reach 4.5:1 (3:1 for large text: 24 px, or
// 18.66 px bold). Disabled controls and placeholders are exempt.
//
// What lies beneath a text is the nearest ancestor with an opaque background;
// the semi-transparent backgrounds and opacities between it and the text are
// composited over it, and a gradient counts by its worst stop. Colours are
// read back through a canvas, so every colour syntax the page's style sheet
// may compute (rgb, oklch, color-mix results) is measured the same way.
//
// The keyboard's focus ring is measured the same way at every Tab stop: the
// page's one ring, at least 3:1 against the surfaces beside it, uncut.

#include "services/insights_record.h"
#include "support/temp_dir.h"
#include "window_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace qm;
using namespace std::chrono_literals;

namespace {

// Page-side helpers put before every script.
const std::string kHelpers = test::page_waits(20000) + R"JS(
const $ = s => document.querySelector(s);
const $$ = s => Array.from(document.querySelectorAll(s));
const button = (name, root = document) => Array.from(root.querySelectorAll('button')).find(
    b => b.textContent.trim() === name || b.getAttribute('aria-label') === name);
const frames = n => new Promise(ok => { const step = () => (--n <= 0 ? ok() : requestAnimationFrame(step)); requestAnimationFrame(step); });
// Colours are read once no transition runs: a scheme change starts new ones
// on every element that follows the palette, and some start a frame late.
const transitionsEnd = 'the transitions to end';
const settled = async () => {
  await frames(2);
  await until(transitionsEnd, () => document.getAnimations().every(
      a => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity), 5000);
};
// The palette's own colours, not a frame of the change to it: a control that
// re-renders in the middle of a scheme change can start its transition after
// the wait above has seen none, so transitions are held off while measuring.
const holdTransitions = on => {
  // A rule added to the page's own sheet: the policy refuses a new inline one.
  const sheet = document.styleSheets[0];
  const at = Array.from(sheet.cssRules).findIndex(r => r.cssText.includes('--qm-contrast-still'));
  if (on && at < 0)
    sheet.insertRule('*, *::before, *::after { --qm-contrast-still: 1; transition: none !important; }', sheet.cssRules.length);
  if (!on && at >= 0) sheet.deleteRule(at);
};
const setInput = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};

// The colour arithmetic of the measures below, with caches that last one measure.
const measurer = () => {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const parsed = new Map();
  // Any CSS colour as {r, g, b, a} (0-255, alpha 0-1), drawn and read back.
  const rgba = css => {
    if (parsed.has(css)) return parsed.get(css);
    const accepted = ['#010203', '#040506'].some(probe => { ctx.fillStyle = probe; ctx.fillStyle = css; return ctx.fillStyle !== probe; });
    if (!accepted) throw new Error('a colour the canvas does not take: ' + css);
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    const c = { r, g, b, a: a / 255 };
    parsed.set(css, c);
    return c;
  };
  const colourPattern = /(?:rgba?|hsla?|oklch|oklab|lab|lch|hwb|color)\([^()]*\)|#[0-9a-f]{3,8}\b|\btransparent\b/gi;
  const over = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
                                  b: top.b * top.a + under.b * (1 - top.a), a: 1 });
  const mix = (under, group, opacity) => over({ ...group, a: opacity }, under);
  const luminance = c => {
    const lin = v => { v /= 255; return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  };
  const ratio = (x, y) => { const [a, b] = [luminance(x), luminance(y)].sort((p, q) => q - p); return (a + 0.05) / (b + 0.05); };
  const hex = c => '#' + [c.r, c.g, c.b].map(v => Math.round(v).toString(16).padStart(2, '0')).join('');

  const styles = new Map();
  const style = el => { if (!styles.has(el)) styles.set(el, getComputedStyle(el)); return styles.get(el); };
  // What an element paints behind its content: each way of painting it (one
  // per gradient stop) as the colours laid down in order.
  const layerOf = el => {
    const cs = style(el);
    const colour = rgba(cs.backgroundColor);
    const stops = cs.backgroundImage.includes('gradient') ? (cs.backgroundImage.match(colourPattern) || []).map(rgba) : [];
    const paints = stops.length ? stops.map(s => [colour, s]) : [[colour]];
    const opaque = colour.a === 1 || (stops.length > 0 && stops.every(s => s.a === 1));
    return { paints, opaque, opacity: Number(cs.opacity) };
  };
  // Every (text colour, background) pair the text may show, composited from
  // the nearest opaque layer that no opacity above it reaches.
  const pairsOf = (el, text) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) layers.push(layerOf(e));
    // An opacity reaches everything beneath it: the base lies above the highest one.
    let highest = -1;
    for (let i = layers.length - 1; i >= 0 && highest < 0; --i) if (layers[i].opacity < 1) highest = i;
    let start = highest + 1;
    while (start < layers.length && !layers[start].opaque) ++start;
    const white = { r: 255, g: 255, b: 255, a: 1 };
    const down = (i, under) => {
      if (i < 0) return [{ fg: over(text, under), bg: under }];
      const layer = layers[i];
      const out = [];
      for (const paint of layer.paints) {
        const painted = paint.reduce((u, c) => over(c, u), under);
        for (const p of down(i - 1, painted))
          out.push(layer.opacity < 1 ? { fg: mix(under, p.fg, layer.opacity), bg: mix(under, p.bg, layer.opacity) } : p);
      }
      return out;
    };
    if (start >= layers.length) return down(layers.length - 1, white);
    return layers[start].paints.flatMap(paint => down(start - 1, paint.reduce((u, c) => over(c, u), white)));
  };

  return { rgba, over, mix, ratio, hex, style, pairsOf };
};

// Every visible text of the page as it is now: {checked, failing: [...]}.
const contrastOf = () => {
  const { rgba, ratio, hex, style, pairsOf } = measurer();
  const hidden = el => {
    for (let e = el; e; e = e.parentElement) {
      const cs = style(e);
      if (cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) === 0) return true;
      const r = e.getBoundingClientRect();
      const clips = cs.overflow !== 'visible' || cs.clipPath.startsWith('inset') || cs.clip.startsWith('rect');
      if (clips && (r.width <= 1 || r.height <= 1)) return true;
    }
    return false;
  };
  const exempt = el => !!el.closest(':disabled, [aria-disabled=true], [data-disabled]')
      || Array.from(el.closest('label')?.querySelectorAll('input, select, textarea') || []).some(c => c.disabled)
      || (el.closest('label')?.control?.disabled ?? false);
  const where = el => {
    const block = el.closest('[data-block]')?.dataset.block;
    if (block) return block;
    for (const [attr, name] of [['data-chat-panel', 'chat'], ['data-entity-graph', 'network'],
                                ['data-related-documents', 'related'], ['header', 'header'], ['nav', 'nav'],
                                ['footer', 'footer'], ['[role=alert]', 'alert'], ['[data-toast]', 'toast']])
      if (el.closest(attr.startsWith('data-') ? '[' + attr + ']' : attr)) return name;
    return '';
  };

  // The texts: text nodes by their element, and the values of fields.
  const texts = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.data.trim() || !n.parentElement || n.parentElement.closest('script, style, noscript, option')) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    if (!Array.from(range.getClientRects()).some(r => r.width > 1 && r.height > 1)) continue;
    texts.set(n.parentElement, (texts.get(n.parentElement) || '') + n.data);
  }
  for (const f of $$('input, textarea, select')) {
    if (f instanceof HTMLInputElement && ['hidden', 'checkbox', 'radio', 'range', 'color', 'file'].includes(f.type)) continue;
    const value = f instanceof HTMLSelectElement ? (f.selectedOptions[0]?.textContent || '') : f.value;
    if (value.trim()) texts.set(f, value);
  }

  let checked = 0;
  const failing = [];
  for (const [el, content] of texts) {
    if (hidden(el) || exempt(el)) continue;
    const cs = style(el);
    const fill = cs.webkitTextFillColor && cs.webkitTextFillColor !== cs.color ? cs.webkitTextFillColor : cs.color;
    const size = parseFloat(cs.fontSize), weight = Number(cs.fontWeight) || 400;
    const needed = size >= 24 || (size >= 18.66 && weight >= 700) ? 3 : 4.5;
    let worst = null;
    for (const p of pairsOf(el, rgba(fill))) {
      const r = ratio(p.fg, p.bg);
      if (!worst || r < worst.ratio) worst = { ratio: r, fg: p.fg, bg: p.bg };
    }
    ++checked;
    if (worst.ratio < needed)
      failing.push({ text: content.trim().replace(/\s+/g, ' ').slice(0, 60), where: where(el), colour: hex(worst.fg),
                     background: hex(worst.bg), ratio: Math.floor(worst.ratio * 100) / 100, needed,
                     font: size + 'px/' + weight });
  }
  return { checked, failing };
};

// What has the keyboard's focus, named for a message.
const describe = el => {
  if (!el || el === document.body) return 'nothing';
  const role = el.getAttribute('role') || el.tagName.toLowerCase();
  const name = el.getAttribute('aria-label') || el.getAttribute('placeholder') || el.textContent.trim().replace(/\s+/g, ' ');
  const where = el.closest('[data-block]')?.dataset.block || (el.closest('[data-entity-graph]') ? 'network' : '')
      || (el.closest('header') ? 'header' : el.closest('nav') ? 'nav' : el.closest('[role=tree]') ? 'tree' : '');
  return role + ' "' + name.slice(0, 40) + '"' + (where ? ' in ' + where : '');
};

// The focus ring of the focused element in the palette shown now: it is the
// page's one indicator (a solid outline in the ring colour, at least 2 px
// wide on screen), shown for the keyboard (:focus-visible), cut by no
// clipping box, and at least 3:1 against the surfaces beside it: what lies
// behind the element for a ring drawn outside it (the gap of the offset
// and beyond), and the element's own fill as well for a ring drawn inside.
const ringOf = () => {
  const el = document.activeElement;
  if (!el || el === document.body) return { stop: 'nothing', problems: [] };
  const { rgba, mix, ratio, hex, style, pairsOf } = measurer();
  const problems = [];
  const cs = style(el);
  const token = rgba(getComputedStyle(document.documentElement).getPropertyValue('--ring').trim());
  const colour = rgba(cs.outlineColor);
  const rect = el.getBoundingClientRect();
  const scale = el.offsetWidth > 0 ? rect.width / el.offsetWidth : 1;
  const width = parseFloat(cs.outlineWidth) * scale, offset = parseFloat(cs.outlineOffset) * scale;
  if (!el.matches(':focus-visible')) problems.push('not :focus-visible');
  if (cs.outlineStyle !== 'solid' || hex(colour) !== hex(token) || colour.a < 1)
    problems.push('its outline is ' + cs.outlineStyle + ' ' + cs.outlineColor + ', not the ring (' + hex(token) + ')');
  if (width < 1.95) problems.push('its ring is ' + width.toFixed(2) + ' px wide on screen');
  // Beside the ring: the surfaces behind the element, and its own when the
  // ring lies on it.
  const sides = offset > 0 ? [el.parentElement] : [el, el.parentElement];
  let worst = null;
  for (const side of sides) {
    if (!side) continue;
    for (const p of pairsOf(side, colour)) {
      // The element's own opacity fades its ring, not what lies behind it.
      const fg = side === el ? p.fg : mix(p.bg, p.fg, Number(cs.opacity));
      const r = ratio(fg, p.bg);
      if (!worst || r < worst.ratio) worst = { ratio: r, fg, bg: p.bg };
    }
  }
  if (worst && worst.ratio < 3)
    problems.push('its ring ' + hex(worst.fg) + ' on ' + hex(worst.bg) + ' is ' + Math.floor(worst.ratio * 100) / 100 + ':1');
  // Cut by a box that clips (the window counts as one).
  const out = Math.max(0, offset + width) - 0.5;
  const ring = { left: rect.left - out, top: rect.top - out, right: rect.right + out, bottom: rect.bottom + out };
  const clips = [];
  for (let a = el.parentElement; a; a = a.parentElement) {
    const acs = style(a);
    if (acs.overflowX === 'visible' && acs.overflowY === 'visible') continue;
    const r = a.getBoundingClientRect();
    const s = r.width / (a.offsetWidth || r.width || 1);
    clips.push({ left: r.left + a.clientLeft * s, top: r.top + a.clientTop * s, right: r.left + (a.clientLeft + a.clientWidth) * s,
                 bottom: r.top + (a.clientTop + a.clientHeight) * s, who: a });
  }
  clips.push({ left: 0, top: 0, right: innerWidth, bottom: innerHeight, who: 'the window' });
  for (const c of clips)
    if (ring.left < c.left || ring.top < c.top || ring.right > c.right || ring.bottom > c.bottom) {
      const box = b => [b.left, b.top, b.right, b.bottom].map(v => Math.round(v)).join(',');
      problems.push('its ring (' + box(ring) + ') is cut by ' + (c.who === 'the window' ? c.who
          : (c.who.className || c.who.tagName).toString().slice(0, 60)) + ' (' + box(c) + ')');
      break;
    }
  return { stop: describe(el), problems, ratio: worst ? Math.floor(worst.ratio * 100) / 100 : null };
};

// The ring measured in the light and in the dark palette, the page's own put
// back after; with what the stop is, for the walk's checks.
const ringInBothSchemes = async () => {
  const was = document.documentElement.classList.contains('dark');
  const el = document.activeElement;
  const r = { stop: describe(el), problems: [], ratios: {},
              edge: !!el?.closest('.react-flow__edge, [aria-roledescription=edge]'),
              node: el?.classList.contains('react-flow__node') ? (el.getAttribute('aria-label') || '') : null,
              key: el && el !== document.body ? (el.__qmStop ??= ++window.__qmStops) : 0 };
  holdTransitions(true);
  for (const dark of [false, true]) {
    document.documentElement.classList.toggle('dark', dark);
    await settled();
    const m = ringOf();
    r.problems.push(...m.problems.map(p => (dark ? 'dark: ' : 'light: ') + p));
    r.ratios[dark ? 'dark' : 'light'] = m.ratio;
  }
  document.documentElement.classList.toggle('dark', was);
  await settled();
  holdTransitions(false);
  return r;
};
)JS";

const std::string kAnalysis =
    R"({"summary":"A supply agreement between Northwind Group and Contoso Ltd.","keyPoints":["Net thirty days",)"
    R"("Signed by Ada Byron"],"actionItems":["Pay by transfer"],"documentType":"Contract",)"
    R"("businessContext":"Contracts & Agreements","priority":"high","sentiment":"negative","confidence":0.9,)"
    R"("topics":["supply","payment"],"entities":{"people":["Ada Byron"],"organizations":["Northwind Group",)"
    R"("Contoso Ltd"],"dates":["January 15, 2025"],"amounts":["$1,000,000"]},"riskFactors":["Late payment"],)"
    R"("opportunities":["Renewal"]})";

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

const std::string kStamp = "'2026-01-01T00:00:00+00:00'";

std::string document_row(const std::string& id, const std::string& status, int day) {
  return fmt::format(
      "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, extracted_text, "
      "created_at, updated_at) VALUES ('{0}', '{0}.pdf', '/nowhere/{0}.pdf', 'application/pdf', 123456, 3, '{1}', "
      "'Northwind Group and Contoso Ltd agree on the supply of goods; Ada Byron signs.', "
      "'2026-01-{2:02}T10:00:00+00:00', '2026-01-{2:02}T10:00:00+00:00');",
      id, status, day);
}

class Contrast : public e2e::PageFixture {
 protected:
  std::string helpers() const override { return kHelpers; }

  // Three documents of one analysis and shared entities, one failed and one
  // waiting; a downloaded vision model that no engine runs.
  ::testing::AssertionResult seed_library() {
    auto insights = read_document_insights(kAnalysis);
    if (!insights) return ::testing::AssertionFailure() << insights.error();
    std::string sql = document_row("alpha", "ready", 9) + document_row("beta", "ready", 8) +
                      document_row("gamma", "ready", 7) + document_row("failed", "error", 6) +
                      document_row("waiting", "pending", 5);
    for (const char* id : {"alpha", "beta", "gamma"})
      sql += fmt::format(
          "INSERT INTO insights (id, document_id, summary, document_type, topics, entities, sentiment, confidence, "
          "status, model_version, generation_time_ms, created_at, updated_at) VALUES ('i-{0}', '{0}', {1}, 'Contract', "
          "'[\"supply\",\"payment\"]', {2}, 'negative', 0.9, 'ready', 'qwen2.5-vl-7b-instruct-q4_k_m', 1200, {3}, {3});",
          id, sql_text(insights->summary), sql_text(to_json_text(*insights)), kStamp);
    const std::vector<std::tuple<std::string, std::string, std::string, std::vector<std::string>>> entities = {
        {"ada", "Ada Byron", "person", {"alpha", "beta"}},
        {"northwind", "Northwind Group", "organization", {"alpha", "beta", "gamma"}},
        {"contoso", "Contoso Ltd", "organization", {"alpha", "gamma"}},
        {"jan15", "January 15, 2025", "date", {"alpha"}},
        {"million", "$1,000,000", "amount", {"alpha", "beta"}},
        {"berlin", "Berlin", "location", {"alpha", "gamma"}},
        {"supply", "supply", "topic", {"alpha", "gamma"}},
    };
    for (const auto& [id, name, type, docs] : entities) {
      sql += fmt::format("INSERT INTO entities (id, name, type, document_count, created_at, updated_at) "
                         "VALUES ('{}', {}, '{}', {}, {}, {});",
                         id, sql_text(name), type, docs.size(), kStamp, kStamp);
      for (const auto& d : docs)
        sql += fmt::format("INSERT INTO document_entities (document_id, entity_id, confidence, created_at) "
                           "VALUES ('{}', '{}', 0.8, {});", d, id, kStamp);
    }
    sql += "INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
           "catalog_updated_at) VALUES ('tiny-vision', 'Tiny Vision', 'huggingface', 'test/tiny-vision', 'v1.0', 1, "
           "'[\"vision\",\"chat\",\"document_processing\"]', 1, '2026-01-01T00:00:00Z');"
           "UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';";
    return seed(sql);
  }

  // The screen as it is, measured and photographed in the light and in the
  // dark palette (the page's own is put back after). Each failing text is an
  // expectation that fails with its screen, scheme, colours and ratio.
  void check(const std::string& screen) {
    SCOPED_TRACE(screen);
    json was = page("return document.documentElement.classList.contains('dark');");
    ASSERT_TRUE(was.is_boolean()) << was.dump() << w.diagnostics();
    for (const std::string scheme : {"light", "dark"}) {
      json r = page("holdTransitions(true); document.documentElement.classList.toggle('dark', " +
                    std::string(scheme == "dark" ? "true" : "false") + "); await settled(); return contrastOf();");
      ASSERT_TRUE(r.is_object() && r.contains("failing")) << screen << "/" << scheme << ": " << r.dump() << w.diagnostics();
      EXPECT_FALSE(w.screenshot("contrast-" + screen + "-" + scheme).empty()) << w.diagnostics();
      EXPECT_GT(r["checked"].get<int>(), 0) << screen << "/" << scheme << ": no text to measure";
      for (const auto& f : r["failing"])
        ADD_FAILURE() << fmt::format("{}/{}: \"{}\"{} {} on {} is {}:1, needs {}:1 ({})", screen, scheme,
                                     f["text"].get<std::string>(),
                                     f["where"].get<std::string>().empty() ? "" : " in " + f["where"].get<std::string>(),
                                     f["colour"].get<std::string>(), f["background"].get<std::string>(),
                                     f["ratio"].dump(), f["needed"].dump(), f["font"].get<std::string>());
    }
    ASSERT_TRUE(run("document.documentElement.classList.toggle('dark', " + std::string(was.get<bool>() ? "true" : "false") +
                    "); await settled(); holdTransitions(false);"));
  }

  // One press of Tab through the driver, as the keyboard gives it: the
  // driver's answer, null when it took the key.
  json press_tab() {
    const std::string key = "\xee\x80\x84";  // U+E004
    json r = w.webdriver("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"},
        {"actions", json::array({{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}})}}})}});
    w.webdriver("DELETE", "/actions");
    return r;
  }

  // One press of Tab; returns once the page has taken it (the focus has
  // moved by then).
  ::testing::AssertionResult tab() {
    auto counted = run("window.__qmTabs = 0; if (!window.__qmTabListener) {"
                       "  window.__qmTabListener = e => { if (e.key === 'Tab') ++window.__qmTabs; };"
                       "  window.addEventListener('keydown', window.__qmTabListener, true); }");
    if (!counted) return counted;
    json r = press_tab();
    if (!r.is_null()) return ::testing::AssertionFailure() << "the driver refused Tab: " << r.dump();
    return run("await until('the page to take Tab', () => window.__qmTabs >= 1); await frames(1);");
  }

  // The screen walked with Tab from the page's start until the focus comes
  // back to where it started: at every stop the ring is measured in both
  // palettes (ringInBothSchemes), and each of its problems fails with the
  // screen and the stop. `shoot(stop)`, when given, names a screenshot pair
  // to take at that stop ("" for none). Returns the stops.
  std::vector<json> walk(const std::string& screen, const std::function<std::string(const json&)>& shoot = {}) {
    SCOPED_TRACE(screen);
    std::vector<json> stops;
    if (!run("window.__qmStops = window.__qmStops || 0; document.activeElement?.blur(); await settled();")) {
      ADD_FAILURE() << screen << ": the page did not answer" << w.diagnostics();
      return stops;
    }
    std::set<int> seen;
    int away = 0;
    // The lowest ring contrast met in each palette, printed for the record.
    auto lowest = [&] {
      for (const std::string scheme : {"light", "dark"}) {
        double low = 0;
        std::string at;
        for (const auto& s : stops)
          if (const auto& r = s["ratios"][scheme]; r.is_number() && (low == 0 || r.get<double>() < low)) {
            low = r.get<double>();
            at = s["stop"].get<std::string>();
          }
        std::cout << "[focus ring] " << screen << ", " << scheme << ": " << stops.size() << " stops, lowest " << low
                  << ":1 at " << at << "\n";
      }
      return stops;
    };
    for (int i = 0; i < 200; ++i) {
      if (auto pressed = tab(); !pressed) {
        ADD_FAILURE() << screen << ": " << pressed.message();
        return stops;
      }
      json r = page("return await ringInBothSchemes();");
      if (!r.is_object() || !r.contains("key")) {
        ADD_FAILURE() << screen << ": " << r.dump() << w.diagnostics();
        return stops;
      }
      const int key = r["key"].get<int>();
      if (key == 0) {
        // Out of the page, to the window and back in.
        if (++away > 3) break;
        continue;
      }
      away = 0;
      if (!seen.insert(key).second) return lowest();
      for (const auto& problem : r["problems"])
        ADD_FAILURE() << screen << ": " << r["stop"].get<std::string>() << ": " << problem.get<std::string>();
      if (shoot) {
        if (std::string name = shoot(r); !name.empty()) {
          EXPECT_TRUE(shots(name)) << name;
        }
      }
      stops.push_back(r);
    }
    ADD_FAILURE() << screen << ": Tab never came back to the first stop after " << stops.size() << " stops";
    return stops;
  }

  // The screen as it is in both palettes with the transitions held off, the
  // page's own palette put back after.
  ::testing::AssertionResult shots(const std::string& name) {
    json was = page("return document.documentElement.classList.contains('dark');");
    if (!was.is_boolean()) return ::testing::AssertionFailure() << was.dump();
    for (const std::string scheme : {"light", "dark"}) {
      auto shown = run("holdTransitions(true); document.documentElement.classList.toggle('dark', " +
                       std::string(scheme == "dark" ? "true" : "false") + "); await settled();");
      if (!shown) return shown;
      if (w.screenshot(name + "-" + scheme).empty()) return ::testing::AssertionFailure() << w.diagnostics();
    }
    return run("document.documentElement.classList.toggle('dark', " + std::string(was.get<bool>() ? "true" : "false") +
               "); await settled(); holdTransitions(false);");
  }
};

}  // namespace

// The terms gate before and after its end has been read, the model set-up
// screen of an empty library offline and in the full mode, and its banner
// over a library.
TEST_F(Contrast, TermsAndModelSetUp) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(run("await until('the terms', () => $('[data-tos-end]') && button('I Accept'));"));
  check("terms");
  ASSERT_TRUE(run(R"JS(
    $('[data-tos-end]').scrollIntoView({ block: 'end' });
    const box = () => $('footer input[type=checkbox]');
    await until('the checkbox to be enabled', () => !box().disabled);
    box().click();
    await until('I Accept enabled', () => !button('I Accept').disabled);
  )JS"));
  check("terms-agreed");
  ASSERT_TRUE(run("button('I Accept').click();"
                  "await until('the set-up screen', () => $('[data-model-setup]') && $('[data-network-notice]'));"));
  check("set-up-offline");
  // Its download rows, in the full network mode; the screen reads the mode
  // when it is shown again.
  ASSERT_TRUE(run("await window.__QUILLMERE__.invoke('update_settings', { settings: { network_mode: 'full' } });"
                  "button('Settings').click(); await until('the settings page', () => $('[data-settings-page]'));"
                  "button('Close settings').click();"
                  "await until('the set-up screen', () => $('[data-model-setup]') && $('[data-model-row]'));"));
  check("set-up");

  w.stop();
  ASSERT_TRUE(seed(document_row("alpha", "ready", 9)));
  ASSERT_TRUE(start());
  ASSERT_TRUE(run("await until('the set-up banner', () => $('[data-setup-banner]') && $('[data-document-id]'));"));
  check("set-up-banner");
}

// An acceptance the program cannot store: the gate's error above the checkbox.
TEST_F(Contrast, FailedAcceptance) {
  ASSERT_TRUE(seed("SELECT 1;"));  // the database exists, keyed with the default passphrase
  test::write_file(w.root() / "xdg-config/quillmere/config.json", R"({"database_passphrase": "not-the-right-one"})");
  ASSERT_TRUE(start());
  ASSERT_TRUE(run(R"JS(
    await until('the terms', () => $('[data-tos-end]'));
    $('[data-tos-end]').scrollIntoView({ block: 'end' });
    const box = () => $('footer input[type=checkbox]');
    await until('the checkbox to be enabled', () => !box().disabled);
    box().click();
    await until('I Accept enabled', () => !button('I Accept').disabled);
    button('I Accept').click();
    await until('the error', () => $('footer [role=alert]'));
    await until('the button back', () => button('I Accept') && !button('I Accept').disabled);
  )JS"));
  check("terms-accept-failed");
}

// The library in both views under the engine banner, a document's details
// with its network and related documents, the chat panel's error line, and
// every settings section.
TEST_F(Contrast, LibraryDetailsChatAndSettings) {
  ASSERT_TRUE(seed_acceptance());
  ASSERT_TRUE(seed_library());
  ASSERT_TRUE(start());
  ASSERT_TRUE(run("await until('the list and the engine banner', () => $$('[data-document-id]').length === 5"
                  " && $('[data-engine-banner]'));"
                  "button('List view').click(); await until('the list view', () => button('List view').className.includes('secondary')"
                  " || button('List view').getAttribute('aria-pressed') === 'true');"));
  check("library-list");
  ASSERT_TRUE(run("button('Grid view').click(); await until('the grid view', () => button('Grid view').getAttribute('aria-pressed') === 'true'"
                  " || button('Grid view').className.includes('secondary'));"
                  "await until('the cards', () => $$('[data-document-id]').length === 5);"));
  check("library-grid");
  ASSERT_TRUE(run(R"JS(
    $('[data-document-id] [aria-label="Document actions"]').dispatchEvent(
        new PointerEvent('pointerdown', { bubbles: true, cancelable: true, button: 0, pointerType: 'mouse' }));
    await until('the document menu', () => $('[role=menu]'));
  )JS"));
  check("library-card-menu");
  ASSERT_TRUE(run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));"
                  "await until('the menu closed', () => !$('[role=menu]'));"));

  ASSERT_TRUE(run(R"JS(
    $$('[data-document-id]').find(c => c.querySelector('[data-document-name]').textContent === 'alpha.pdf').click();
    await until('the details', () => $('[data-document-details]')?.dataset.documentDetails === 'ready');
    await until('the network', () => $$('[data-entity-graph] .react-flow__node').length > 3, 30000);
    await until('the related documents', () => $$('[data-related-documents] [data-related-id]').length === 2, 30000);
  )JS"));
  check("details");
  ASSERT_TRUE(run("$('[data-block=network]').scrollIntoView({ block: 'start' });"));
  check("network");

  ASSERT_TRUE(run(R"JS(
    const chat = $('[data-chat-panel]');
    setInput(chat.querySelector('input'), 'What are the payment terms?');
    button('Send', chat).click();
    await until('the error line', () => chat.querySelector('[data-chat-error]'), 60000);
    chat.scrollIntoView({ block: 'end' });
  )JS"));
  check("chat-error");

  ASSERT_TRUE(run("button('Settings').click(); await until('the settings page', () => $('[data-settings-page]'));"
                  "await until('the page to be loaded', () => document.body.textContent.includes('Quillmere v'));"));
  for (const std::string section :
       {"AI Models", "AI Engine", "Privacy & Network", "Software Updates", "General", "Data Management"}) {
    ASSERT_TRUE(run("const label = " + json(section).dump() + R"JS(;
      const nav = $('nav[aria-label="Settings sections"]');
      Array.from(nav.querySelectorAll('button')).find(b => b.querySelector('span')?.textContent === label).click();
      await until(label, () => $(`main section[aria-label="${label}"]`));
    )JS"));
    std::string slug;
    for (char c : section)
      if (std::isalnum(static_cast<unsigned char>(c))) slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      else if (!slug.empty() && slug.back() != '-') slug += '-';
    check("settings-" + slug);
  }
}

// The keyboard's way into the library: Tab reaches the document list, which
// then shows the ring inside its edge; the chat field is named for
// assistive technology by its placeholder text.
TEST_F(Contrast, ListFocusRingAndChatFieldName) {
  ASSERT_TRUE(seed_acceptance());
  ASSERT_TRUE(seed_library());
  ASSERT_TRUE(start());
  ASSERT_TRUE(run("await until('the list', () => $$('[data-document-id]').length === 5);"));
  json focused = false, refused = nullptr;
  const auto reached = test::wait_until("Tab to reach the document list", 30s, [&] {
    refused = press_tab();
    if (!refused.is_null()) return true;
    focused = page("return document.activeElement?.matches('[data-document-list]') ?? false;");
    return focused == json(true);
  }, 0ms);
  ASSERT_TRUE(refused.is_null()) << "the driver refused the key: " << refused.dump();
  ASSERT_EQ(focused, json(true)) << "Tab never reached the document list: " << reached.message();
  json ring = page(R"JS(
    await settled();
    const list = $('[data-document-list]');
    const probe = document.createElement('div');
    probe.style.color = 'var(--ring)';
    document.body.appendChild(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    const cs = getComputedStyle(list);
    // The page's one ring, drawn inside the area, which fills its pane.
    return { focusVisible: list.matches(':focus-visible'),
             ringed: cs.outlineStyle === 'solid' && cs.outlineColor === colour && cs.outlineWidth === '2px' && cs.outlineOffset === '-2px' };
  )JS");
  EXPECT_EQ(ring, json::parse(R"({"focusVisible":true,"ringed":true})")) << ring.dump();

  json field = page(R"JS(
    $$('[data-document-id]').find(c => c.querySelector('[data-document-name]').textContent === 'alpha.pdf').click();
    const input = await until('the chat field', () => $('[data-chat-panel] input'));
    return { name: input.getAttribute('aria-label'), placeholder: input.placeholder };
  )JS");
  EXPECT_EQ(field, json::parse(R"({"name":"Ask about this document...","placeholder":"Ask about this document..."})"))
      << field.dump();
}

// The keyboard's focus ring on every control of the library, the details
// and every settings section, walked with Tab and measured in both palettes
// (ringOf). The folder tree is one stop; the network's nodes are stops,
// named by what they show, and its edges are none.
TEST_F(Contrast, FocusRingOnEveryControl) {
  ASSERT_TRUE(seed_acceptance());
  ASSERT_TRUE(seed_library());
  ASSERT_TRUE(seed("INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES "
                   "('f-contracts', 'Contracts', NULL, " + kStamp + ", " + kStamp + "), "
                   "('f-signed', 'Signed', 'f-contracts', " + kStamp + ", " + kStamp + ");"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(run("await until('the list, the tree and the engine banner', () => $$('[data-document-id]').length === 5"
                  " && $('[data-folder-id]') && $('[data-engine-banner]'));"));

  auto named = [](const json& stop, const std::string& part) { return stop["stop"].get<std::string>().find(part) != std::string::npos; };
  auto library = walk("library", [&](const json& s) { return named(s, "\"Start Engine\"") ? "focus-library-primary" : ""; });
  int tree_stops = 0, primary = 0;
  for (const auto& s : library) {
    tree_stops += named(s, " in tree");
    primary += named(s, "\"Start Engine\"");
  }
  EXPECT_EQ(tree_stops, 1) << "the folder tree is one Tab stop";
  EXPECT_EQ(primary, 1) << "the banner's primary button was not reached";
  EXPECT_GE(library.size(), 10u);

  ASSERT_TRUE(run(R"JS(
    $$('[data-document-id]').find(c => c.querySelector('[data-document-name]').textContent === 'alpha.pdf').click();
    await until('the details', () => $('[data-document-details]')?.dataset.documentDetails === 'ready');
    await until('the network', () => $$('[data-entity-graph] .react-flow__node').length > 3, 30000);
    await until('the related documents', () => $$('[data-related-documents] [data-related-id]').length === 2, 30000);
  )JS"));
  json drawn = page("return $$('[data-entity-graph] .react-flow__node').map(n => n.getAttribute('aria-label') || '').sort();");
  ASSERT_TRUE(drawn.is_array() && drawn.size() > 3) << drawn.dump();
  auto details = walk("details", [&](const json& s) { return named(s, "Northwind Group") && !s["node"].is_null() ? "focus-details-node" : ""; });
  json nodes = json::array();
  for (const auto& s : details) {
    EXPECT_FALSE(s["edge"].get<bool>()) << "a Tab stop on a graph edge: " << s["stop"];
    if (!s["node"].is_null()) nodes.push_back(s["node"]);
  }
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, drawn) << "every drawn node is a stop, named";
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), json("")), 0) << drawn.dump();
  EXPECT_TRUE(std::find(drawn.begin(), drawn.end(), json("alpha.pdf, Current Document")) != drawn.end()) << drawn.dump();

  ASSERT_TRUE(run("button('Settings').click(); await until('the settings page', () => $('[data-settings-page]'));"
                  "await until('the page to be loaded', () => document.body.textContent.includes('Quillmere v'));"));
  for (const std::string section :
       {"AI Models", "AI Engine", "Privacy & Network", "Software Updates", "General", "Data Management"}) {
    ASSERT_TRUE(run("const label = " + json(section).dump() + R"JS(;
      const nav = $('nav[aria-label="Settings sections"]');
      Array.from(nav.querySelectorAll('button')).find(b => b.querySelector('span')?.textContent === label).click();
      await until(label, () => $(`main section[aria-label="${label}"]`));
    )JS"));
    std::string slug;
    for (char c : section)
      if (std::isalnum(static_cast<unsigned char>(c))) slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      else if (!slug.empty() && slug.back() != '-') slug += '-';
    walk("settings-" + slug, [&](const json& s) {
      return section == "AI Engine" && named(s, "\"Save Settings\"") ? "focus-settings-save" : "";
    });
  }
}
