// A library of thousands of documents in the real window: the header counts
// the whole folder, not the pages loaded, and the header's search finds a
// document of any page, in "All Documents" and in a folder, through the real
// core's file-name filter. The rows are written while the program is stopped.

#include "window/window_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace qm;

namespace {

constexpr int kDocuments = 2004;
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

const std::string kHelpers = e2e::kHelpers + R"JS(
const $ = s => document.querySelector(s);
const $$ = s => Array.from(document.querySelectorAll(s));
const names = () => $$('[data-document-id] [data-document-name]').map(e => e.textContent);
const count = () => $('[data-list-count]')?.textContent ?? null;
const title = () => $('[data-list-title]')?.textContent ?? null;
const filtered = () => hasText('(filtered)');
const viewport = () => $('[data-document-list] [data-radix-scroll-area-viewport]');
const search = () => $('input[type=search]');
const listCalls = () => calls('get_documents');
)JS";

class LibraryScale : public e2e::PageFixture {
 protected:
  std::string helpers() const override { return kHelpers; }

  // bulk-report-0000.pdf to bulk-report-2003.pdf, a minute apart, the
  // first the oldest (so on the list's last page); every fourth in "Quarterly".
  ::testing::AssertionResult seed_library() {
    return seed(fmt::format(
        "INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES "
        "('quarterly', 'Quarterly', NULL, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
        "INSERT INTO documents (id, filename, file_path, file_type, file_size, page_count, status, folder_id, "
        "created_at, updated_at) "
        "SELECT printf('doc-%04d', i), printf('bulk-report-%04d.pdf', i), printf('/nowhere/%04d.pdf', i), "
        "'application/pdf', 4096 + i, 3, 'ready', CASE WHEN i % 4 = 0 THEN 'quarterly' END, "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', printf('+%d minutes', i)), "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', printf('+%d minutes', i)) FROM n;",
        kDocuments));
  }

  // Types `text` into the header's search field as the keyboard would, after
  // emptying it.
  ::testing::AssertionResult type_query(const std::string& text) {
    auto cleared = run(R"JS(
      const field = search();
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, '');
      field.dispatchEvent(new Event('input', { bubbles: true }));
      field.focus();
      await until('the field empty', () => field.value === '');
    )JS");
    if (!cleared || text.empty()) return cleared;
    json el = w.webdriver("POST", "/element", {{"using", "css selector"}, {"value", "input[type=search]"}});
    if (!el.is_object() || !el.contains(kElement)) return ::testing::AssertionFailure() << "no search field: " << el.dump();
    json r = w.webdriver("POST", "/element/" + el[kElement].get<std::string>() + "/value", {{"text", text}});
    if (!r.is_null()) return ::testing::AssertionFailure() << "the driver refused the keys: " << r.dump();
    return run("await until('the field to hold the query', () => search().value === " + json(text).dump() + ");");
  }
};

}  // namespace

TEST_F(LibraryScale, WholeFolderCountedAndAnyPageFound) {
  ASSERT_TRUE(seed_acceptance());
  ASSERT_TRUE(seed_library());
  ASSERT_TRUE(start());
  ASSERT_TRUE(spy_on_calls());

  // The first page alone is loaded; the header counts every document.
  json first = page(R"JS(
    await until('the first page', () => names().length > 0 && count() === '· 2004 documents');
    return { title: title(), filtered: filtered(), newest: names()[0] };
  )JS");
  ASSERT_TRUE(answered(first));
  EXPECT_EQ(first["title"], json("All Documents"));
  EXPECT_EQ(first["filtered"], json(false));
  EXPECT_EQ(first["newest"], json("bulk-report-2003.pdf"));
  ASSERT_TRUE(shots("library-count"));

  // The oldest documents but one, on the last page, found by name in
  // capitals; the header counts the match.
  ASSERT_TRUE(type_query("BULK-REPORT-0005"));
  json found = page(R"JS(
    await until('the match', () => names().length === 1 && names()[0] === 'bulk-report-0005.pdf');
    const asked = listCalls().filter(a => a.filenameContains !== undefined).map(a => a.filenameContains);
    return { count: count(), filtered: filtered(), last: asked[asked.length - 1] };
  )JS");
  ASSERT_TRUE(answered(found));
  EXPECT_EQ(found["count"], json("· 1 documents"));
  EXPECT_EQ(found["filtered"], json(true));
  EXPECT_EQ(found["last"], json("BULK-REPORT-0005"));
  ASSERT_TRUE(shots("library-filtered"));

  // 1,000 matches: counted whole, and scrolled to their end page by page as
  // the unfiltered list is, the oldest match last.
  ASSERT_TRUE(type_query("report-1"));
  json scrolled = page(R"JS(
    await until('the matches counted', () => count() === '· 1000 documents' && names().every(n => n.includes('report-1')));
    const toTheEnd = 'the last match at the bottom';
    await until(toTheEnd, () => {
      const v = viewport();
      v.scrollTop = v.scrollHeight;
      const shown = names();
      return shown.length > 0 && shown[shown.length - 1] === 'bulk-report-1000.pdf';
    }, 60000);
    const offsets = new Set(listCalls().filter(a => a.filenameContains === 'report-1').map(a => a.offset));
    return { count: count(), pages: offsets.size, allMatch: names().every(n => n.includes('report-1')) };
  )JS");
  ASSERT_TRUE(answered(scrolled));
  EXPECT_EQ(scrolled["count"], json("· 1000 documents"));
  EXPECT_EQ(scrolled["pages"], json(20)) << "1,000 matches in pages of 50";
  EXPECT_EQ(scrolled["allMatch"], json(true));
  ASSERT_TRUE(run("button('List view').click(); await until('rows', () => hasText('Status'));"
                  "viewport().scrollTop = 0; await until('the newest match', () => names()[0] === 'bulk-report-1999.pdf');"));
  ASSERT_TRUE(shots("library-filtered-list"));

  // The query follows the user into a folder: its matches, with its own count.
  json in_folder = page(R"JS(
    $$('[data-folder-id]').find(e => e.textContent.includes('Quarterly')).click();
    await until('Quarterly filtered', () => title() === 'Quarterly' && count() === '· 250 documents');
    return { filtered: filtered(), allMatch: names().every(n => n.includes('report-1')) };
  )JS");
  ASSERT_TRUE(answered(in_folder));
  EXPECT_EQ(in_folder, json::parse(R"({"filtered":true,"allMatch":true})"));

  // The query emptied: the folder's whole count again.
  ASSERT_TRUE(type_query(""));
  json cleared = page(R"JS(
    await until('the folder whole', () => count() === '· 501 documents' && !filtered());
    return names()[0];
  )JS");
  ASSERT_TRUE(answered(cleared));
  EXPECT_EQ(cleared, json("bulk-report-2000.pdf"));
}
