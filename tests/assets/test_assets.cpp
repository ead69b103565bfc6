// The embedded asset table as the generator packs it and the shell serves it,
// on a small fixture folder shaped like the interface's build.

#include "asset_pack.h"
#include "platform/asset_server.h"
#include "support/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>

using namespace qm;
using test::TempDir;
using test::write_file;

namespace {

// Has a style-src but no script-src, so a served page shows both cases: the nonce joins a
// directive that exists, while the script hash needs a new one.
const std::string kPolicy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
const std::string kScript = "import './chunk.js';\nconsole.log('app');\n";

// The digest's Base64 computed here on its own, not by the packer.
std::string sha256_base64(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char out[64] = {};
  // The 32 bytes of a SHA-256 digest encode to 44 characters. EVP_EncodeBlock adds a terminating
  // zero that its result does not count, and 64 bytes hold both.
  int len = EVP_EncodeBlock(out, d, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

// The text of a nonce attribute in a served page (the first one after `from`).
std::string nonce_in(const std::string& body, size_t from = 0) {
  size_t p = body.find("nonce=\"", from);
  if (p == std::string::npos) return {};
  // Steps over the 7 characters of nonce=" to the start of the value, which runs to the next
  // quote.
  p += 7;
  return body.substr(p, body.find('"', p) - p);
}

// Packs a fresh fixture folder for each test and builds a table over the result. Tests look at
// pack_ for what the packer made, at table_ for what gets served, and call make_table again when
// they need damaged entries.
class Assets : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "index.html",
               "<!doctype html><html><head><style>html { margin: 0; }</style>"
               "<script type=\"module\" crossorigin src=\"/assets/app.js\"></script>"
               "<link rel=\"stylesheet\" crossorigin href=\"/assets/app.css\"></head><body><div id=\"root\"></div></body></html>");
    write_file(dir_ / "assets/app.js", kScript);
    write_file(dir_ / "assets/chunk.js", "export {};\n");
    write_file(dir_ / "assets/app.css", "body { color: red; }\n");
    // Covers the style and script forms that the index page lacks: an upper-case tag with another
    // attribute, a style that already has a nonce, and a script written inline.
    write_file(dir_ / "about.html", "<html><STYLE media=\"all\">a{}</STYLE><style nonce=\"fixed\">b{}</style>"
                                    "<script>inline()</script></html>");
    write_file(dir_ / "docs/index.html", "<html>docs</html>");
    write_file(dir_ / "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    write_file(dir_ / "fonts/a.woff2", "woff2");
    // The placeholder given to the packer is the one the server later replaces, so both must use
    // the same constant.
    auto pack = assets::pack_directory(dir_.path(), kStyleNoncePlaceholder);
    ASSERT_TRUE(pack) << pack.error();
    pack_ = std::move(*pack);
    table_ = make_table({});
  }

  // A table over the pack's entries; `truncate` cuts the named entries' streams in half.
  AssetTable make_table(const std::vector<std::string>& truncate) const {
    std::vector<EmbeddedAsset> entries;
    for (const auto& a : pack_.assets) {
      bool cut = std::find(truncate.begin(), truncate.end(), a.key) != truncate.end();
      // Half a Brotli stream cannot be decoded in full, which stands for a damaged entry whose key
      // is still in the table.
      entries.push_back({a.key, a.brotli.data(), cut ? a.brotli.size() / 2 : a.brotli.size()});
    }
    std::vector<std::string_view> scripts(pack_.script_hashes.begin(), pack_.script_hashes.end());
    std::vector<PageHashes> inline_hashes;
    for (const auto& [page, hashes] : pack_.inline_hashes)
      inline_hashes.push_back({page, std::vector<std::string_view>(hashes.begin(), hashes.end())});
    return AssetTable(std::move(entries), std::move(scripts), std::move(inline_hashes));
  }

  TempDir dir_;
  // Declared before table_ so that it is destroyed after it: the table is built from pointers and
  // views into this pack.
  assets::AssetPack pack_;
  AssetTable table_;
};

}  // namespace

TEST_F(Assets, PackerAddsPlaceholdersAndHashesTheEntryScript) {
  std::map<std::string, std::string> content;
  for (const auto& a : pack_.assets) content[a.key] = a.content;
  // One entry for each file that SetUp writes, the pages included.
  EXPECT_EQ(content.size(), 8u);
  EXPECT_NE(content["/index.html"].find("<style nonce=\"__QM_STYLE_NONCE__\">html { margin: 0; }</style>"),
            std::string::npos)
      << content["/index.html"];
  // Every style element without a nonce gets one, whatever the case of its tag.
  EXPECT_NE(content["/about.html"].find("<STYLE nonce=\"__QM_STYLE_NONCE__\" media=\"all\">"), std::string::npos)
      << content["/about.html"];
  EXPECT_NE(content["/about.html"].find("<style nonce=\"fixed\">"), std::string::npos);
  EXPECT_EQ(content["/assets/app.js"], kScript);

  // Only the script the page names, not the chunks it imports.
  ASSERT_EQ(pack_.script_hashes.size(), 1u);
  EXPECT_EQ(pack_.script_hashes[0], "'sha256-" + sha256_base64(kScript) + "'");
  // The opening quote and sha256- take 8 characters, the Base64 digest 44 and the closing quote 1,
  // which makes 53.
  EXPECT_EQ(pack_.script_hashes[0].size(), 53u);
  // Of the pages, about.html alone has an inline script. Checking the size first matters because
  // the [] lookup below would add an empty entry for a missing page.
  ASSERT_EQ(pack_.inline_hashes.size(), 1u);
  EXPECT_EQ(pack_.inline_hashes["/about.html"], std::vector<std::string>{"'sha256-" + sha256_base64("inline()") + "'"});

  // The generated table names every entry and the hash.
  std::string source = assets::generated_source(pack_);
  EXPECT_NE(source.find("{\"/assets/app.js\", a"), std::string::npos);
  EXPECT_NE(source.find(pack_.script_hashes[0]), std::string::npos);
}

TEST_F(Assets, PackerRefusesAPageWhoseScriptIsMissing) {
  TempDir d;
  write_file(d / "index.html", "<script type=\"module\" src=\"./assets/gone.js\"></script>");
  auto pack = assets::pack_directory(d.path(), kStyleNoncePlaceholder);
  ASSERT_FALSE(pack);
  // The page names the script relative to itself as ./assets/gone.js; the error gives the key it
  // resolves to from the root.
  EXPECT_EQ(pack.error(), "/index.html loads /assets/gone.js, which the build does not have");
}

TEST_F(Assets, FallbacksAndContentTypes) {
  struct Case {
    std::string path, key, mime;
    bool policy;
  };
  // An exact key wins, then the path with .html, then its index.html, and last the root page,
  // which is why even a missing script gets HTML. In the last case %61 decodes to the letter a
  // before the lookup. A policy is expected with pages and not with other assets.
  const Case cases[] = {
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"index.html", "/index.html", "text/html", true},
      {"/about", "/about.html", "text/html", true},
      {"/docs", "/docs/index.html", "text/html", true},
      {"/docs/", "/docs/index.html", "text/html", true},
      {"/settings", "/index.html", "text/html", true},
      {"/assets/missing.js", "/index.html", "text/html", true},
      {"/assets/app.js", "/assets/app.js", "text/javascript", false},
      {"/assets/app.css", "/assets/app.css", "text/css", false},
      {"/logo.svg", "/logo.svg", "image/svg+xml", false},
      {"/fonts/a.woff2", "/fonts/a.woff2", "font/woff2", false},
      {"/assets/%61pp.js", "/assets/app.js", "text/javascript", false},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(table_, kPolicy, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
    EXPECT_EQ(r->mime, c.mime) << c.path;
    EXPECT_EQ(r->csp.has_value(), c.policy) << c.path;
  }
  EXPECT_EQ(serve_asset(table_, kPolicy, "/assets/app.js")->body, kScript);
}

TEST_F(Assets, MissingAssetIsLoggedAtDebug) {
  log::install(log::Filter{{{"", log::Level::Debug}}}, false);
  // The log goes to standard output, so the capture has to be open before the request. The
  // expected line names the path without its leading slash.
  testing::internal::CaptureStdout();
  serve_asset(table_, kPolicy, "/settings");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DEBUG quillmere_desktop_lib: Asset `settings` not found; fallback to index.html"),
            std::string::npos)
      << out;
}

TEST_F(Assets, TruncatedStreamCountsAsMissing) {
  // With both pages cut, a request for /about finds about.html unreadable, goes on to index.html,
  // and that fails too. The script entry is whole and shows that the damage stays with the named
  // keys.
  AssetTable cut = make_table({"/about.html", "/index.html"});
  EXPECT_FALSE(cut.get("/about.html"));
  EXPECT_TRUE(cut.get("/assets/app.js"));
  // The chain goes on to the page; without the page nothing is served.
  EXPECT_FALSE(serve_asset(cut, kPolicy, "/about"));
  AssetTable page_only = make_table({"/about.html"});
  auto r = serve_asset(page_only, kPolicy, "/about");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "/index.html");
}

TEST_F(Assets, EveryLoadHasItsOwnNonceAndTheScriptHash) {
  auto first = serve_asset(table_, kPolicy, "/");
  auto second = serve_asset(table_, kPolicy, "/");
  ASSERT_TRUE(first && second);
  std::string n1 = nonce_in(first->body), n2 = nonce_in(second->body);
  ASSERT_FALSE(n1.empty());
  EXPECT_NE(n1, n2);
  // The nonce is a decimal number; 20 digits are enough for the largest unsigned 64-bit value,
  // 18446744073709551615.
  EXPECT_EQ(n1.find_first_not_of("0123456789"), std::string::npos) << n1;
  EXPECT_LE(n1.size(), 20u);
  const std::string hash = "'sha256-" + sha256_base64(kScript) + "'";
  // The whole policy is compared, so the order counts as well: the nonce goes at the end of
  // style-src, and script-src follows as a new directive. The nonce must be the one in this same
  // body, or the browser would refuse the page's styles.
  EXPECT_EQ(*first->csp, "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-" + n1 +
                             "'; script-src 'self' " + hash);
  EXPECT_EQ(*second->csp, "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-" + n2 +
                              "'; script-src 'self' " + hash);

  // A nonce the page fixed itself stays and is not added to the policy; the
  // page's inline hash follows the hashes for every page.
  auto about = serve_asset(table_, "default-src 'self'", "/about.html");
  ASSERT_TRUE(about);
  std::string a = nonce_in(about->body);
  // Starts the search behind the first value, since the same search from the beginning would find
  // the first nonce again.
  std::string b = nonce_in(about->body, about->body.find(a) + a.size());
  EXPECT_NE(a, b);
  EXPECT_EQ(b, "fixed");
  // No placeholder may be left in the body: a style that kept it would not match the nonce in the
  // policy.
  EXPECT_EQ(about->body.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_EQ(*about->csp, "default-src 'self'; style-src 'self' 'nonce-" + a + "'; script-src 'self' " + hash +
                             " 'sha256-" + sha256_base64("inline()") + "'");
}
