// The update commands through the real quillmere-bridge process: manifests and
// packages from a loopback HTTPS server with a certificate made at test time,
// signed at test time with Debian's minisign, installed into a temporary root.

#include "live_database.h"
#include "services/updater.h"
#include "support/bridge_process.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/tgz.h"
#include "support/update_signer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace qm;
using namespace std::chrono_literals;
using test::BridgeProcess;
using test::TempDir;
using test::error_reply;
namespace fs = std::filesystem;

namespace {

// Asked of the updater instead of written out, so manifests and trusted comments match whatever
// machine runs the tests.
const std::string kPlatform = updater::platform_key();

const std::string kNotDownloaded =
    error_reply("INTERNAL_ERROR", "Update not downloaded. Please download the update first.");
const std::string kNoUpdate = error_reply("INTERNAL_ERROR", "No update available. Please check for updates first.");
// The same reply stands for an equal version, an older one and a check skipped in offline mode.
// There is no latest_version member in it.
const std::string kNothingNew = R"({"ok":true,"value":{"available":false,"current_version":"0.1.0"}})";

using Signer = test::UpdateSigner;

// The trusted comment ties a signature to one product, version and platform. A download compares
// it with the text it expects for the offered version, so a good signature of another version is
// refused.
std::string comment_for(const std::string& version) { return "quillmere-desktop " + version + " " + kPlatform; }

// A package that installs: an install tree with the program in bin/.
std::string package(const std::string& marker) {
  // The marker goes into both files, so reading the installed program tells which package it came
  // from.
  return test::tgz({{"bin", test::TarEntry::Dir},
                    {"bin/quillmere-desktop", test::TarEntry::File, "program " + marker, "", 0755},
                    {"share/quillmere/notes.txt", test::TarEntry::File, marker}});
}

// Member order matters: the PKI needs its directory, the server needs the PKI, and root needs
// home. The bridge comes last and is therefore destroyed first, while the server and the
// directories still exist.
struct Rig {
  TempDir home;
  TempDir pki_dir;
  test::TestPki pki = test::make_test_pki(pki_dir.path());
  test::TestHttpsServer server{pki};
  Signer signer;
  fs::path root = home.path() / "install";
  // Null until start() has run. The helpers that call commands use it without a check, so start()
  // has to come first.
  std::unique_ptr<BridgeProcess> bridge;

  Rig() {
    // The install layout is one directory per version under versions/, with current as a link to
    // the active one. Installing adds a directory and moves the link.
    fs::create_directories(root / "versions/0.1.0/bin");
    test::write_file(root / "versions/0.1.0/bin/quillmere-desktop", "program 0.1.0");
    // The target is relative, which is why current() returns "versions/0.1.0" and not a full path.
    fs::create_directory_symlink("versions/0.1.0", root / "current");
  }
  // Starts the program with the updater pointed here; `mode` set through update_settings.
  void start(std::optional<std::string> mode = "full", std::optional<std::string> pubkey = std::nullopt) {
    json config = json::object();
    config["update_endpoint"] = server.url("/latest.json");
    config["update_pubkey"] = pubkey.value_or(signer.pubkey());
    // The server's certificate is made at test time, so the program has to be given the matching
    // CA to accept the connection.
    config["update_ca_file"] = pki.ca_cert.string();
    config["update_install_root"] = root.string();
    test::write_file(home.path() / "config/quillmere/config.json", dump_json(config));
    // The config file is written before this point because the process is given its location at
    // start. XDG_CONFIG_HOME points to the directory above quillmere/config.json.
    bridge = std::make_unique<BridgeProcess>(
        home.path(), std::vector<std::string>{},
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                           {"QUILLMERE_LOG", "debug"}});
    // A failed ASSERT returns from start() only; the test that called it carries on.
    ASSERT_TRUE(bridge->ready()) << bridge->output();
    // Without a mode the setting keeps its default, offline, in which no check reaches the server.
    if (mode) {
      ASSERT_EQ(bridge->invoke("update_settings", {{"settings", {{"network_mode", *mode}}}})["ok"], true);
    }
  }
  // Offers `version` with the package at `path` under `signature`.
  void offer(const std::string& version, const std::string& path, const std::string& signature,
             std::optional<std::string> notes = std::nullopt) {
    json m = json::object();
    m["version"] = version;
    // Without notes the member is left out of the manifest altogether, not written as null.
    if (notes) m["notes"] = *notes;
    m["pub_date"] = "2026-12-01T00:00:00Z";
    m["platforms"][kPlatform] = {{"url", server.url(path)}, {"signature", signature}};
    server.serve("/latest.json", dump_json(m));
  }
  // Serves and offers a good signed package; returns its bytes.
  std::string offer_good(const std::string& version, const std::string& path) {
    std::string bytes = package(version);
    server.serve(path, bytes);
    // The signature is made over the very bytes being served, with the comment for the same
    // version. Both have to agree for a download to pass.
    offer(version, path, signer.sign(bytes, comment_for(version)));
    return bytes;
  }
  std::string call(const std::string& cmd) { return dump_json(bridge->invoke(cmd)); }
  std::string current() { return fs::read_symlink(root / "current").string(); }
};

}  // namespace

TEST(BridgeUpdates, ManifestTable) {
  Rig rig;
  rig.start();
  // Signed over "x" and never matched with a package: a check reads the manifest only, and nothing
  // is downloaded in this table.
  const std::string sig = rig.signer.sign("x", comment_for("0.2.0"));
  // Used for a platform that is not this one. It is in every manifest built here, so "no entry"
  // means none for this platform and not an empty list.
  const json entry = {{"url", rig.server.url("/p")}, {"signature", sig}};
  // An empty url stands for the ordinary https address; one case passes an http address instead.
  auto manifest = [&](const std::string& version, bool with_entry, std::optional<std::string> notes,
                      std::string url = "") {
    json m = json::object();
    m["version"] = version;
    if (notes) m["notes"] = *notes;
    m["platforms"] = json::object();
    if (with_entry) m["platforms"][kPlatform] = {{"url", url.empty() ? rig.server.url("/p") : url}, {"signature", sig}};
    m["platforms"]["linux-elsewhere"] = entry;
    return dump_json(m);
  };
  auto failed = [](const std::string& text) {
    return error_reply("NETWORK_ERROR", "Failed to check for updates: " + text);
  };
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::string reply;
  };
  // 0.2.0-rc.1 counts as newer than 0.1.0, and 0.1.0-beta as older. The older manifest also lacks
  // an entry for this platform, yet it gives no error: the version is compared first, and the
  // entry matters only for a newer one. The last body is 1048576 + 1 bytes, the smallest that is
  // too large.
  const std::vector<Case> cases = {
      {"newer with notes", [&] { rig.server.serve("/latest.json", manifest("0.2.0", true, "Faster imports.")); },
       R"({"ok":true,"value":{"available":true,"current_version":"0.1.0","latest_version":"0.2.0","release_notes":"Faster imports."}})"},
      {"newer without notes", [&] { rig.server.serve("/latest.json", manifest("0.2.0-rc.1", true, std::nullopt)); },
       R"({"ok":true,"value":{"available":true,"current_version":"0.1.0","latest_version":"0.2.0-rc.1"}})"},
      {"same", [&] { rig.server.serve("/latest.json", manifest("0.1.0", true, "x")); }, kNothingNew},
      {"older, no entry for this platform", [&] { rig.server.serve("/latest.json", manifest("0.1.0-beta", false, "x")); },
       kNothingNew},
      {"404", [&] { rig.server.serve_status("/latest.json", 404); }, failed("HTTP status 404 Not Found")},
      {"500", [&] { rig.server.serve_status("/latest.json", 500); }, failed("HTTP status 500 Internal Server Error")},
      {"bad JSON", [&] { rig.server.serve("/latest.json", "{\"version\": "); }, failed("manifest is not a JSON object")},
      {"no entry for this platform", [&] { rig.server.serve("/latest.json", manifest("0.2.0", false, "x")); },
       failed("manifest has no entry for " + kPlatform)},
      {"http url", [&] { rig.server.serve("/latest.json", manifest("0.2.0", true, "x", "http://127.0.0.1:1/p")); },
       failed("package url \"http://127.0.0.1:1/p\" is not https")},
      {"invalid version", [&] { rig.server.serve("/latest.json", manifest("v0.2.0", true, "x")); },
       failed("manifest version \"v0.2.0\" is not a semantic version")},
      {"over 1 MiB", [&] { rig.server.serve("/latest.json", std::string((1 << 20) + 1, ' ')); },
       failed("manifest too large: 1048577 bytes, at most 1048576 allowed")},
  };
  // All cases run against one process, so a failed check must not keep the next one from working.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.serve();
    EXPECT_EQ(rig.call("check_for_updates"), c.reply);
  }
  // The earlier offers stay pending: the last found one is what a download fetches.
  std::string out = rig.bridge->output();
  // The log gives the bare reason, while the reply puts "Failed to check for updates: " in front
  // of it.
  EXPECT_NE(out.find("ERROR quillmere_desktop_lib::commands::settings: Update check failed: HTTP status 404 Not Found"),
            std::string::npos);
  EXPECT_NE(out.find("INFO quillmere_desktop_lib::commands::settings: No updates available"), std::string::npos);
}

TEST(BridgeUpdates, DownloadTable) {
  Rig rig;
  rig.start();
  const std::string good = package("0.2.0");
  const std::string sig = rig.signer.sign(good, comment_for("0.2.0"));
  // A second key pair. Its signatures are well formed but come from a key the program has not been
  // given.
  Signer other;
  // The signature text is unpacked, a blank is added to the end of its trusted comment, and it is
  // packed again. The signature over the package still fits, so it is the signature over the
  // comment that has to catch the edit.
  std::string edited = test::base64(test::replace_all(test::unbase64(sig), comment_for("0.2.0"),
                                                      "quillmere-desktop 0.2.0 " + kPlatform + " "));
  std::string changed = good;
  // One bit flips in the middle and the length stays the same, so a size check cannot notice it.
  changed[changed.size() / 2] ^= 1;
  // The limit is a build constant, not a number written here. One byte more is the smallest
  // package that must be refused.
  const size_t cap = QM_TEST_UPDATE_MAX_PACKAGE_BYTES;
  const std::string huge = test::generated_bytes(cap + 1, 7);
  auto failed = [](const std::string& text) { return "Failed to download update: " + text; };
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> serve;
    std::string signature;
    // A prefix is enough because some messages end in details that vary, such as a key. failed("")
    // accepts any reason, for the cut body and the redirect.
    std::string message;  // prefix of the NETWORK_ERROR message
  };
  // The transfer cases carry a good signature, so their failure must come from the transfer. The
  // signature cases get the whole package, mostly unchanged. Without a length the size is not
  // known beforehand, so the limit has to hold while data arrives, and the byte count in the
  // message is left open.
  const std::vector<Case> cases = {
      {"cut body", [&](const std::string& p) { rig.server.serve_cut(p, good, good.size() / 2); }, sig, failed("")},
      {"404", [&](const std::string& p) { rig.server.serve_status(p, 404); }, sig, failed("HTTP status 404 Not Found")},
      {"redirect to http", [&](const std::string& p) { rig.server.serve_redirect(p, "http://127.0.0.1:9/p"); }, sig,
       failed("")},
      {"one byte changed", [&](const std::string& p) { rig.server.serve(p, changed); }, sig,
       failed("signature does not match the package")},
      {"another key", [&](const std::string& p) { rig.server.serve(p, good); }, other.sign(good, comment_for("0.2.0")),
       failed("signature made with key ")},
      {"legacy signature, another key", [&](const std::string& p) { rig.server.serve(p, good); },
       other.sign(good, comment_for("0.2.0"), true), failed("signature made with key ")},
      {"edited trusted comment", [&](const std::string& p) { rig.server.serve(p, good); }, edited,
       failed("signature trusted comment not signed by the key")},
      {"comment for another version", [&](const std::string& p) { rig.server.serve(p, good); },
       rig.signer.sign(good, comment_for("0.3.0")),
       failed("signature trusted comment \"" + comment_for("0.3.0") + "\", expected \"" + comment_for("0.2.0") + "\"")},
      {"over the cap", [&](const std::string& p) { rig.server.serve(p, huge); }, sig,
       failed(fmt::format("package too large: {} bytes, at most {} allowed", cap + 1, cap))},
      {"over the cap without length", [&](const std::string& p) { rig.server.serve_chunked(p, huge); }, sig,
       failed("package too large: ")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a path of its own, so no answer set up for an earlier case can be served
    // again.
    std::string path = "/pkg-" + std::to_string(n++);
    c.serve(path);
    rig.offer("0.2.0", path, c.signature);
    // A download fetches what the last successful check found, so the new offer has to be picked
    // up first.
    ASSERT_EQ(rig.bridge->invoke("check_for_updates")["value"]["available"], true);
    json reply = rig.bridge->invoke("download_update");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"]["code"], "NETWORK_ERROR") << reply;
    EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with(c.message)) << reply;
    // A failed download must leave nothing behind that could be installed. The error also shows
    // that the offer itself is still known.
    EXPECT_EQ(rig.call("install_update"), kNotDownloaded);
  }
  EXPECT_EQ(rig.current(), "versions/0.1.0");

  // Good downloads, with and without a Content-Length.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without Content-Length" : "with Content-Length");
    std::string path = chunked ? "/good-chunked" : "/good";
    if (chunked) rig.server.serve_chunked(path, good);
    else rig.server.serve(path, good);
    // The flag doubles as the legacy switch of sign(), so the run without a length also shows that
    // a legacy signature from the right key is accepted.
    rig.offer("0.2.0", path, rig.signer.sign(good, comment_for("0.2.0"), chunked));
    ASSERT_EQ(rig.bridge->invoke("check_for_updates")["value"]["available"], true);
    auto events = rig.bridge->events();
    // The listener must be subscribed before the download starts, or early progress events could
    // be missed.
    ASSERT_TRUE(events->wait_subscribed(10s));
    json reply = rig.bridge->invoke("download_update");
    // {0} fills both counts, so total_bytes equals the package size even when the server gave no
    // length. Doubled braces print as single ones.
    EXPECT_EQ(dump_json(reply), fmt::format(R"({{"ok":true,"value":{{"downloaded_bytes":{0},"total_bytes":{0},"complete":true}}}})",
                                            good.size()));
    auto seen = events->wait_for(1, 10s);
    // Without at least one event the loop below would check nothing.
    ASSERT_FALSE(seen.empty());
    uint64_t last = 0;
    for (const auto& e : seen) {
      EXPECT_EQ(e["event"], "update:download-progress");
      // Starting from 0, this asks for a first count above zero and a strict rise after that, so
      // two events may not report the same amount.
      EXPECT_GT(e["payload"]["downloaded"].get<uint64_t>(), last);
      last = e["payload"]["downloaded"];
      // While data is arriving the total is null if the server gave no length. The final reply
      // above still has it.
      if (chunked) EXPECT_TRUE(e["payload"]["total"].is_null()) << e;
      else EXPECT_EQ(e["payload"]["total"], good.size()) << e;
    }
    EXPECT_EQ(last, good.size());
    std::string out = rig.bridge->output();
    // The log writes the same optional total as None or as Some with the size.
    std::string tail = chunked ? " / None" : fmt::format(" / Some({})", good.size());
    EXPECT_NE(out.find(fmt::format("Download progress: {}{}", good.size(), tail)), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("INFO quillmere_desktop_lib::commands::settings: Update downloaded: {} bytes", good.size())),
              std::string::npos);
  }
}

TEST(BridgeUpdates, StateSequencesAndInstall) {
  Rig rig;
  rig.start();
  // Before any check both commands give the same error, so install looks for an offer before it
  // looks for downloaded bytes.
  EXPECT_EQ(rig.call("download_update"), kNoUpdate);
  EXPECT_EQ(rig.call("install_update"), kNoUpdate);

  // Check, then install before any download.
  rig.offer_good("0.2.0", "/p020");
  ASSERT_EQ(rig.bridge->invoke("check_for_updates")["value"]["latest_version"], "0.2.0");
  EXPECT_EQ(rig.call("install_update"), kNotDownloaded);

  // A check that finds nothing keeps the earlier offer: the download fetches it.
  rig.server.serve("/latest.json", R"({"version":"0.1.0","platforms":{}})");
  EXPECT_EQ(rig.call("check_for_updates"), kNothingNew);
  // The manifest now served has no package at all, so a success here can only be the 0.2.0 offer
  // from the check before. Its bytes are what the next step must not install.
  ASSERT_EQ(rig.bridge->invoke("download_update")["ok"], true);

  // Check, download, a newer check: the bytes are not the new update's.
  rig.offer_good("0.3.0", "/p030");
  ASSERT_EQ(rig.bridge->invoke("check_for_updates")["value"]["latest_version"], "0.3.0");
  // The downloaded bytes belong to 0.2.0 and the offer is now 0.3.0. Downloaded data counts only
  // for the version it was fetched for.
  EXPECT_EQ(rig.call("install_update"), kNotDownloaded);
  EXPECT_EQ(rig.current(), "versions/0.1.0");
  // The refusal comes before unpacking, so not even a version directory is left.
  EXPECT_FALSE(fs::exists(rig.root / "versions/0.2.0"));

  // Download and install 0.3.0.
  ASSERT_EQ(rig.bridge->invoke("download_update")["ok"], true);
  EXPECT_EQ(rig.call("install_update"), R"({"ok":true,"value":true})");
  EXPECT_EQ(rig.current(), "versions/0.3.0");
  // Read through the current link, which proves that the link leads to a complete tree and not
  // just that its text has changed.
  EXPECT_EQ(test::read_file(rig.root / "current/bin/quillmere-desktop"), "program 0.3.0");
  // The version in use before stays on disk untouched; only the link has moved away from it.
  EXPECT_EQ(test::read_file(rig.root / "versions/0.1.0/bin/quillmere-desktop"), "program 0.1.0");
  // A successful install uses up the downloaded bytes. The error is "not downloaded" and not "no
  // update", so the offer is still remembered.
  EXPECT_EQ(rig.call("install_update"), kNotDownloaded);
  std::string out = rig.bridge->output();
  EXPECT_NE(out.find("INFO quillmere_desktop_lib::commands::settings: Installing update"), std::string::npos);
  EXPECT_NE(out.find("INFO quillmere_desktop_lib::commands::settings: Update installed successfully"), std::string::npos);
}

TEST(BridgeUpdates, HostilePackageIsNotInstalled) {
  Rig rig;
  rig.start();
  // The link out climbs three levels. From install/versions/0.2.0 that leads to the home
  // directory, so the last entry, written through the link, would end up as escaped beside
  // install.
  std::string bad = test::tgz({{"bin/quillmere-desktop", test::TarEntry::File, "x"},
                               {"out", test::TarEntry::Link, "", "../../.."},
                               {"out/escaped", test::TarEntry::File, "x"}});
  rig.server.serve("/bad", bad);
  // The package is signed properly, so the download succeeds and it is the unpacking that has to
  // refuse it.
  rig.offer("0.2.0", "/bad", rig.signer.sign(bad, comment_for("0.2.0")));
  ASSERT_EQ(rig.bridge->invoke("check_for_updates")["value"]["available"], true);
  ASSERT_EQ(rig.bridge->invoke("download_update")["ok"], true);
  EXPECT_EQ(rig.call("install_update"),
            error_reply("INTERNAL_ERROR",
                        "Failed to install update: archive entry \"out\": link to \"../../..\" leaves the package"));
  EXPECT_EQ(rig.current(), "versions/0.1.0");
  EXPECT_FALSE(fs::exists(rig.root / "versions/0.2.0"));
  // This is the place the link would have led to if the entry had been followed.
  EXPECT_FALSE(fs::exists(rig.home.path() / "escaped"));
  // A failed install drops the downloaded bytes as well; trying again takes a new download.
  EXPECT_EQ(rig.call("install_update"), kNotDownloaded);
}

TEST(BridgeUpdates, OfflineUnknownModeAndABadKeyMakeNoRequest) {
  {
    // The block ends this rig, with its process and server, before the second one is built.
    Rig rig;
    rig.start(std::nullopt);  // the default mode, offline
    EXPECT_EQ(rig.call("check_for_updates"), kNothingNew);
    test::LiveDatabase db(rig.home.path());
    // Written straight to the table because update_settings refuses this value. A stored mode that
    // is not known reads as offline, so the check is skipped again.
    db.exec("UPDATE settings SET value = '\"online\"' WHERE key = 'network_mode'");
    EXPECT_EQ(rig.call("check_for_updates"), kNothingNew);
    // The count covers both checks above. The reply alone would not do, as it is the same when a
    // server has nothing new.
    EXPECT_EQ(rig.server.request_count(), 0u);
    std::string out = rig.bridge->output();
    EXPECT_NE(out.find("INFO quillmere_desktop_lib::commands::settings: Skipping update check - offline mode"),
              std::string::npos);
  }
  Rig rig;
  // The mode is full here, so it is the key and not the mode that must hold the request back.
  rig.start("full", "bm90IGEga2V5");
  EXPECT_EQ(rig.call("check_for_updates"),
            error_reply("INTERNAL_ERROR", "Failed to get updater: update public key: not a minisign public-key file"));
  // The key is examined before anything is fetched, so a bad one shows up without any traffic.
  EXPECT_EQ(rig.server.request_count(), 0u);
}
