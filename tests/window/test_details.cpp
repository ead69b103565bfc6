// The document details, the entity network, the related documents and the chat
// panel in the real window: the real core and the real llama-server on a
// scripted model that answers the analysis, the entity and the chat prompts of
// three documents sharing entities. The PDFs are imported through the page's
// own command bridge; the rows of the documents without an analysis are
// written while the program is stopped, through the core's database code.

#include "app/config.h"
#include "db/database.h"
#include "gguf_model.h"
#include "services/insights_record.h"
#include "support/child_process.h"
#include "support/desktop_window.h"
#include "support/engine_helpers.h"
#include "support/lifecycle_helpers.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "window/window_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Page-side helpers put before every script.
const std::string kHelpers = e2e::shared_helpers(30000) + R"JS(
const text = el => (el ? el.textContent.trim() : null);
const button = (name, root = document) => Array.from(root.querySelectorAll('button')).find(
    b => b.textContent.trim() === name || b.getAttribute('aria-label') === name);
const card = name => Array.from(document.querySelectorAll('[data-document-id]')).find(
    c => text(c.querySelector('[data-document-name]')) === name);
const form = () => document.querySelector('[data-document-details]')?.dataset.documentDetails;
const heading = () => text(document.querySelector('[data-document-details] h1'));
const graph = () => document.querySelector('[data-entity-graph]');
const graphNode = id => document.querySelector('[data-entity-graph] .react-flow__node[data-id="' + id + '"]');
const related = () => document.querySelector('[data-related-documents]');
const chat = () => document.querySelector('[data-chat-panel]');
const bubbles = role => Array.from(document.querySelectorAll('[data-chat-message' + (role ? '="' + role + '"' : '') + ']'));
const setInput = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const documentId = async name => {
  const docs = await window.__QUILLMERE__.invoke('get_documents', {});
  const list = Array.isArray(docs) ? docs : (docs.items || docs.documents || []);
  return list.find(d => d.filename === name).id;
};
)JS";

// A one-page PDF showing `lines` in Helvetica.
std::string text_pdf(const std::vector<std::string>& lines) {
  std::string content = "BT /F1 12 Tf 72 720 Td 16 TL\n";
  for (const auto& l : lines) {
    std::string escaped;
    for (char c : l) {
      if (c == '(' || c == ')' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    content += "(" + escaped + ") Tj T*\n";
  }
  content += "ET\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

struct ScriptedDocument {
  std::string file;
  std::string first_line;  // the text begins with it: the prompts are told apart by it
  std::vector<std::string> more_lines;
  std::string analysis;    // the analysis reply
  std::string entities;    // the entity-extraction reply
};

const std::string kMarkup = "<img src=x onerror=alert(1)>";

const std::vector<ScriptedDocument>& documents() {
  static const std::vector<ScriptedDocument> docs = {
      {"alpha.pdf",
       "Alpha supply agreement between Northwind Group and Contoso Ltd.",
       {"Ada Byron signs for Northwind Group on January 15, 2025.", "Payment terms are net thirty days.",
        "Payment of $1,000,000 is due by bank transfer."},
       R"({"summary":"A supply agreement )" + kMarkup +
           R"( between Northwind Group and Contoso Ltd.","keyPoints":["Net thirty days","Signed by Ada Byron"],)"
           R"("actionItems":["Pay $1,000,000 by transfer","File the signed copy"],"documentType":"Contract",)"
           R"("businessContext":"Contracts & Agreements","priority":"medium","sentiment":"neutral",)"
           R"("topics":["supply"],"entities":{"people":["Ada Byron"],"organizations":["Northwind Group","Contoso Ltd"],)"
           R"("dates":["January 15, 2025"],"amounts":["$1,000,000"]},"riskFactors":[],"opportunities":[]})",
       R"({"people":["Ada Byron"],"organizations":["Northwind Group","Contoso Ltd"],"dates":["January 15, 2025"],)"
       R"("amounts":["$1,000,000"]})"},
      {"beta.pdf",
       "Beta invoice from Northwind Group to Ada Byron.",
       {"Payment of the invoice is due within thirty days.", "Payment is made by bank transfer."},
       R"({"summary":"An invoice of Northwind Group.","keyPoints":["Due in thirty days"],"actionItems":[],)"
       R"("documentType":"Invoice","businessContext":"Financial Documents","priority":"low","sentiment":"neutral",)"
       R"("topics":["billing"],"entities":{"people":["Ada Byron"],"organizations":["Northwind Group"],"dates":[],)"
       R"("amounts":["$2,500"]},"riskFactors":[],"opportunities":[]})",
       R"({"people":["Ada Byron"],"organizations":["Northwind Group"],"dates":[],"amounts":["$2,500"]})"},
      {"gamma.pdf",
       "Gamma memo of Contoso Ltd about the garden project.",
       {"Grace Hopper leads the project.", "Payment terms follow the supply agreement."},
       R"({"summary":"A project memo of Contoso Ltd.","keyPoints":["Garden project"],"actionItems":[],)"
       R"("documentType":"Memo","businessContext":"Daily Operations","priority":"low","sentiment":"positive",)"
       R"("topics":["garden"],"entities":{"people":["Grace Hopper"],"organizations":["Contoso Ltd"],"dates":[],)"
       R"("amounts":[]},"riskFactors":[],"opportunities":[]})",
       R"({"people":["Grace Hopper"],"organizations":["Contoso Ltd"],"dates":[],"amounts":[]})"},
  };
  return docs;
}

// Chat questions and the model's answers to them.
const std::string kQuestion1 = "What are the payment terms?";
const std::string kAnswer1 = "Payment is due within thirty days.\nIt is made by bank transfer.";
const std::string kQuestion2 = "Who signs the agreement?";
const std::string kAnswer2 = "Ada Byron signs for Northwind Group.";
const std::string kQuestion3 = "Which documents mention payment?";
const std::string kAnswer3 = "All three documents mention payment.";

testmodels::ModelSpec scripted_recipe() {
  testmodels::ModelSpec recipe;
  recipe.vocab = testmodels::default_vocab_path();
  recipe.name = "tiny-details";
  recipe.scripted = true;
  recipe.default_reply = "Scripted default reply.";
  for (const auto& [q, a] : {std::pair{kQuestion1, kAnswer1}, {kQuestion2, kAnswer2}, {kQuestion3, kAnswer3}})
    recipe.replies.push_back({"User Question: " + q, a, {}, {}});
  for (const auto& d : documents()) {
    recipe.replies.push_back({"Document Content:\n---\n" + d.first_line, d.analysis, {}, {}});
    recipe.replies.push_back({"Text:\n---\n" + d.first_line, d.entities, {}, {}});
  }
  return recipe;
}

// The window and the ways a user works it: the real pointer and keyboard
// through WebDriver's actions, page scripts for what is read.
class DetailsWindow : public e2e::PageFixture {
 protected:
  std::string helpers() const override { return kHelpers; }

  test::DesktopStart start_options() const override {
    test::DesktopStart o = start_options_;
    o.env["GTK_THEME"] = "Adwaita";
    // The engines need a moment to load: a probe long enough for the embeddings service.
    o.args = {"--probe-attempts", "200", "--probe-interval-ms", "100"};
    return o;
  }

  ::testing::AssertionResult seed_document(const std::string& id, const std::string& file) {
    return seed("INSERT OR IGNORE INTO documents (id, filename, file_path, file_type, file_size, page_count, status, "
                "extracted_text, created_at, updated_at) VALUES ('" + id + "', '" + file + "', '/nowhere/" + file +
                "', 'application/pdf', 2048, 1, 'ready', 'A page of notes that names nobody at all, kept for later.', "
                "'2025-06-01T10:00:00+00:00', '2025-06-01T10:00:00+00:00');");
  }

  // A statement on a second connection to the database the program has open.
  ::testing::AssertionResult exec_live(const std::string& sql) {
    auto db = db::open_database(w.data_dir() / "data" / "database.db", DEFAULT_DATABASE_PASSPHRASE);
    if (!db) return ::testing::AssertionFailure() << db.error().display();
    auto conn = (*db)->lock();
    if (!conn) return ::testing::AssertionFailure() << "no connection to the live database";
    if (auto r = (*conn)->execute_batch(sql); !r) return ::testing::AssertionFailure() << sql << ": " << r.error().display();
    return ::testing::AssertionSuccess();
  }

  // Starts the program, waits for the list and the engine, installs the call spy.
  ::testing::AssertionResult start_with_engine() {
    if (auto started = start(); !started) return started;
    auto ready = run("await until('the list', () => document.querySelector('[data-document-id]'));"
                     "await polled('the engine to run', 'get_ai_status', s => s.data.status.running, 60000);");
    if (!ready) return ready;
    return spy_on_calls();
  }

  // Imports the three PDFs one after another and waits for each analysis.
  ::testing::AssertionResult import_all() {
    for (const auto& d : documents()) {
      json r = page("const path = " + json((w.root() / "sources" / d.file).string()).dump() + ";\n" +
                    "const name = " + json(d.file).dump() + ";\n" + R"JS(
        const r = await window.__QUILLMERE__.invoke('import_documents_batch', { request: { source_paths: [path] } });
        if (r.queued !== 1) return r;
        await until('the analysis of ' + name, () => card(name) && card(name).dataset.status === 'ready'
                                                       && !document.body.textContent.includes('Processing...'), 120000);
        return true;
      )JS");
      if (r != json(true)) return ::testing::AssertionFailure() << d.file << ": " << r.dump() << w.diagnostics();
    }
    return ::testing::AssertionSuccess();
  }

  json script(const std::string& body) { return w.script(helpers() + body); }

  // The centre of the element `find` (a script expression), scrolled into view.
  std::optional<std::pair<int, int>> centre_of(const std::string& find) {
    json at = script("const el = " + find + ";\nif (!el) return null;\n" + R"JS(
      // scrollIntoView also scrolls the boxes that only clip, the graph's own pane
      // among them, and the graph puts its pane back on the next scroll event,
      // which may come before the press: only boxes that scroll keep a new scroll.
      const clipping = [];
      for (let p = el.parentElement; p; p = p.parentElement) {
        const s = getComputedStyle(p);
        clipping.push([p, s.overflowX === 'hidden' && p.scrollLeft, s.overflowY === 'hidden' && p.scrollTop]);
      }
      el.scrollIntoView({ block: 'center', inline: 'center' });
      for (const [p, left, top] of clipping) {
        if (left !== false) p.scrollLeft = left;
        if (top !== false) p.scrollTop = top;
      }
      const r = el.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    )JS");
    if (!at.is_array()) return std::nullopt;
    return std::pair{at[0].get<int>(), at[1].get<int>()};
  }

  json pointer_actions(json steps) {
    return {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}};
  }

  ::testing::AssertionResult perform(const json& sources) {
    json r = w.webdriver("POST", "/actions", {{"actions", sources}});
    w.webdriver("DELETE", "/actions");
    if (r.is_null()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the driver refused the actions: " << r.dump();
  }

  // Presses the element with the real pointer, Ctrl held when asked.
  ::testing::AssertionResult press(const std::string& find, bool ctrl = false) {
    auto at = centre_of(find);
    if (!at) return ::testing::AssertionFailure() << "nothing to press: " << find;
    json pause = {{"type", "pause"}, {"duration", 0}};
    json pointer = pointer_actions(json::array(
        {pause, {{"type", "pointerMove"}, {"x", at->first}, {"y", at->second}, {"origin", "viewport"}},
         {{"type", "pointerDown"}, {"button", 0}}, {{"type", "pointerUp"}, {"button", 0}}, pause}));
    if (!ctrl) return perform(json::array({pointer}));
    const std::string control = "\xee\x80\x89";  // U+E009
    json keys = {{"type", "key"},
                 {"id", "keyboard"},
                 {"actions", json::array({{{"type", "keyDown"}, {"value", control}}, pause, pause, pause,
                                          {{"type", "keyUp"}, {"value", control}}})}};
    return perform(json::array({keys, pointer}));
  }

  // Drags the element by (dx, dy) with the real pointer.
  ::testing::AssertionResult drag(const std::string& find, int dx, int dy) {
    auto at = centre_of(find);
    if (!at) return ::testing::AssertionFailure() << "nothing to drag: " << find;
    auto move = [&](int x, int y, int ms) {
      return json{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}, {"duration", ms}};
    };
    // The graph starts a drag on the first move past its threshold and
    // follows the moves after it: several steps.
    json steps = json::array({move(at->first, at->second, 0), {{"type", "pointerDown"}, {"button", 0}}});
    for (int i = 1; i <= 8; ++i) steps.push_back(move(at->first + dx * i / 8, at->second + dy * i / 8, 20));
    steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    return perform(json::array({pointer_actions(steps)}));
  }

  ::testing::AssertionResult key(const std::string& value) {
    return perform(json::array({{{"type", "key"},
                                 {"id", "keyboard"},
                                 {"actions", json::array({{{"type", "keyDown"}, {"value", value}},
                                                          {{"type", "keyUp"}, {"value", value}}})}}}));
  }
  ::testing::AssertionResult enter() { return key("\xee\x80\x87"); }  // U+E007

  // Opens a document of the list by pressing its card; waits for its ready form.
  ::testing::AssertionResult open_from_list(const std::string& name) {
    auto back = run("if (form()) { button('Back').click(); await until('the list', () => document.querySelector('[data-document-id]')); }");
    if (!back) return back;
    if (auto pressed = press("card(" + json(name).dump() + ")"); !pressed) return pressed;
    return run("const name = " + json(name).dump() + ";\n" +
               "await until('the details of ' + name, () => form() === 'ready' && heading() === name);");
  }

  // Scrolls the details so that `find` is at the top (or, for the last
  // block, at the bottom), then photographs the screen in both palettes.
  ::testing::AssertionResult shots_at(const std::string& find, const std::string& name, const std::string& block = "start") {
    auto scrolled = run("const el = " + find + "; if (!el) throw new Error('nothing to scroll to for " + name + "');"
                        "el.scrollIntoView({ block: '" + block + "' });");
    if (!scrolled) return scrolled;
    return shots(name);
  }

  // The text on the CLIPBOARD selection of the window's display.
  std::string clipboard() {
    test::TempDir tmp;
    test::TestChild child({"xclip", "-o", "-selection", "clipboard"}, {{"DISPLAY", w.display()}}, tmp / "xclip.out");
    auto st = child.wait_exit(test::scaled(10s));
    if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0) return "<xclip failed>";
    return test::read_file(tmp / "xclip.out");
  }

  // The screens without a chat exchange: the no-selection form, the
  // processing form, a document without analysis (the graph's empty box) and
  // the ready details from top to the related documents.
  void screens() {
    // A document deleted under the list cannot be fetched: the panel opens
    // on no document.
    ASSERT_TRUE(exec_live("DELETE FROM documents WHERE id = 'gone';"));
    ASSERT_TRUE(press("card('gone.pdf')"));
    json empty = page(R"JS(
      await until('the empty form', () => form() === 'empty');
      const header = document.querySelector('[data-document-details]');
      return { title: heading(), line: text(header.querySelector('p')), back: !!button('Back') };
    )JS");
    EXPECT_EQ(empty, json::parse(R"({"title":"Document Details","line":"Select a document to view details","back":true})"))
        << empty.dump();
    ASSERT_TRUE(shots("details-empty"));

    ASSERT_TRUE(exec_live("UPDATE documents SET status = 'processing' WHERE id = 'scan';"));
    ASSERT_TRUE(run("button('Back').click(); await until('the list', () => card('scan.pdf'));"));
    ASSERT_TRUE(press("card('scan.pdf')"));
    json processing = page(R"JS(
      await until('the processing form', () => form() === 'processing');
      const box = document.querySelector('[data-document-details]');
      return { title: heading(), line: text(box.querySelector('p')), analyzing: box.textContent.includes('Analyzing scan.pdf') };
    )JS");
    EXPECT_EQ(processing, json::parse(R"({"title":"Processing document",
        "line":"Details will be available once processing completes.","analyzing":true})"))
        << processing.dump();
    ASSERT_TRUE(shots("details-processing"));
    ASSERT_TRUE(exec_live("UPDATE documents SET status = 'ready' WHERE id = 'scan';"));

    ASSERT_TRUE(open_from_list("notes.pdf"));
    json bare = page(R"JS(
      await until('the empty network', () => document.querySelector('[data-graph-box]')
                                         && document.body.textContent.includes('No entity connections found.'));
      await until('the related list', () => related() && !related().textContent.includes('Loading'));
      return { analysis: document.body.textContent.includes('No AI insights available yet'),
               graph: text(document.querySelector('[data-graph-box]')),
               related: related().textContent.includes('No related documents yet. Documents sharing entities will appear here.'),
               quality: !!document.querySelector('[data-block=quality]') };
    )JS");
    EXPECT_EQ(bare, json::parse(R"({"analysis":true,
        "graph":"No entity connections found.Entities will appear here once documents are processed.",
        "related":true,"quality":false})"))
        << bare.dump();
    ASSERT_TRUE(shots_at("document.querySelector('[data-block=network]')", "graph-empty"));

    ASSERT_TRUE(open_from_list("alpha.pdf"));
    ASSERT_TRUE(run("await until('the graph', () => graph() && graph().querySelectorAll('.react-flow__node').length === 8);"
                    "await until('the related list', () => related().querySelectorAll('[data-related-id]').length === 2);"));
    ASSERT_TRUE(shots("details-top"));
    ASSERT_TRUE(shots_at("document.querySelector('[data-block=entities]')", "details-entities"));
    ASSERT_TRUE(shots_at("document.querySelector('[data-block=network]')", "details-network"));
    ASSERT_TRUE(shots_at("related()", "details-related"));
  }

  // Asks in the chat panel; the question goes by Enter; "Thinking" shows
  // while the turn runs. {"thinking", "error"} once the panel has answered.
  json ask(const std::string& question) {
    json typed = page("const q = " + json(question).dump() + ";\n" + R"JS(
      const input = chat().querySelector('input');
      setInput(input, q);
      input.focus();
      window.__qmSeen = new Set();
      const observer = new MutationObserver(() => { if (chat().querySelector('[data-thinking]')) window.__qmSeen.add('thinking'); });
      observer.observe(chat(), { subtree: true, childList: true });
      window.__qmObserver = observer;
      return document.activeElement === input;
    )JS");
    if (typed != json(true)) return {{"thrown", "the question was not typed: " + typed.dump()}};
    if (auto sent = enter(); !sent) return {{"thrown", sent.message()}};
    return page(R"JS(
      await until('the answer', () => !chat().querySelector('[data-thinking]') && !button('Send', chat()).disabled
                                      && chat().querySelector('input').value === '', 60000);
      window.__qmObserver.disconnect();
      return { thinking: window.__qmSeen.has('thinking'), error: text(chat().querySelector('[data-chat-error]')) };
    )JS");
  }
  // The newest session of the document and its messages, from the program.
  json stored_messages(const std::string& doc_name) {
    return page("const name = " + json(doc_name).dump() + ";\n" + R"JS(
      const sessions = await window.__QUILLMERE__.invoke('get_chat_sessions', { documentId: await documentId(name) });
      if (sessions.length === 0) return { sessions: 0 };
      const page = await window.__QUILLMERE__.invoke('get_chat_messages', { sessionId: sessions[0].id, offset: 0, limit: 200 });
      return { sessions: sessions.length, id: sessions[0].id, messages: page.items };
    )JS");
  }
  // The conversation as shown.
  json shown() {
    return page(R"JS(
      return bubbles().map(b => ({ role: b.dataset.chatMessage, content: b.querySelector('[data-chat-content]').textContent,
                                   sources: b.querySelectorAll('[data-chat-source]').length }));
    )JS");
  }

  test::DesktopStart start_options_;
};

// A library of three analysed documents sharing entities (imported in the
// test), and three seeded ones: "notes.pdf" without an analysis, "scan.pdf"
// whose status the test changes under the list, "gone.pdf" that the test
// deletes under the list.
class Details : public DetailsWindow {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL(test::DesktopWindow::available(), test::DesktopWindow::missing_tools());
    QM_REQUIRE_TOOL(fs::exists(test::llama_server_binary()), test::llama_server_binary().string());
    fs::path model = w.root() / "sources" / "tiny-details.gguf";
    fs::create_directories(model.parent_path());
    auto written = testmodels::write_model(scripted_recipe(), model);
    ASSERT_TRUE(written) << written.error();
    test::place_model(w.home(), "tiny-details", model);
    ASSERT_TRUE(seed_acceptance());
    ASSERT_TRUE(seed("INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
                     "catalog_updated_at) VALUES ('tiny-details', 'tiny-details', 'huggingface', 'test/tiny-details', "
                     "'v1.0', 1, '[\"chat\"]', 1, '2026-01-01T00:00:00Z');"
                     "INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', 'tiny-details', "
                     "'2026-01-01T00:00:00Z');"
                     "UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';"));
    ASSERT_TRUE(seed_document("notes", "notes.pdf"));
    ASSERT_TRUE(seed_document("scan", "scan.pdf"));
    ASSERT_TRUE(seed_document("gone", "gone.pdf"));
    for (const auto& d : documents()) {
      std::vector<std::string> lines{d.first_line};
      lines.insert(lines.end(), d.more_lines.begin(), d.more_lines.end());
      std::ofstream(w.root() / "sources" / d.file, std::ios::binary) << text_pdf(lines);
    }
  }

};

}  // namespace

// Opening a document by its card shows its analysis; the network and the
// related list open the documents sharing its entities; a regeneration
// reloads, and with the engine stopped it shows the refusal and keeps the
// analysis. Then every screen in light and dark.
TEST_F(Details, AnalysisNetworkRelatedAndRegeneration) {
  ASSERT_TRUE(start_with_engine());
  ASSERT_TRUE(import_all());

  ASSERT_TRUE(open_from_list("alpha.pdf"));
  json top = page(R"JS(
    const block = name => document.querySelector('[data-block="' + name + '"]');
    const facts = Array.from(block('file').querySelectorAll('.grid > div')).map(f => [text(f.firstChild), text(f.lastChild)]);
    const groups = Array.from(document.querySelectorAll('[data-entity-group]')).map(
        g => [g.dataset.entityGroup, Array.from(g.querySelectorAll('span')).map(s => s.textContent.trim()).filter(Boolean)]);
    return {
      subtitle: text(document.querySelector('[data-document-details] h1 + p')),
      fileLine: text(block('file').querySelector('[data-file-line]')),
      facts: facts.filter(f => f[0] !== 'Uploaded'),
      quality: text(block('quality')),
      type: text(document.querySelector('[data-type-chip]')),
      context: block('analysis').textContent.includes('Contracts & Agreements'),
      summary: text(document.querySelector('[data-summary]')),
      injected: document.querySelectorAll('[data-document-details] img').length,
      keyPoints: Array.from(block('key-points').querySelectorAll('li')).map(text),
      actionItems: Array.from(block('action-items').querySelectorAll('li')).map(text),
      sideBySide: block('key-points').getBoundingClientRect().top === block('action-items').getBoundingClientRect().top,
      groups,
    };
  )JS");
  json expected_top = json::parse(R"({
    "subtitle": "Documents / alpha.pdf",
    "fileLine": "PDF•size•Completed",
    "facts": [["Pages", "1"], ["Processing Engine", "Local"], ["Document Type", "Contract"]],
    "quality": "QualityGood (85%)Readability 85%Coverage 77%Extraction 85%",
    "type": "Contract",
    "context": true,
    "summary": "A supply agreement <img src=x onerror=alert(1)> between Northwind Group and Contoso Ltd.",
    "injected": 0,
    "keyPoints": ["•Net thirty days", "•Signed by Ada Byron"],
    "actionItems": ["Pay $1,000,000 by transfer", "File the signed copy"],
    "sideBySide": true,
    "groups": [["Organizations", ["Northwind Group", "Contoso Ltd"]], ["People", ["Ada Byron"]],
               ["Dates", ["January 15, 2025"]], ["Amounts", ["$1,000,000"]]]
  })");
  // The size is the PDF's own.
  if (top.is_object() && top["fileLine"].is_string()) {
    const std::string size = std::to_string(fs::file_size(w.root() / "sources" / "alpha.pdf")) + " B";
    EXPECT_EQ(top["fileLine"], "PDF•" + size + "•Completed");
    top["fileLine"] = expected_top["fileLine"];
  }
  EXPECT_EQ(top, expected_top) << top.dump(2);

  // The network: alpha, its five entities, then beta and gamma, left to right.
  json net = page(R"JS(
    await until('the graph', () => graph() && graph().querySelectorAll('.react-flow__node').length === 8
                                   && graph().querySelectorAll('.react-flow__edge').length === 8
                                   && graph().querySelectorAll('.react-flow__minimap-node').length === 8);
    // Fitted with 20 percent padding: the nodes, as drawn, centred in the pane and
    // spanning 1/1.2 of it in the tighter direction.
    const fit = () => {
      const pane = graph().querySelector('.react-flow').getBoundingClientRect();
      const rects = Array.from(graph().querySelectorAll('.react-flow__node'), n => n.getBoundingClientRect());
      const left = Math.min(...rects.map(r => r.left)), right = Math.max(...rects.map(r => r.right));
      const top = Math.min(...rects.map(r => r.top)), bottom = Math.max(...rects.map(r => r.bottom));
      return { dx: (left + right) / 2 - (pane.left + pane.right) / 2, dy: (top + bottom) / 2 - (pane.top + pane.bottom) / 2,
               span: Math.max((right - left) / pane.width, (bottom - top) / pane.height) };
    };
    let lastFit = null;
    const fitted = await until('the view to fit the graph', () => {
      lastFit = fit();
      return Math.abs(lastFit.dx) < 1 && Math.abs(lastFit.dy) < 1 && Math.abs(lastFit.span - 1 / 1.2) < 0.005;
    }, 5000).then(() => true, () => false);
    const nodes = Array.from(graph().querySelectorAll('.react-flow__node')).map(n => ({
      id: n.dataset.id, kind: n.querySelector('[data-graph-node]').dataset.graphNode,
      label: text(n.querySelector('[title]')), current: n.querySelector('[data-current]') !== null,
      line: text(n.querySelector('[data-graph-node] > div.text-xs')),
      x: n.getBoundingClientRect().left }));
    const docs = nodes.filter(n => n.kind === 'document');
    const entities = nodes.filter(n => n.kind === 'entity');
    const current = docs.find(n => n.current);
    const others = docs.filter(n => !n.current);
    return {
      current: current && current.label, currentLine: current && current.line,
      others: others.map(n => n.label).sort(),
      entities: entities.map(n => n.label).sort(),
      counts: Object.fromEntries(entities.map(n => [n.label, n.line])),
      leftToRight: entities.every(e => e.x > current.x) && others.every(o => entities.every(e => o.x > e.x)),
      controls: Array.from(graph().querySelectorAll('.react-flow__controls button')).map(b => b.getAttribute('aria-label') || b.title),
      interactive: !!graph().querySelector('.react-flow__controls-interactive'),
      minimap: (() => { const s = graph().querySelector('.react-flow__minimap svg'); return s && [s.getAttribute('width'), s.getAttribute('height')]; })(),
      minimapNodes: graph().querySelectorAll('.react-flow__minimap-node').length,
      // The view's outline is drawn apart from the mask's stroke, on the mask's hole.
      minimapOutline: (() => {
        const svg = graph().querySelector('.react-flow__minimap svg');
        const mask = svg.querySelector('.react-flow__minimap-mask');
        const view = svg.querySelector('.entity-graph__minimap-viewport');
        if (!view) return null;
        const hole = mask.getAttribute('d').split('M')[2].match(/-?[0-9.]+/g).map(Number);
        return { mask: getComputedStyle(mask).stroke.slice(0, 19), view: getComputedStyle(view).stroke.slice(0, 19),
                 onHole: Math.abs(Number(view.getAttribute('x')) - hole[0]) < 0.5 && Math.abs(Number(view.getAttribute('y')) - hole[1]) < 0.5
                         && Math.abs(Number(view.getAttribute('width')) - hole[2]) < 0.5 };
      })(),
      attribution: !!graph().querySelector('.react-flow__attribution'),
      edges: graph().querySelectorAll('.react-flow__edge').length,
      fitted, lastFit,
    };
  )JS");
  EXPECT_EQ(net["current"], "alpha.pdf") << net.dump(2);
  EXPECT_EQ(net["currentLine"], "Current Document");
  EXPECT_EQ(net["others"], json::parse(R"(["beta.pdf","gamma.pdf"])"));
  EXPECT_EQ(net["entities"], json::parse(R"(["$1,000,000","Ada Byron","Contoso Ltd","January 15, 2025","Northwind Group"])"));
  // Entities in two documents carry the count line, the others none.
  EXPECT_EQ(nlohmann::json::parse(net["counts"].dump()), nlohmann::json::parse(R"({"$1,000,000":null,"Ada Byron":"2 documents","Contoso Ltd":"2 documents",
                                           "January 15, 2025":null,"Northwind Group":"2 documents"})"))
      << net.dump(2);
  EXPECT_EQ(net["leftToRight"], true);
  EXPECT_EQ(net["controls"].size(), 3u) << net["controls"];
  EXPECT_EQ(net["interactive"], false);
  EXPECT_EQ(net["minimap"], json::parse(R"(["120","80"])"));
  EXPECT_EQ(net["minimapNodes"], 8);
  EXPECT_EQ(net["minimapOutline"], json::parse(R"({"mask":"rgba(148, 163, 184,","view":"rgba(125, 211, 252,","onHole":true})"));
  EXPECT_EQ(net["attribution"], false);
  EXPECT_EQ(net["edges"], 8);
  EXPECT_EQ(net["fitted"], true) << net["lastFit"].dump();

  // A node can be dragged; zoom in changes the viewport.
  const std::string ada = "Array.from(graph().querySelectorAll('.react-flow__node')).find(n => n.textContent.includes('Ada Byron'))";
  json before = script("const n = " + ada + "; return n.style.transform;");
  ASSERT_TRUE(drag(ada, 60, 40));
  // The drag is over once the node has moved and lost its dragging mark. The
  // graph then swallows the click that ends a drag until a timer of its own
  // has run; a timer set now runs after it, so the press below is a click of its own.
  EXPECT_TRUE(run("const n = " + ada + "; await until('the node to move', () => n.style.transform !== " + before.dump() +
                  " && !n.classList.contains('dragging'), 5000);"
                  "await new Promise(ok => setTimeout(ok, 0));"))
      << "the node did not move";
  json zoom_before = script("return graph().querySelector('.react-flow__viewport').style.transform;");
  ASSERT_TRUE(press("graph().querySelector('.react-flow__controls-zoomin')"));
  // The zoom may be animated: the nodes are pressed below once it has come to rest.
  EXPECT_TRUE(run("const now = () => graph().querySelector('.react-flow__viewport').style.transform;"
                  "let last = null, still = 0;"
                  "await until('the zoom', () => { const t = now(); still = t === last ? still + 1 : 0; last = t;"
                  "                                 return t !== " + zoom_before.dump() + " && still >= 2; }, 5000);"));

  // Pressing the current node does nothing; pressing beta's node opens beta.
  // Once beta is open, the press before it has been handled: beta is then
  // the one document fetched since.
  const int fetches = script("return calls('get_document').length;").get<int>();
  ASSERT_TRUE(press("graph().querySelector('[data-current]')"));
  ASSERT_TRUE(press("Array.from(graph().querySelectorAll('[data-graph-node=document]')).find(n => n.textContent.includes('beta.pdf'))"));
  json opened = page("await until('beta', () => heading() === 'beta.pdf' && form() === 'ready'); "
                     "await until('its graph', () => graph() && graph().querySelector('[data-current]')?.textContent.includes('beta.pdf')); "
                     "const beta = await documentId('beta.pdf');"
                     "return { current: text(graph().querySelector('[data-current]')),"
                     "         fetched: calls('get_document').slice(" + std::to_string(fetches) + ").map(a => a.id === beta ? 'beta' : a.id) };");
  EXPECT_EQ(opened, json::parse(R"({"current":"beta.pdfCurrent Document","fetched":["beta"]})"))
      << "the press on the current node opened a document";

  // Related documents of alpha: counts, one entry open at a time, a name opens.
  ASSERT_TRUE(open_from_list("alpha.pdf"));
  json rel = page(R"JS(
    await until('the related list', () => related().querySelectorAll('[data-related-id]').length === 2);
    const entries = () => Array.from(related().querySelectorAll('[data-related-id]'));
    const state = () => entries().map(e => [text(e.querySelector('button[title]')), text(e.querySelector('span.rounded-full')),
                                            text(e.querySelector('button[aria-expanded]')),
                                            Array.from(e.querySelectorAll('.mt-2 span')).map(text)]);
    const steps = [state()];
    const toggle = async (i, from, to) => {
      button(from, entries()[i]).click();
      await until('entry ' + i + ' to read ' + to, () => text(entries()[i].querySelector('button[aria-expanded]')) === to);
      steps.push(state());
    };
    await toggle(0, 'Show', 'Hide');
    await toggle(1, 'Show', 'Hide');
    await toggle(1, 'Hide', 'Show');
    return { header: text(related().querySelector('.font-semibold')), sub: related().textContent.includes('Documents connected by shared entities'),
             count: text(related().querySelector('[data-related-count]')), steps };
  )JS");
  json closed_beta = json::parse(R"(["beta.pdf","2 shared entities","Show",[]])");
  json closed_gamma = json::parse(R"(["gamma.pdf","1 shared entity","Show",[]])");
  json open_beta = json::parse(R"(["beta.pdf","2 shared entities","Hide",["Ada Byron","Northwind Group"]])");
  json open_gamma = json::parse(R"(["gamma.pdf","1 shared entity","Hide",["Contoso Ltd"]])");
  if (rel.is_object() && rel["steps"].is_array() && rel["steps"].size() == 4) {
    // The order of shared names within an entry is the core's.
    json& names = rel["steps"][1][0][3];
    if (names.is_array()) std::sort(names.begin(), names.end());
  }
  EXPECT_EQ(rel, json({{"header", "Related Documents"},
                       {"sub", true},
                       {"count", "2"},
                       {"steps", json::array({json::array({closed_beta, closed_gamma}), json::array({open_beta, closed_gamma}),
                                              json::array({closed_beta, open_gamma}),
                                              json::array({closed_beta, closed_gamma})})}}))
      << rel.dump(2);
  ASSERT_TRUE(press("related().querySelector('[data-related-id] button[title=\"gamma.pdf\"]')"));
  EXPECT_TRUE(run("await until('gamma', () => heading() === 'gamma.pdf' && form() === 'ready');"));

  // Regeneration: "Regenerating..." while it runs, then the document is fetched again.
  ASSERT_TRUE(open_from_list("alpha.pdf"));
  json regen = page(R"JS(
    const seen = new Set();
    const observer = new MutationObserver(() => document.querySelectorAll('[data-block=analysis] button').forEach(b => seen.add(b.textContent.trim())));
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    const fetches = calls('get_document').length;
    button('Regenerate Insights').click();
    await until('the end of the run', () => seen.has('Regenerating...') && button('Regenerate Insights') && !button('Regenerate Insights').disabled, 120000);
    await until('the reload', () => calls('get_document').length > fetches);
    observer.disconnect();
    return { regenerating: seen.has('Regenerating...'), generated: calls('generate_document_insights').slice(-1)[0],
             summary: text(document.querySelector('[data-summary]')), error: !!document.querySelector('[data-regenerate-error]') };
  )JS");
  ASSERT_TRUE(regen.is_object()) << regen.dump() << w.diagnostics();
  EXPECT_EQ(regen["regenerating"], true);
  EXPECT_EQ(regen["summary"], "A supply agreement " + kMarkup + " between Northwind Group and Contoso Ltd.");
  EXPECT_EQ(regen["error"], false);

  // With the engine stopped: the refusal above the button, the analysis kept.
  ASSERT_EQ(w.invoke("stop_ai_engine")["ok"], true);
  json refused = page(R"JS(
    button('Regenerate Insights').click();
    await until('the refusal', () => document.querySelector('[data-regenerate-error]'));
    const error = document.querySelector('[data-regenerate-error]');
    return { text: text(error), above: !!(error.compareDocumentPosition(button('Regenerate Insights')) & Node.DOCUMENT_POSITION_FOLLOWING),
             summary: text(document.querySelector('[data-summary]')) };
  )JS");
  EXPECT_EQ(refused, json({{"text", "AI engine is not running. Please wait for it to start."},
                           {"above", true},
                           {"summary", "A supply agreement " + kMarkup + " between Northwind Group and Contoso Ltd."}}))
      << refused.dump();
  ASSERT_TRUE(shots("details-regenerate-refused"));
  EXPECT_EQ(w.csp_violations(), json::array());

  // Every screen, on a fresh page: the panel opens on no document only
  // before any document was shown.
  w.stop();
  ASSERT_TRUE(seed_document("gone", "gone.pdf"));
  ASSERT_TRUE(start_with_engine());
  ASSERT_NO_FATAL_FAILURE(screens());
  EXPECT_EQ(w.csp_violations(), json::array());
}

// The chat panel on the real turn: a session created by the first question
// and continued by the second, the streamed answer shown once with at most
// three sources, "Copy" onto the X clipboard, "Clear chat" deleting the
// session; with three documents selected the question goes to all three.
TEST_F(Details, ChatSessionsCopyClearAndSelection) {
  ASSERT_TRUE(start_with_engine());
  ASSERT_TRUE(import_all());
  ASSERT_TRUE(open_from_list("alpha.pdf"));

  json first = ask(kQuestion1);
  ASSERT_TRUE(answered(first));
  EXPECT_EQ(first, json::parse(R"({"thinking":true,"error":null})")) << first.dump() << w.diagnostics();
  json stored = stored_messages("alpha.pdf");
  ASSERT_EQ(stored["sessions"], 1) << stored.dump();
  ASSERT_EQ(stored["messages"].size(), 2u) << stored.dump();
  EXPECT_EQ(stored["messages"][1]["content"], kAnswer1);
  const size_t sources = stored["messages"][1]["sources"].size();
  EXPECT_GT(sources, 3u) << "the turn should cite more sources than the panel shows: " << stored.dump();
  json after_first = shown();
  EXPECT_EQ(after_first, json::array({{{"role", "user"}, {"content", kQuestion1}, {"sources", 0}},
                                      {{"role", "assistant"}, {"content", kAnswer1}, {"sources", std::min<size_t>(sources, 3)}}}))
      << after_first.dump(2);
  json sent = script("return calls('chat_document');");
  ASSERT_EQ(sent.size(), 1u) << sent.dump();
  EXPECT_EQ(sent[0]["sessionId"], "");
  EXPECT_EQ(sent[0]["documentIds"], json::array());

  json second = ask(kQuestion2);
  ASSERT_TRUE(answered(second));
  EXPECT_EQ(second["error"], nullptr) << second.dump();
  stored = stored_messages("alpha.pdf");
  EXPECT_EQ(stored["sessions"], 1);
  EXPECT_EQ(stored["messages"].size(), 4u);
  sent = script("return calls('chat_document');");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["sessionId"], stored["id"]);
  json after_second = shown();
  ASSERT_EQ(after_second.size(), 4u) << after_second.dump(2);
  EXPECT_EQ(after_second[3]["content"], kAnswer2);
  EXPECT_TRUE(run("const c = () => chat().querySelector('[data-chat-conversation]');"
                  "await until('the conversation scrolled to its end', () => c().scrollTop + c().clientHeight + 2 >= c().scrollHeight);"));
  ASSERT_TRUE(shots_at("chat()", "chat-exchange", "end"));

  // "Copy" on the first answer: the text on the clipboard, "Copied" comes and goes.
  ASSERT_TRUE(press("button('Copy', bubbles('assistant')[0])"));
  json copied = page(R"JS(
    const start = Date.now();
    await until('Copied', () => bubbles('assistant')[0].querySelector('[data-copied]'), 3000);
    const status = text(bubbles('assistant')[0].querySelector('[role=status]'));
    await until('Copied to go', () => !bubbles('assistant')[0].querySelector('[data-copied]'), 5000);
    return { status, shownFor: Date.now() - start >= 1000 };
  )JS");
  EXPECT_EQ(copied, json::parse(R"({"status":"Copied","shownFor":true})")) << copied.dump();
  EXPECT_EQ(clipboard(), kAnswer1);

  // "Clear chat" deletes the session.
  json cleared = page(R"JS(
    button('Clear chat').click();
    await until('the empty conversation', () => chat().textContent.includes('Ask a question about alpha.pdf.'));
    return calls('delete_chat_session').length;
  )JS");
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(stored_messages("alpha.pdf")["sessions"], 0);

  // Three selected in the list (Ctrl-press), the focused one opened with Enter.
  ASSERT_TRUE(run("button('Back').click(); await until('the list', () => card('gamma.pdf'));"));
  ASSERT_TRUE(press("card('beta.pdf')", true));
  ASSERT_TRUE(press("card('gamma.pdf')", true));
  json selected = page("const names = () => Array.from(document.querySelectorAll('[data-document-id][aria-selected=true]'))"
                       "    .map(c => text(c.querySelector('[data-document-name]'))).sort();"
                       "await until('three selected', () => names().length === 3); return names();");
  ASSERT_EQ(selected, json::parse(R"(["alpha.pdf","beta.pdf","gamma.pdf"])"));
  ASSERT_TRUE(enter());
  json toggle = page(R"JS(
    await until('gamma', () => heading() === 'gamma.pdf' && form() === 'ready' && chat());
    await until('the toggle', () => button('Using 3 docs', chat()));
    return { pressed: button('Using 3 docs', chat()).getAttribute('aria-pressed'), context: text(chat().querySelector('[data-chat-context]')) };
  )JS");
  EXPECT_EQ(toggle["pressed"], "true") << toggle.dump();
  EXPECT_TRUE(toggle["context"].is_string() && toggle["context"].get<std::string>().starts_with("Context: gamma.pdf, "))
      << toggle.dump();
  json multi = ask(kQuestion3);
  ASSERT_TRUE(answered(multi));
  EXPECT_EQ(multi["error"], nullptr) << multi.dump();
  sent = script("return calls('chat_document').slice(-1)[0];");
  ASSERT_TRUE(sent.is_object()) << sent.dump();
  ASSERT_EQ(sent["documentIds"].size(), 3u) << sent.dump();
  json gamma_id = page("return await documentId('gamma.pdf');");
  EXPECT_EQ(sent["documentIds"][0], gamma_id);
  EXPECT_EQ(sent["message"], kQuestion3);
  EXPECT_EQ(shown().back()["content"], kAnswer3);

  ASSERT_TRUE(run("button('Using 3 docs', chat()).click(); await until('the toggle off', () => button('Use selection', chat()));"));
  ASSERT_TRUE(answered(ask("And the total amount?")));
  sent = script("return calls('chat_document').slice(-1)[0];");
  EXPECT_EQ(sent["documentIds"], json::array()) << sent.dump();
  EXPECT_EQ(w.csp_violations(), json::array());
}

namespace {

// Two seeded documents sharing an entity, and an engine that holds every chat
// answer back for a while: the stand-in, as "llama-server" beside a link to
// the program (the program runs the engine it finds beside itself).
class LeavingMidAnswer : public DetailsWindow {
 protected:
  static constexpr const char* kHeldAnswer = "The held-back answer about first.pdf.";

  void SetUp() override {
    QM_REQUIRE_TOOL(test::DesktopWindow::available(), test::DesktopWindow::missing_tools());
    fs::path bin = w.root() / "bin";
    fs::create_directories(bin);
    std::error_code ec;
    fs::create_hard_link(QM_DESKTOP_EXE, bin / "quillmere-desktop", ec);
    if (ec) fs::copy_file(QM_DESKTOP_EXE, bin / "quillmere-desktop");
    fs::create_symlink(test::engine_stand_in(), bin / "llama-server");
    start_options_.executable = bin / "quillmere-desktop";
    fs::path script = w.root() / "stand-in.json";
    test::write_file(script, json({{"chat_reply", kHeldAnswer}, {"chat_delay_ms", 4000}}).dump());
    test::place_model(w.home(), "stand-in", script);
    const std::string stamp = "'2026-01-01T00:00:00+00:00'";
    std::string sql =
        "INSERT INTO tos_acceptance (id, tos_version, accepted_at, app_version, device_id, os_version, checksum) "
        "VALUES (1, '1.0.0-beta', " + stamp + ", '0.1.0', 'test-device', 'Linux', 'x');"
        "INSERT INTO models (id, name, provider, repo_id, version, size_bytes, capabilities, is_downloaded, "
        "catalog_updated_at) VALUES ('stand-in', 'stand-in', 'huggingface', 'test/stand-in', 'v1.0', 1, '[\"chat\"]', 1, "
        "'2026-01-01T00:00:00Z');"
        "INSERT INTO model_assignments (task, model_id, updated_at) VALUES ('processing', 'stand-in', "
        "'2026-01-01T00:00:00Z');"
        "UPDATE settings SET value = 'false' WHERE key = 'ai_idle_enabled';"
        "INSERT INTO entities (id, name, type, created_at, updated_at) VALUES ('acme', 'Acme Corp', 'organization', " +
        stamp + ", " + stamp + ");";
    for (const char* id : {"first", "second"}) {
      sql += std::string("INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, "
                         "extracted_text, created_at, updated_at) VALUES ('") + id + "', '" + id + ".pdf', '/nowhere/" +
             id + ".pdf', 'pdf', 2048, 1, 'ready', 'Acme Corp pays the invoice of " + id +
             " within thirty days by bank transfer.', " + stamp + ", " + stamp + ");"
             "INSERT INTO document_entities (document_id, entity_id, created_at) VALUES ('" + id + "', 'acme', " +
             stamp + ");";
    }
    ASSERT_TRUE(seed(sql));
  }
};

}  // namespace

// A question asked on one document, whose answer is held back, then another
// document pressed in the related list: that document opens only once the
// turn has let the database go, so the answer shows in the first document's
// panel, never in the second's; the second document's question starts its own
// session; the first shows the answer when opened again.
TEST_F(LeavingMidAnswer, TheAnswerStaysWithItsDocument) {
  ASSERT_TRUE(start_with_engine());
  ASSERT_TRUE(open_from_list("first.pdf"));
  // The turn's events reach this listener as they reach the page's own: the
  // answer's text, then its end.
  json asked = page(R"JS(
    await until('the related list', () => related().querySelector('[data-related-id="second"]'));
    window.__qmChunks = [];
    window.__qmDelivered = false;
    await window.__QUILLMERE__.listen('chat:response_chunk', e => window.__qmChunks.push(e.payload.chunk));
    await window.__QUILLMERE__.listen('chat:response_completed', () => { window.__qmDelivered = true; });
    window.__qmAnswerSeenUnder = [];
    window.__qmAnswerObserver = new MutationObserver(() => {
      if (bubbles('assistant').some(b => b.textContent.includes('The held-back answer'))) window.__qmAnswerSeenUnder.push(heading());
    });
    window.__qmAnswerObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
    const input = chat().querySelector('input');
    setInput(input, 'When is the invoice paid?');
    input.focus();
    return document.activeElement === input;
  )JS");
  ASSERT_EQ(asked, true) << asked.dump();
  ASSERT_TRUE(enter());
  ASSERT_TRUE(run("await until('Thinking', () => chat().querySelector('[data-thinking]'), 5000);"));
  ASSERT_TRUE(press("related().querySelector('[data-related-id=\"second\"] button[title]')"));

  // The page is watched until it has taken the turn's reply: the turn
  // answers right after its last event, so a call sent once that event is in
  // is answered after the reply, and the page has drawn what the reply made of
  // it once its transitions are over.
  json moved = page(R"JS(
    await until('second.pdf', () => heading() === 'second.pdf' && form() === 'ready' && chat(), 30000);
    await until('the end of the turn', () => window.__qmDelivered, 30000);
    await window.__QUILLMERE__.invoke('get_app_info', {});
    await settled();
    window.__qmAnswerObserver.disconnect();
    return { delivered: window.__qmChunks.join(''), seenUnder: Array.from(new Set(window.__qmAnswerSeenUnder)),
             bubbles: bubbles().length, empty: chat().textContent.includes('Ask a question about second.pdf.') };
  )JS");
  // The reply and the second document come in one delivery, after the turn:
  // the answer may not show at all before the switch, but never under the
  // second document.
  ASSERT_TRUE(answered(moved));
  ASSERT_TRUE(moved["seenUnder"].is_array()) << moved.dump();
  EXPECT_EQ(moved["delivered"], kHeldAnswer) << "the page was not watched while it took the answer";
  for (const auto& under : moved["seenUnder"]) EXPECT_EQ(under, json("first.pdf")) << moved.dump();
  EXPECT_EQ(moved["bubbles"], 0) << moved.dump();
  EXPECT_EQ(moved["empty"], true);

  json first_session = stored_messages("first.pdf");
  ASSERT_EQ(first_session["sessions"], 1) << first_session.dump();
  EXPECT_EQ(first_session["messages"].size(), 2u);

  json second = ask("And the transfer?");
  ASSERT_TRUE(answered(second));
  EXPECT_EQ(second["error"], nullptr) << second.dump();
  json sent = script("return calls('chat_document').slice(-1)[0];");
  EXPECT_EQ(sent["documentId"], "second") << sent.dump();
  EXPECT_EQ(sent["sessionId"], "") << "the second document's first question starts its own session";
  json second_session = stored_messages("second.pdf");
  EXPECT_EQ(second_session["sessions"], 1);
  EXPECT_NE(second_session["id"], first_session["id"]);
  EXPECT_EQ(stored_messages("first.pdf")["messages"].size(), 2u) << "nothing went into the first document's session";

  ASSERT_TRUE(press("related().querySelector('[data-related-id=\"first\"] button[title]')"));
  json back = page(R"JS(
    await until('first.pdf', () => heading() === 'first.pdf' && form() === 'ready' && chat());
    await until('its history', () => bubbles().length === 2);
    return bubbles().map(b => text(b.querySelector('[data-chat-content]')));
  )JS");
  EXPECT_EQ(back, json::array({"When is the invoice paid?", kHeldAnswer})) << back.dump();
  EXPECT_EQ(w.csp_violations(), json::array());
}

namespace {

// A word of 10,000 letters, as a model may write one (a hash, a run-on
// token, a pasted line without spaces).
std::string long_word(size_t n = 10000) {
  const std::string unit = "Supercalifragilistic";
  std::string w;
  while (w.size() < n) w += unit;
  w.resize(n);
  return w;
}

// A ready document whose analysis, name and conversation hold words wider
// than any window, sharing entities with three others (a network of three
// columns); and a ready document without an analysis. Nothing here needs an
// engine: the rows are written while the program is stopped.
constexpr const char* kStamp = "'2026-01-01T00:00:00+00:00'";

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A ready document without an analysis, imported on day `day` of January
// (a later day lists first).
std::string ready_document(const std::string& id, const std::string& name, int day) {
  const std::string at = "'2026-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10:00:00+00:00'";
  return "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, extracted_text, "
         "created_at, updated_at) VALUES (" + sql_text(id) + ", " + sql_text(name) + ", '/nowhere/" + id +
         ".pdf', 'application/pdf', 2048, 1, 'ready', 'Northwind Group pays Contoso Ltd.', " + at + ", " + at + ");";
}

// Organizations, each linked to the documents listed with it; their ids
// begin with `prefix`.
using LinkedEntities = std::vector<std::pair<std::string, std::vector<std::string>>>;
std::string linked_entities(const LinkedEntities& entities, const std::string& prefix) {
  std::string sql;
  int n = 0;
  for (const auto& [name, docs] : entities) {
    const std::string id = prefix + std::to_string(++n);
    sql += "INSERT INTO entities (id, name, type, document_count, created_at, updated_at) VALUES ('" + id + "', " +
           sql_text(name) + ", 'organization', " + std::to_string(docs.size()) + ", " + kStamp + ", " + kStamp + ");";
    for (const auto& d : docs)
      sql += "INSERT INTO document_entities (document_id, entity_id, confidence, created_at) VALUES ('" + d + "', '" +
             id + "', 0.8, " + kStamp + ");";
  }
  return sql;
}

// Where the network's nodes lie against its pane and its panels, as
// placed(): the pane's width, and the nodes partly outside the pane, under
// the minimap and under the zoom controls.
const std::string kPlacement = R"JS(
  const placed = () => {
    const pane = graph().querySelector('.react-flow').getBoundingClientRect();
    const map = graph().querySelector('.react-flow__minimap').getBoundingClientRect();
    const controls = graph().querySelector('.react-flow__controls').getBoundingClientRect();
    const nodes = Array.from(graph().querySelectorAll('.react-flow__node'), n => n.getBoundingClientRect());
    const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    return {
      width: Math.round(pane.width),
      outside: nodes.filter(r => r.left < pane.left || r.right > pane.right || r.top < pane.top || r.bottom > pane.bottom).length,
      underMap: nodes.filter(r => meets(r, map)).length,
      underControls: nodes.filter(r => meets(r, controls)).length };
  };
)JS";

class LongWords : public DetailsWindow {
 protected:
  const std::string kLongName = "Contract-" + long_word(240) + ".pdf";

  void SetUp() override {
    QM_REQUIRE_TOOL(test::DesktopWindow::available(), test::DesktopWindow::missing_tools());
    ASSERT_TRUE(seed_acceptance());
    const std::string word = long_word();
    json analysis = {{"summary", "The supply terms: " + word + " end here."},
                     {"keyPoints", {"Net thirty days", "Reference " + long_word(3000)}},
                     {"actionItems", {"File " + long_word(2000)}},
                     {"documentType", "Contract"},
                     {"businessContext", "Contracts & Agreements"},
                     {"priority", "medium"},
                     {"sentiment", "neutral"},
                     {"confidence", 0.85},
                     {"topics", {"supply"}},
                     {"entities", {{"people", {"Ada Byron"}}, {"organizations", {"Northwind Group", long_word(500)}},
                                   {"dates", json::array()}, {"amounts", json::array()}}},
                     {"riskFactors", json::array()},
                     {"opportunities", json::array()}};
    auto insights = read_document_insights(analysis.dump());
    ASSERT_TRUE(insights) << insights.error();
    std::string sql = ready_document("long", kLongName, 9) + ready_document("first", "first.pdf", 8) +
                      ready_document("second", "second.pdf", 7) + ready_document("third", "third.pdf", 6) +
                      ready_document("bare", "bare.pdf", 5) +
                      "INSERT INTO insights (id, document_id, summary, document_type, topics, entities, sentiment, "
                      "confidence, status, model_version, generation_time_ms, created_at, updated_at) VALUES ('i-long', "
                      "'long', " + sql_text(insights->summary) + ", 'Contract', '[\"supply\"]', " +
                      sql_text(to_json_text(*insights)) + ", 'neutral', 0.85, 'ready', 'qwen2.5-vl-7b-instruct-q4_k_m', "
                      "1200, " + kStamp + ", " + kStamp + ");";
    sql += linked_entities({{"Northwind Group", {"long", "first", "second"}},
                            {"Contoso Ltd", {"long", "second", "third"}},
                            {"Ada Byron", {"long", "first", "third"}},
                            {"Grace Hopper", {"long", "third"}}},
                           "e");
    json sources = json::array({{{"document_id", "long"}, {"excerpt", "Quoted: " + word}}});
    sql += std::string("INSERT INTO chat_sessions (id, document_id, title, created_at, updated_at) VALUES ('s-long', "
                       "'long', 'Terms', ") + kStamp + ", " + kStamp + ");"
           "INSERT INTO chat_messages (id, session_id, role, content, sources, created_at) VALUES ('m1', 's-long', "
           "'user', " + sql_text("What does " + word + " mean?") + ", NULL, '2026-01-01T00:00:01+00:00');"
           "INSERT INTO chat_messages (id, session_id, role, content, sources, created_at) VALUES ('m2', 's-long', "
           "'assistant', " + sql_text("It reads " + word + ".") + ", " + sql_text(sources.dump()) +
           ", '2026-01-01T00:00:02+00:00');";
    ASSERT_TRUE(seed(sql));
  }

  // Where the details stick out of the window, the chat included: every box
  // that could scroll sideways, the cards and bubbles outside their column,
  // the file card's title (cut with an ellipsis, inside its card).
  json overflow() {
    return page(R"JS(
      const details = document.querySelector('[data-document-details]');
      const view = details.querySelector('[data-radix-scroll-area-viewport]');
      const conversation = chat().querySelector('[data-chat-conversation]');
      const box = el => el.getBoundingClientRect();
      const outside = (el, within) => { const r = box(el), w = box(within); return r.left < w.left - 0.5 || r.right > w.right + 0.5; };
      // A box that scrolls sideways, or hides what sticks out of it (a press or
      // a focus can still scroll those), other than a line cut on purpose.
      const wide = Array.from(details.querySelectorAll('*')).concat([document.documentElement, document.body]).filter(el => {
        if (el.closest('[data-entity-graph]')) return false;
        const s = getComputedStyle(el);
        if (s.textOverflow === 'ellipsis' || s.overflowX === 'visible') return false;
        return el.scrollWidth > el.clientWidth + 1;
      }).map(el => el.tagName + (el.dataset.block ? '[' + el.dataset.block + ']' : '') + ' ' + el.scrollWidth + '>' + el.clientWidth);
      const title = details.querySelector('[data-block=file] .truncate');
      return {
        page: document.documentElement.scrollWidth === document.documentElement.clientWidth,
        view: view.scrollWidth === view.clientWidth,
        conversation: conversation.scrollWidth === conversation.clientWidth,
        wide,
        cardsOutside: Array.from(view.querySelectorAll('[data-block], [data-chat-panel], [data-related-documents]'))
            .filter(c => outside(c, view)).map(c => c.dataset.block || 'chat'),
        bubblesOutside: bubbles().filter(b => outside(b, conversation)).length,
        title: { ellipsis: getComputedStyle(title).textOverflow, cut: title.scrollWidth > title.clientWidth,
                 inside: !outside(title, details.querySelector('[data-block=file]')) },
      };
    )JS");
  }
};


// Networks whose plain fit reaches the bottom right corner of the pane in a
// window of 1024 x 700: a document with three organizations of its own (two
// columns, the last organization at the bottom right), and one with five,
// each shared with a document of its own (three columns, the last document
// at the bottom right).
class SmallWindowNetworks : public DetailsWindow {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL(test::DesktopWindow::available(), test::DesktopWindow::missing_tools());
    ASSERT_TRUE(seed_acceptance());
    ASSERT_TRUE(seed(ready_document("contract", "Northwind contract.pdf", 9) +
                     linked_entities({{"Contoso Ltd", {"contract"}}, {"Ada Byron", {"contract"}},
                                      {"Northwind Traders", {"contract"}}},
                                     "c") +
                     ready_document("survey", "Harbour survey.pdf", 8) + ready_document("quay", "Quay plan.pdf", 7) +
                     ready_document("tide", "Tide tables.pdf", 6) + ready_document("dock", "Dock rota.pdf", 5) +
                     ready_document("pier", "Pier notes.pdf", 4) + ready_document("lock", "Lock log.pdf", 3) +
                     linked_entities({{"Harbour Authority", {"survey", "quay"}}, {"Pilot Station", {"survey", "tide"}},
                                      {"Lock Keepers", {"survey", "dock"}}, {"Quay Builders", {"survey", "pier"}},
                                      {"Canal Trust", {"survey", "lock"}}},
                                     "s")));
  }
};

}  // namespace

// Words wider than the window, in the summary, a key point, an entity, the
// document's name and the chat: they wrap inside their cards (the name is cut
// with an ellipsis), and the page never scrolls sideways, also once the chat's
// field has the focus. The network, opened at one size and shown at another,
// is fitted again. A document without an analysis shows no empty entity card.
TEST_F(LongWords, TheDetailsNeverScrollSidewaysAndTheNetworkRefits) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(run("await until('the list', () => card(" + json(kLongName).dump() + "));"));
  ASSERT_EQ(w.set_window_rect({{"width", 1280}, {"height", 800}})["width"], 1280) << w.diagnostics();
  ASSERT_TRUE(open_from_list(kLongName));
  ASSERT_TRUE(run("await until('the graph', () => graph() && graph().querySelectorAll('.react-flow__node').length === 8);"
                  "await until('the conversation', () => bubbles().length === 2); await settled();"));

  const json fits = json::parse(R"({"page":true,"view":true,"conversation":true,"wide":[],"cardsOutside":[],
      "bubblesOutside":0,"title":{"ellipsis":"ellipsis","cut":true,"inside":true}})");
  json before = overflow();
  EXPECT_EQ(before, fits) << before.dump(2);
  ASSERT_TRUE(shots("details-long-word"));

  // The field focused as a press would: nothing scrolls sideways to show it.
  json focused = page(R"JS(
    const input = chat().querySelector('input');
    input.focus();
    await frames(2);
    const scrolled = [];
    for (let p = input.parentElement; p; p = p.parentElement) if (p.scrollLeft !== 0) scrolled.push(p.tagName + ' ' + p.scrollLeft);
    return { focused: document.activeElement === input, scrolled };
  )JS");
  EXPECT_EQ(focused, json::parse(R"({"focused":true,"scrolled":[]})")) << focused.dump();
  json after = overflow();
  EXPECT_EQ(after, fits) << after.dump(2);
  ASSERT_TRUE(shots_at("chat()", "details-long-word-chat", "end"));

  // The network, shown at 1280 x 800, then at 1024 x 700: every node inside
  // the view again, none under the minimap.
  ASSERT_TRUE(run("graph().scrollIntoView({ block: 'start' }); await settled();"));
  json wide = page(kPlacement + "return placed();");
  EXPECT_EQ(wide["outside"], 0) << wide.dump();
  ASSERT_EQ(w.set_window_rect({{"width", 1024}, {"height", 700}})["width"], 1024) << w.diagnostics();
  json narrow = page(kPlacement + "const before = " + wide["width"].dump() + R"JS(;
    let last = null;
    const fitted = await until('the network fitted to its new size', () => {
      last = placed();
      return last.width < before && last.outside === 0 && last.underMap === 0 && last.underControls === 0;
    }, 5000).then(() => true, () => false);
    return { fitted, last };
  )JS");
  EXPECT_EQ(narrow["fitted"], true) << narrow.dump() << " (at 1280 x 800: " << wide.dump() << ")";
  ASSERT_TRUE(run("graph().scrollIntoView({ block: 'center' }); await settled();"));
  ASSERT_TRUE(shots("network-refitted-1024x700"));

  ASSERT_TRUE(open_from_list("bare.pdf"));
  json bare = page(R"JS(
    await until('the analysis card', () => document.querySelector('[data-block=analysis]'));
    return { none: document.querySelector('[data-block=analysis]').textContent.includes('No AI insights available yet'),
             entities: !!document.querySelector('[data-block=entities]') };
  )JS");
  EXPECT_EQ(bare, json::parse(R"({"none":true,"entities":false})")) << bare.dump();
  ASSERT_TRUE(shots_at("document.querySelector('[data-block=key-points]')", "details-no-analysis"));
  EXPECT_EQ(w.csp_violations(), json::array());
}

// In a window of 1024 x 700 the network's fit leaves every node inside the
// pane and clear of the minimap and of the zoom controls: at load, and by the
// controls' fit button after a zoom.
TEST_F(SmallWindowNetworks, TheFitLeavesTheMinimapAndTheControlsClear) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(run("await until('the list', () => card('Northwind contract.pdf'));"));
  ASSERT_EQ(w.set_window_rect({{"width", 1024}, {"height", 700}})["width"], 1024) << w.diagnostics();
  // The grid laid out again for the new width before a press aims at a card.
  ASSERT_TRUE(run("await until('the page at 1024 px', () => window.innerWidth === 1024); await settled();"));
  // The view at rest: the same transform over ten frames, away from the start.
  const std::string at_rest = kPlacement + R"JS(
    const transform = () => graph().querySelector('.react-flow__viewport').style.transform;
    let last = null, same = 0;
    await until('the view at rest', async () => {
      await frames(1);
      const now = transform();
      same = now === last ? same + 1 : 0;
      last = now;
      return same >= 10 && !/scale\(0\.8\)$/.test(now);
    }, 10000);
    return placed();
  )JS";
  const json clear = json::parse(R"({"outside":0,"underMap":0,"underControls":0})");
  auto clear_of = [](json placed) {
    placed.erase("width");
    return placed;
  };
  const std::vector<std::tuple<std::string, int, std::string>> networks = {
      {"Northwind contract.pdf", 4, "network-two-columns-1024x700"},
      {"Harbour survey.pdf", 11, "network-three-columns-1024x700"},
  };
  for (const auto& [name, nodes, shot] : networks) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(open_from_list(name));
    ASSERT_TRUE(run("await until('the graph', () => graph() && graph().querySelectorAll('.react-flow__node').length === " +
                    std::to_string(nodes) + "); graph().scrollIntoView({ block: 'end' });"));
    json loaded = page(at_rest);
    EXPECT_EQ(clear_of(loaded), clear) << loaded.dump();
    ASSERT_TRUE(shots(shot));

    ASSERT_TRUE(press("button('Zoom In', graph())"));
    ASSERT_TRUE(press("button('Zoom In', graph())"));
    ASSERT_TRUE(page(at_rest).is_object());
    ASSERT_TRUE(press("button('Fit View', graph())"));
    json refitted = page(at_rest);
    EXPECT_EQ(refitted, loaded) << "the fit button's fit is the load's";
  }
  EXPECT_EQ(w.csp_violations(), json::array());
}
