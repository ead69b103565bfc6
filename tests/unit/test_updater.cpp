// The updater's parts on fixed inputs: version precedence, minisign
// signatures made with Debian's minisign (prehashed and legacy), the key and
// endpoint checks, and installing packages into a temporary root.

#include "services/updater.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/time_limits.h"
#include "support/tgz.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

using namespace qm;
using namespace qm::updater;
using test::TarEntry;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// Made once with: minisign -G -W; minisign -S [-l] -t "quillmere-desktop 0.2.0 linux-x86_64".
const std::string kPackage = "quillmere package bytes\n";
// The whole two-line key file, comment line included. The configuration wants it wrapped once more
// in Base64, which is why the tests pass it through test::base64.
const std::string kPubFile =
    "untrusted comment: minisign public key 32E08BDF562DC6F7\n"
    "RWT3xi1W34vgMhMTgK9AR+QHseX0/wYXD+HW/yVAqwAdFkb3L2OVn0dY\n";
// Signs kPackage in minisign's prehashed form, where the signature covers a hash of the data. The
// second Base64 line is a separate signature that also covers the trusted comment, so changing
// that comment is detectable.
const std::string kSigPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUT3xi1W34vgMpRn0ILk3hj2Mpe+CvdXSv3v8olNVeq7IjUMhXwJCoGcRIyzSaVA1ijgKsy2bxJtlxHIIVH9yRobWp9lOIt1XQk=\n"
    "trusted comment: quillmere-desktop 0.2.0 linux-x86_64\n"
    "nEcTr/vobrYVKg0jhD2IrcNQQvRIGlKIrC3+RpimDO/Kqkeps9kq9wmTF3EMimPuSrEVO9a8GP1KFQTcNk0xDw==\n";
// The same package, key and trusted comment in the older form, which signs the data itself. Both
// forms have to verify.
const std::string kSigLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWT3xi1W34vgMlnXRbxKQB7Z21pHQqwpxosaOKnVZgAl26ZP0ZQmwVXjnAZm+zgnSQnfGGpP8RGfJmwYrzVVznjMDK2U2goO1wk=\n"
    "trusted comment: quillmere-desktop 0.2.0 linux-x86_64\n"
    "CHK3JyonQRCMRi26weFn3aJQP6CYpQrO3ZahoX5pw6devfucl5FtS4/hM09JhzLLA1L35Gvq4okaQ2RE3WN1Ag==\n";
// Well formed and made for the same trusted comment, but by another key, so the key id is what
// gives it away.
const std::string kSigOtherKey =
    "untrusted comment: signature from minisign secret key\n"
    "RUTpuIZcx81olPUcHBJOkHcDrs3Ug3UFwz3DcBGlV1/THGcmu/OZXGQb57Jq0/8jtZs0TpC+4KY8fbwSpbydWlLALW6KpTMClQE=\n"
    "trusted comment: quillmere-desktop 0.2.0 linux-x86_64\n"
    "BxLQF0K244UPyri6BqIPZMEKAYgH3y8Fs/h8YdFOZQSeB4Nvj2bR0UT+bVgU7xBcn4UZAWC5f/vEzVIaNyTIDg==\n";
// Name, version and platform as the signatures above carry them; verify compares this text with
// the trusted comment.
const std::string kComment = "quillmere-desktop 0.2.0 linux-x86_64";

// Changes the first occurrence only. If `from` is missing, find returns npos and
// std::string::replace throws, so a case cannot quietly run on unedited text.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// An installation root with version 0.1.0 in place and `current` on it.
struct Root {
  // Must stay declared before root, whose initializer calls dir.path(); members are initialized in
  // declaration order.
  TempDir dir;
  fs::path root = dir.path() / "app";
  Root() {
    fs::create_directories(root / "versions/0.1.0/bin");
    test::write_file(root / "versions/0.1.0/bin/quillmere-desktop", "old");
    // The target is relative, so it resolves from the folder that holds the link. The tests
    // compare this stored text, for example "versions/0.1.0".
    fs::create_directory_symlink("versions/0.1.0", root / "current");
  }
  // Returns the link's own text without following it, so it shows what the switch wrote even if
  // the target were absent.
  std::string current() const { return fs::read_symlink(root / "current").string(); }
  // Lists every entry in versions, not just finished installs, so a leftover working folder there
  // breaks the comparisons. Sorting is needed because directory_iterator gives no fixed order.
  std::vector<std::string> versions() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "versions")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST(UpdaterVersions, SemVerPrecedence) {
  // Each is lower than the next (the SemVer 2.0.0 example chain and more).
  const std::vector<std::string> chain = {"0.0.9",        "0.1.0-alpha",   "0.1.0-alpha.1", "0.1.0-alpha.beta",
                                          "0.1.0-beta",   "0.1.0-beta.2",  "0.1.0-beta.11", "0.1.0-rc.1",
                                          "0.1.0",        "0.1.1",         "0.2.0",         "0.10.0",
                                          "1.0.0-0",      "1.0.0-0.0",     "1.0.0-1",       "1.0.0-a-1",
                                          "1.0.0",        "2.0.0",         "18446744073709551615.0.0"};
  // Only neighbours are compared, in both directions, and each left-hand version with itself. The
  // chain holds the awkward pairs: beta.2 is below beta.11 because numeric parts compare as
  // numbers, alpha.1 is below alpha.beta because numbers rank under words, and 0.1.0-rc.1 is below
  // 0.1.0.
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    SCOPED_TRACE(chain[i] + " < " + chain[i + 1]);
    auto a = parse_semver(chain[i]);
    auto b = parse_semver(chain[i + 1]);
    // Both must have parsed before the dereferences below.
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare(*a, *b), 0);
    EXPECT_GT(compare(*b, *a), 0);
    EXPECT_EQ(compare(*a, *a), 0);
  }
  // Build metadata plays no part.
  EXPECT_EQ(compare(*parse_semver("0.2.0+build.5"), *parse_semver("0.2.0+other")), 0);
  // Leading zeros, empty parts and stray spaces are refused rather than repaired. The last entry
  // is 2^64, one more than the largest major number accepted in the chain above, and must fail
  // instead of wrapping to 0.
  for (const char* bad : {"", "0.2", "0.2.0.1", "v0.2.0", "00.2.0", "0.02.0", "0.2.0-", "0.2.0-01", "0.2.0-a..b",
                          "0.2.0+", "0.2.0+a+b", " 0.2.0", "0.2.0 ", "0.2.x", "-1.0.0", "0.2.0-é",
                          "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Each case hands verify the same key and varies the signature, the data or the expected comment,
// so the error text shows which check stopped it.
TEST(UpdaterSignatures, FixedVectors) {
  auto key = parse_public_key(test::base64(kPubFile));
  ASSERT_TRUE(key) << key.error().text();
  struct Case {
    const char* what;
    std::string sig;
    std::string data;
    std::string comment;
    std::string error;  // empty: verifies
  };
  // In "edited trusted comment" the expected comment is edited in the same way, so the texts agree
  // and only the signature over the comment can refuse it. The two cases after it do the reverse:
  // a genuine signature, but for a version or platform other than the one asked for. "three lines"
  // cuts the file just before its last line.
  const std::vector<Case> cases = {
      {"prehashed (ED)", kSigPrehashed, kPackage, kComment, ""},
      {"legacy (Ed)", kSigLegacy, kPackage, kComment, ""},
      {"one byte changed", kSigPrehashed, "quillmere package bytes!", kComment, "signature does not match the package"},
      {"legacy, one byte changed", kSigLegacy, "Quillmere package bytes\n", kComment,
       "signature does not match the package"},
      {"another key", kSigOtherKey, kPackage, kComment,
       "signature made with key 9468CDC75C86B8E9, expected key 32E08BDF562DC6F7"},
      {"edited trusted comment", replace(kSigPrehashed, "0.2.0 linux", "0.3.0 linux"), kPackage,
       "quillmere-desktop 0.3.0 linux-x86_64", "signature trusted comment not signed by the key"},
      {"comment for another version", kSigPrehashed, kPackage, "quillmere-desktop 0.3.0 linux-x86_64",
       "signature trusted comment \"quillmere-desktop 0.2.0 linux-x86_64\", expected "
       "\"quillmere-desktop 0.3.0 linux-x86_64\""},
      {"comment for another platform", kSigLegacy, kPackage, "quillmere-desktop 0.2.0 linux-aarch64",
       "signature trusted comment \"quillmere-desktop 0.2.0 linux-x86_64\", expected "
       "\"quillmere-desktop 0.2.0 linux-aarch64\""},
      {"unknown algorithm", replace(kSigPrehashed, "RUT3", "RXT3"), kPackage, kComment,
       "signature algorithm not supported"},
      {"three lines", kSigPrehashed.substr(0, kSigPrehashed.rfind("nEcT")), kPackage, kComment,
       "signature file malformed"},
      {"empty", "", kPackage, kComment, "signature file malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = verify(*key, c.sig, c.data, c.comment);
    // An empty error means success is expected. The message after << is evaluated only when the
    // check fails, so error() is not called on a good result.
    if (c.error.empty()) EXPECT_TRUE(r) << r.error().text();
    else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(UpdaterSignatures, KeyAndEndpointChecks) {
  const std::string good = test::base64(kPubFile);
  // The key file has 56 + 57 = 113 bytes, and Base64 turns each started group of three into four
  // characters: 38 * 4 = 152. The first character dropped below therefore leaves 151, not a
  // multiple of four.
  ASSERT_EQ(good.size(), 152u);
  Config c;
  c.endpoint = "https://updates.example.org/desktop/latest.json";
  c.pubkey = good;
  // The good pair must pass first, so that each later refusal comes from the one field that was
  // changed.
  EXPECT_TRUE(Updater::create(c));
  // The rows go from the outer layer inwards: no key, broken Base64, valid Base64 without the
  // comment line, and a complete file whose key names another algorithm.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"", "update public key: not set"},
      {good.substr(1), "update public key: not valid Base64"},
      {test::base64("RWT3xi1W34vgMhMTgK9AR+QHseX0/wYXD+HW/yVAqwAdFkb3L2OVn0dY\n"), "update public key: not a minisign public-key file"},
      {test::base64(replace(kPubFile, "RWT3", "RUT3")), "update public key: not an Ed25519 minisign key"},
  };
  for (const auto& [key, error] : keys) {
    c.pubkey = key;
    auto u = Updater::create(c);
    ASSERT_FALSE(u) << key;
    EXPECT_EQ(u.error().text(), error);
  }
  // The loop leaves a bad key behind; without this line the endpoint cases could fail on the key
  // instead.
  c.pubkey = good;
  // Each address breaks one part of the rule: nothing set, plain http, a missing .json, text after
  // the required ending, and another scheme.
  for (const char* endpoint : {"", "http://updates.example.org/latest.json", "https://updates.example.org/latest",
                               "https://updates.example.org/latest.json.sig", "ftp://x/latest.json"}) {
    c.endpoint = endpoint;
    auto u = Updater::create(c);
    ASSERT_FALSE(u) << endpoint;
    EXPECT_EQ(u.error().text(),
              std::string("update endpoint \"") + endpoint + "\" is not an https address ending in /latest.json");
  }
}

TEST(UpdaterInstall, NewVersionBesideTheOldAndCurrentSwitched) {
  Root r;
  // The lib folder has no entry of its own and its file starts with "./", so the installer must
  // create parents and accept that prefix. Two modes carry extra bits, 04755 and 02755, for the
  // checks below.
  std::string pkg = test::tgz({{"bin", TarEntry::Dir, "", "", 0755},
                         {"bin/quillmere-desktop", TarEntry::File, "new program", "", 04755},
                         {"share/quillmere/models/readme.txt", TarEntry::File, "models", "", 0644},
                         {"share/quillmere/link", TarEntry::Link, "", "models/readme.txt"},
                         {"./lib/x.so", TarEntry::File, "lib", "", 02755}});
  Config limits;
  ASSERT_TRUE(install_package(r.root, "0.2.0", pkg, limits));
  EXPECT_EQ(r.current(), "versions/0.2.0");
  EXPECT_EQ(r.versions(), (std::vector<std::string>{"0.1.0", "0.2.0"}));
  EXPECT_EQ(test::read_file(r.root / "current/bin/quillmere-desktop"), "new program");
  // Reading through the link yields the text of readme.txt, so the link was kept and resolves from
  // its own folder.
  EXPECT_EQ(test::read_file(r.root / "current/share/quillmere/link"), "models");
  // The earlier version must stay intact beside the new one.
  EXPECT_EQ(test::read_file(r.root / "versions/0.1.0/bin/quillmere-desktop"), "old");
  struct stat st{};
  ASSERT_EQ(::stat((r.root / "current/bin/quillmere-desktop").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison; 0777 would hide
  // them.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid dropped, executable kept
  ASSERT_EQ(::stat((r.root / "current/lib/x.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // setgid dropped
  // The same version again is refused and changes nothing.
  auto again = install_package(r.root, "0.2.0", pkg, limits);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "version 0.2.0 is already installed");
  EXPECT_EQ(r.current(), "versions/0.2.0");
  // install_root_of finds the root from an executable inside it.
  EXPECT_EQ(install_root_of(r.root / "versions/0.2.0/bin/quillmere-desktop"), r.root);
  EXPECT_EQ(install_root_of(r.root / "bin/quillmere-desktop"), std::nullopt);
}

TEST(UpdaterInstall, HostileArchivesAreRefusedWithNothingLeftBehind) {
  struct Case {
    const char* what;
    // Order matters: entries are unpacked in sequence, and several cases need an earlier link or
    // file for the later entry to meet.
    std::vector<TarEntry> entries;
    std::string error;
  };
  // The "here" case needs real resolution: as text "here/.." shortens to ".", inside the package,
  // but here is itself the package root, so its parent is outside. A file below a link is refused
  // even when the link stays inside, as with l/f. The duplicate fails because the second file may
  // not replace the first.
  const std::vector<Case> cases = {
      {"dot-dot", {{"bin/ok", TarEntry::File, "x"}, {"../../escaped", TarEntry::File, "x"}},
       "archive entry \"../../escaped\": unsafe path"},
      {"dot-dot inside", {{"bin/../../escaped", TarEntry::File, "x"}}, "archive entry \"bin/../../escaped\": unsafe path"},
      {"absolute", {{"/tmp/quillmere-escaped", TarEntry::File, "x"}}, "archive entry \"/tmp/quillmere-escaped\": unsafe path"},
      {"link out", {{"out", TarEntry::Link, "", "../.."}, {"out/escaped", TarEntry::File, "x"}},
       "archive entry \"out\": link to \"../..\" leaves the package"},
      {"absolute link", {{"out", TarEntry::Link, "", "/tmp"}}, "archive entry \"out\": link to \"/tmp\" leaves the package"},
      {"link out through another link",
       {{"here", TarEntry::Link, "", "."}, {"up", TarEntry::Link, "", "here/.."}},
       "archive entry \"up\": link to \"here/..\" leaves the package"},
      {"file written through an inside link", {{"d", TarEntry::Dir}, {"l", TarEntry::Link, "", "d"}, {"l/f", TarEntry::File, "x"}},
       "archive entry \"l/f\" passes through l"},
      {"hard link", {{"a", TarEntry::File, "x"}, {"b", TarEntry::HardLink, "", "a"}}, "archive entry \"b\": hard links are not allowed"},
      {"device", {{"dev/null", TarEntry::Device}}, "archive entry \"dev/null\": not a file, folder or link"},
      {"fifo", {{"pipe", TarEntry::Fifo}}, "archive entry \"pipe\": not a file, folder or link"},
      {"duplicate file", {{"a", TarEntry::File, "1"}, {"a", TarEntry::File, "2"}}, "archive entry \"a\": File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case, so leftovers of one cannot hide or cause a failure in the next.
    Root r;
    auto res = install_package(r.root, "0.2.0", test::tgz(c.entries), Config{});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().text().starts_with(c.error)) << res.error().text();
    EXPECT_EQ(r.current(), "versions/0.1.0");
    EXPECT_EQ(r.versions(), std::vector<std::string>{"0.1.0"});
    // Counted from a folder inside versions, "../../escaped" lands in the root and one more step
    // up lands in the temporary folder, so both are checked. An escape into versions itself would
    // show in versions() above.
    EXPECT_FALSE(fs::exists(r.dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists(r.root / "escaped"));
    // A working folder left in the root would raise this count.
    EXPECT_EQ(std::distance(fs::directory_iterator(r.root), fs::directory_iterator()), 2);  // versions, current
  }
  EXPECT_FALSE(fs::exists("/tmp/quillmere-escaped"));
}

// One root serves all three refusals, and the checks at the end show that none of them changed it.
TEST(UpdaterInstall, Limits) {
  Config limits;
  limits.max_entries = 3;
  limits.max_extracted_bytes = 10;
  Root r;
  // Four empty files exceed the entry limit of 3 while adding no bytes, so only that limit can
  // apply.
  auto many = install_package(r.root, "0.2.0", test::tgz({{"a", TarEntry::File}, {"b", TarEntry::File}, {"c", TarEntry::File}, {"d", TarEntry::File}}), limits);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "package has more than 3 entries");
  // Each file of 6 bytes is under the limit of 10, but together they make 12: the limit counts the
  // whole package. Two entries stay within the other limit.
  auto big = install_package(r.root, "0.2.0", test::tgz({{"a", TarEntry::File, "123456"}, {"b", TarEntry::File, "123456"}}), limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "package unpacks to more than 10 bytes");
  auto junk = install_package(r.root, "0.2.0", "not an archive", limits);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("package is not a gzip tar")) << junk.error().text();
  EXPECT_EQ(r.versions(), std::vector<std::string>{"0.1.0"});
  EXPECT_EQ(r.current(), "versions/0.1.0");
}

// A server that stops sending fails the check after the stall time, not never.
TEST(UpdaterNetwork, StalledManifestAndPackageTimeOut) {
  TempDir pki_dir;
  test::TestPki pki = test::make_test_pki(pki_dir.path());
  test::TestHttpsServer server(pki);
  server.serve_stall("/latest.json", std::string(1000, ' '), 10);
  Config c;
  c.endpoint = server.url("/latest.json");
  c.pubkey = test::base64(kPubFile);
  // The server's certificate comes from the test's own authority, which the updater has to be told
  // about.
  c.ca_file = pki.ca_cert;
  // The limit shows up in the expected messages as "300 ms"; change both together.
  c.stall_timeout = std::chrono::milliseconds(300);
  auto u = Updater::create(c);
  ASSERT_TRUE(u) << u.error().text();
  auto checked = u->check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "No data received for 300 ms");

  server.serve_stall("/pkg", kPackage, 4);
  // Built by hand because check() above failed and returned no update. Version and platform must
  // match the trusted comment in kSigPrehashed, and the signature is wrapped in Base64 like the
  // key.
  FoundUpdate update{"0.2.0", std::nullopt, "linux-x86_64", server.url("/pkg"), test::base64(kSigPrehashed)};
  bool finished = false;
  auto bytes = u->download(update, [](uint64_t, std::optional<uint64_t>) {}, [&] { finished = true; });
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(), "No data received for 300 ms");
  // The finished callback must not run for a download that broke off.
  EXPECT_FALSE(finished);
  // The same package served whole verifies (prehashed signature, this key).
  // A loaded machine can pause the server for longer than the short limit
  // above, so this download gets a patient updater.
  server.serve("/pkg", kPackage);
  c.stall_timeout = test::scaled(std::chrono::seconds(30));
  auto patient = Updater::create(c);
  ASSERT_TRUE(patient) << patient.error().text();
  // The flag was just shown to be false, so finding it true afterwards proves that this call ran
  // the callback.
  auto good = patient->download(update, [](uint64_t, std::optional<uint64_t>) {}, [&] { finished = true; });
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, kPackage);
  EXPECT_TRUE(finished);
}
