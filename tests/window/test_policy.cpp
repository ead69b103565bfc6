// The window's geometry and the page's content security policy in the real
// window: what the page is served with and what the policy refuses.

#include "support/foreign_origin.h"
#include "window_fixture.h"

#include <gtest/gtest.h>

using namespace qm;

namespace {

// Each test starts with a running window. SetUp runs the shared fixture first and calls start()
// only if that neither skipped nor failed, so a test body can use `w` at once.
class Policy : public e2e::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function; without this
    // check start() would still run on a half-prepared fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(start());
  }
};

}  // namespace

TEST_F(Policy, WindowOpensCentredAndKeepsItsMinimumSize) {
  json rect = w.window_rect();
  EXPECT_EQ(rect["width"], json(1280)) << dump_json(rect);
  EXPECT_EQ(rect["height"], json(800)) << dump_json(rect);
  // Centred means half of what the virtual display leaves over, so the expected position follows
  // the display's size instead of being a fixed number.
  EXPECT_EQ(rect["x"], json((test::VirtualDisplay::kWidth - 1280) / 2)) << dump_json(rect);
  EXPECT_EQ(rect["y"], json((test::VirtualDisplay::kHeight - 800) / 2)) << dump_json(rect);
  json size = w.invoke("plugin:window|inner_size");
  EXPECT_EQ(size, (json{{"ok", true}, {"value", {{"width", 1280}, {"height", 800}}}}));
  EXPECT_EQ(w.page("return document.title;"), json("Quillmere"));

  // Both requested sides lie under the minimum, so the window has to stop at 960 by 640. The inner
  // size is asked for again, which holds the page's own area to the same limit.
  w.set_window_rect({{"width", 800}, {"height", 600}});
  rect = w.window_rect();
  EXPECT_EQ(rect["width"], json(960)) << dump_json(rect);
  EXPECT_EQ(rect["height"], json(640)) << dump_json(rect);
  EXPECT_EQ(w.invoke("plugin:window|inner_size")["value"], (json{{"width", 960}, {"height", 640}}));
}

// Pages come with the policy, a nonce of their own and the hash of the
// script they load; the script and the style sheet come without a policy.
TEST_F(Policy, PagesCarryTheirNonceAndTheScriptHash) {
  // Two loads of "/" show that the nonce changes with each response, and "/settings" shows that
  // both paths give the same page. The hash is computed from the script's bytes as served, so a
  // new build of the script needs no change here.
  json r = w.page(R"JS(
    const load = async path => {
      const res = await fetch(path);
      return { csp: res.headers.get('Content-Security-Policy'), type: res.headers.get('Content-Type'),
               body: await res.text() };
    };
    const nonceOf = body => (/<style nonce="([^"]*)"/.exec(body) || [])[1];
    const root = await load('/'), again = await load('/'), settings = await load('/settings');
    const page = new DOMParser().parseFromString(root.body, 'text/html');
    const scriptSrc = page.querySelector('script[type=module]').getAttribute('src');
    const styleHref = page.querySelector('link[rel=stylesheet]').getAttribute('href');
    const script = await fetch(scriptSrc), style = await fetch(styleHref);
    const digest = await crypto.subtle.digest('SHA-256', await script.arrayBuffer());
    const hash = btoa(String.fromCharCode(...new Uint8Array(digest)));
    const policies = [root, again, settings].map(p => p.csp);
    return {
      policies, nonces: [root, again, settings].map(p => nonceOf(p.body)),
      types: [root.type, settings.type], samePage: settings.body.replace(/nonce="\d+"/, '') === root.body.replace(/nonce="\d+"/, ''),
      scriptSrc, expectedHash: "'sha256-" + hash + "'",
      scriptPolicy: script.headers.get('Content-Security-Policy'), stylePolicy: style.headers.get('Content-Security-Policy'),
      scriptType: script.headers.get('Content-Type'), styleType: style.headers.get('Content-Type'),
      liveNonce: document.querySelector('style').nonce,
    };
  )JS");
  ASSERT_TRUE(r.is_object() && !r.contains("thrown")) << dump_json(r);
  const json& n = r["nonces"];
  for (int i = 0; i < 3; ++i) {
    // nonceOf gives undefined when no style tag matches. This has to stop the test before
    // get<std::string>(), which throws on any other type.
    ASSERT_TRUE(n[i].is_string()) << dump_json(r);
    // The whole header is compared, so an added or dropped directive fails too. The nonce found in
    // a page's body must be the one in that page's own header.
    EXPECT_EQ(r["policies"][i], json("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-" +
                                     n[i].get<std::string>() + "'; script-src 'self' " +
                                     r["expectedHash"].get<std::string>()))
        << dump_json(r);
  }
  EXPECT_NE(n[0], n[1]);
  EXPECT_NE(n[1], n[2]);
  // "'sha256-" has 8 characters, the base64 of 32 bytes has 44 and the closing quote is 1 more:
  // 53.
  EXPECT_EQ(r["expectedHash"].get<std::string>().size(), 53u);
  EXPECT_EQ(r["types"], json::parse(R"(["text/html","text/html"])"));
  EXPECT_EQ(r["samePage"], json(true));
  EXPECT_TRUE(r["scriptSrc"].get<std::string>().starts_with("/assets/")) << dump_json(r);
  EXPECT_EQ(r["scriptPolicy"], json(nullptr));
  EXPECT_EQ(r["stylePolicy"], json(nullptr));
  EXPECT_EQ(r["scriptType"], json("text/javascript"));
  EXPECT_EQ(r["styleType"], json("text/css"));
  // The page in the window carries a nonce the browser took (it hides the attribute's text).
  EXPECT_TRUE(r["liveNonce"].is_string() && !r["liveNonce"].get<std::string>().empty()) << dump_json(r);
}

TEST_F(Policy, InlineScriptEvalAndOtherOriginsAreRefused) {
  test::ForeignOrigin other;
  std::string url = other.url("/data");
  // Each attempt that can throw is caught so that the next one still runs. Violations are reported
  // after the fact, so the script waits for three of them before it reads the list.
  json r = page(R"JS(
    const s = document.createElement('script');
    s.textContent = 'window.inlineRan = true;';
    document.head.appendChild(s);
    let evalRan = false;
    try { eval('evalRan = true'); } catch (e) { }
    let fetched = 'no';
    try { await fetch(')JS" + url + R"JS('); fetched = 'yes'; } catch (e) { fetched = 'refused'; }
    const seen = window.__QUILLMERE_CSP_VIOLATIONS__;
    await until('the three refusals reported', () => seen.length >= 3, 2000);
    return { inlineRan: window.inlineRan === true, evalRan, fetched,
             directives: seen.map(v => v.directive).sort(), blocked: seen.map(v => v.blocked) };
  )JS");
  EXPECT_EQ(r["inlineRan"], json(false)) << dump_json(r);
  EXPECT_EQ(r["evalRan"], json(false)) << dump_json(r);
  EXPECT_EQ(r["fetched"], json("refused")) << dump_json(r);
  // Sorted in the page, so the order of the reports does not matter. The policy names no
  // connect-src: the fetch falls under default-src but is reported as connect-src.
  EXPECT_EQ(r["directives"], json::parse(R"(["connect-src","script-src","script-src-elem"])")) << dump_json(r);
  EXPECT_NE(dump_json(r["blocked"]).find(std::to_string(other.port())), std::string::npos) << dump_json(r);
  // A fetch failing only on cross-origin rules would also read "refused" in the page, but it would
  // have reached the server. Zero requests shows that the policy stopped it earlier.
  EXPECT_EQ(other.requests(), 0);
}
