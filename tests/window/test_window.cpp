// The command bridge in the real window: WebKitWebDriver starts the desktop
// program under Xvfb and runs scripts in its page.

#include "support/foreign_origin.h"
#include "support/json.h"
#include "support/replies.h"
#include "window_fixture.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace std::chrono_literals;

namespace {

const std::string& kAppInfo = test::kAppInfoReply;

class Window : public e2e::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(start());
  }

  std::string driver_output() const { return w.output() + w.driver_output(); }
};

}  // namespace

TEST_F(Window, PageInvokesCommands) {
  EXPECT_EQ(page("return location.href;"), json("quillmere://localhost/index.html"));
  EXPECT_EQ(page("return JSON.stringify(await window.__QUILLMERE__.invoke('get_app_info', {}));"), json(kAppInfo));
  EXPECT_EQ(page("return JSON.stringify(await window.__QUILLMERE__.invoke('get_app_info'));"), json(kAppInfo));
}

TEST_F(Window, EveryCallIsAnswered) {
  auto rejection = [this](const std::string& call) {
    return page("try { await window.__QUILLMERE__.invoke(" + call +
                "); return 'resolved'; } catch (e) { return JSON.stringify(e); }");
  };
  EXPECT_EQ(rejection("'search', { query: 'x' }"), json(R"({"code":"INTERNAL_ERROR","message":"Not implemented yet"})"));
  EXPECT_EQ(rejection("'get_document', {}"),
            json(R"("invalid args `id` for command `get_document`: command get_document missing required key id")"));
  EXPECT_EQ(rejection("'Get_app_info', {}"), json(R"("Command Get_app_info not found")"));
  EXPECT_EQ(rejection("'get_documents', { limit: '5' }"),
            json(R"("invalid args `limit` for command `get_documents`: invalid type: string \"5\", expected u32")"));
}

// Events and replies share one ordered queue: every event emitted before a
// reply is delivered before it.
TEST_F(Window, EventsReachListenersBeforeTheReply) {
  json r = page(R"JS(
    const bridge = window.__QUILLMERE__;
    const seen = [];
    const stop = await bridge.listen('test:event', e => seen.push(e.payload));
    await bridge.invoke('test_emit', { count: 300 });
    const atReply = seen.length;
    const inOrder = seen.every((v, i) => v === i);
    stop();
    await bridge.invoke('test_emit', { count: 5 });
    return { atReply, inOrder, afterUnlisten: seen.length };
  )JS");
  EXPECT_EQ(r, json::parse(R"({"atReply":300,"inOrder":true,"afterUnlisten":300})")) << dump_json(r);
}

// The refusal is seen in the program's log before the page is looked at: a
// navigation that simply has not happened yet proves nothing.
TEST_F(Window, OtherOriginsAreRefused) {
  test::ForeignOrigin foreign;
  json opened = page(R"JS(
    const before = location.href;
    location.href = ')JS" + foreign.url("/page") + R"JS(';
    const popup = window.open(')JS" + foreign.url("/popup") + R"JS(');
    return { before, popup: popup === null ? 'none' : 'opened' };
  )JS");
  EXPECT_EQ(opened["popup"], json("none")) << dump_json(opened);
  EXPECT_TRUE(test::wait_until("the refusal in the program's log", 30s, [&] {
    return w.output().find("Refused navigation to " + foreign.url("/page")) != std::string::npos;
  })) << w.output();
  json r = page(R"JS(
    const info = await window.__QUILLMERE__.invoke('get_app_info');
    return { href: location.href, name: info.name };
  )JS");
  EXPECT_EQ(r, json({{"href", opened["before"]}, {"name", "Quillmere"}})) << dump_json(r);
  EXPECT_EQ(foreign.requests(), 0);
}

// Each frame is awaited until the page has seen what became of it: the
// foreign one refused by the content policy, our own one loaded with our page.
TEST_F(Window, FramesGetNoBridge) {
  test::ForeignOrigin foreign;
  json r = page(R"JS(
    const bridge = window.__QUILLMERE__;
    const frame = src => {
      const f = document.createElement('iframe');
      f.dataset.loaded = 'no';
      f.onload = () => { f.dataset.loaded = 'yes'; };
      f.src = src;
      document.body.appendChild(f);
      return f;
    };
    const foreignUrl = ')JS" + foreign.url("/frame") + R"JS(';
    frame(foreignUrl);
    // The policy reports the frame's origin only.
    await until('the foreign frame to be refused', () => (window.__QUILLMERE_CSP_VIOLATIONS__ || []).some(
        v => v.directive === 'frame-src' && foreignUrl.startsWith(v.blocked + '/')));
    const own = frame('quillmere://localhost/index.html');
    await until('our own page to load in the frame', () => own.dataset.loaded === 'yes');
    const w = own.contentWindow;
    const ownPage = w.location.href + (w.document.querySelector('script[src]') ? ' with its script' : '');
    const bridgeInFrame = typeof w.__QUILLMERE__;
    // A call posted through the frame's own message handler, with a guessed token.
    let posted = 'no handler';
    try {
      w.webkit.messageHandlers.quillmere.postMessage(JSON.stringify(
          { token: 'guess', id: 1, cmd: 'test_emit', args: { count: 1 } }));
      posted = 'posted';
    } catch (e) { posted = String(e); }
    const seen = [];
    await bridge.listen('test:event', e => seen.push(e.payload));
    await bridge.invoke('test_emit', { count: 1 });
    return { ownPage, bridgeInFrame, posted, events: seen.length };
  )JS");
  EXPECT_EQ(r["ownPage"], json("quillmere://localhost/index.html with its script")) << dump_json(r);
  EXPECT_EQ(r["bridgeInFrame"], json("undefined")) << dump_json(r);
  // Had the frame's call been accepted, its event would have come first.
  EXPECT_EQ(r["events"], json(1)) << dump_json(r);
  EXPECT_EQ(foreign.requests(), 0);
  if (r["posted"] == json("posted")) {
    EXPECT_NE(driver_output().find("Refused a command call without the bridge token"), std::string::npos);
  }
}

// A call whose text the program cannot read is still answered, with the
// reason; one the page cannot even serialise is rejected with the script's error.
TEST_F(Window, UnreadableCallsAreRejectedWithTheReason) {
  auto outcome = [this](const std::string& call) {
    return page("try { await window.__QUILLMERE__.invoke(" + call +
                "); return 'resolved'; } catch (e) { return String(e); }");
  };
  const std::string lone_surrogate = outcome("'get_document', { id: 'x\\udc80' }").get<std::string>();
  EXPECT_EQ(lone_surrogate.rfind("Invalid command call: ", 0), 0u) << lone_surrogate;
  EXPECT_NE(lone_surrogate.find("surrogate"), std::string::npos) << lone_surrogate;
  EXPECT_EQ(outcome("'get_document', { id: JSON.parse('['.repeat(1000) + ']'.repeat(1000)) }"),
            json("Invalid command call: nested deeper than 128 levels"));
  const std::string bigint = outcome("'get_document', { id: 1n }").get<std::string>();
  EXPECT_EQ(bigint.rfind("TypeError", 0), 0u) << bigint;
  // The bridge still answers afterwards.
  EXPECT_EQ(page("return JSON.stringify(await window.__QUILLMERE__.invoke('get_app_info'));"), json(kAppInfo));
}
