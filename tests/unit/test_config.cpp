// The user configuration file.

#include "app/config.h"
#include "support/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace qm;
namespace fs = std::filesystem;
using test::TempDir;

namespace {
// Checks how the configuration path is chosen and what load_user_config_file makes of good,
// damaged, unreadable and absent files. The path test is a pure table over two optional inputs.
// The table and unreadable-file tests put the logger in place, start capturing standard output,
// load, and end the capture before asserting, so values and logged errors come from the same call.
// The last test loads one file twice to show what the automation flag changes. This list is what
// download_hosts must equal whenever the file gives no usable host list.
const std::vector<std::string> kDefaultHosts = {"huggingface.co", "cdn-lfs.huggingface.co"};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}
}  // namespace

TEST(UserConfig, FilePath) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<fs::path> home;
    std::optional<fs::path> expected;
  };
  // An empty or relative XDG value counts as unset and the path falls back to .config under home.
  // An absolute one wins even when there is no home, and with neither there is no path at all.
  std::vector<Case> cases = {
      {std::string("/xdg"), fs::path("/home/u"), fs::path("/xdg/quillmere/config.json")},
      {std::nullopt, fs::path("/home/u"), fs::path("/home/u/.config/quillmere/config.json")},
      {std::string(""), fs::path("/home/u"), fs::path("/home/u/.config/quillmere/config.json")},
      {std::string("relative/dir"), fs::path("/home/u"), fs::path("/home/u/.config/quillmere/config.json")},
      {std::string("/xdg"), std::nullopt, fs::path("/xdg/quillmere/config.json")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>"));
    EXPECT_EQ(config_file_path(c.xdg, c.home), c.expected);
  }
}

TEST(UserConfig, ContentsTable) {
  // Holds both kinds of quote, so the JSON escape has to be undone correctly. Its start, "s3cret",
  // is the marker searched for in the log below.
  const std::string secret = "s3cret-'pass\"phrase";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string passphrase;
    std::vector<std::string> hosts;
    std::optional<fs::path> ca;
    // Faults are counted one by one: three keys of the wrong type give 3, and each falls back to
    // its own default. One bad entry drops the whole host list, so ["h", 2] gives the default
    // hosts and 1.
    size_t error_lines;
  };
  std::vector<Case> cases = {
      {"no file", std::nullopt, std::string(DEFAULT_DATABASE_PASSPHRASE), kDefaultHosts, std::nullopt, 0},
      {"empty object", "{}", std::string(DEFAULT_DATABASE_PASSPHRASE), kDefaultHosts, std::nullopt, 0},
      {"every key",
       R"({"database_passphrase": "s3cret-'pass\"phrase", "download_hosts": ["127.0.0.1:8443", "mirror.example"],)"
       R"( "download_ca_file": "/etc/test-ca.pem", "unknown": 1})",
       secret, {"127.0.0.1:8443", "mirror.example"}, fs::path("/etc/test-ca.pem"), 0},
      // The open refuses these with "Passphrase cannot be empty"; the loader keeps them as written.
      {"empty passphrase", R"({"database_passphrase": ""})", "", kDefaultHosts, std::nullopt, 0},
      {"NUL in passphrase", R"({"database_passphrase": "a\u0000b"})", std::string("a\0b", 3), kDefaultHosts,
       std::nullopt, 0},
      {"empty host list", R"({"download_hosts": []})", std::string(DEFAULT_DATABASE_PASSPHRASE), {}, std::nullopt,
       0},
      {"null CA file", R"({"download_ca_file": null})", std::string(DEFAULT_DATABASE_PASSPHRASE), kDefaultHosts,
       std::nullopt, 0},
      {"not JSON, passphrase half written", R"({"database_passphrase": "s3cret-'pass)",
       std::string(DEFAULT_DATABASE_PASSPHRASE), kDefaultHosts, std::nullopt, 1},
      {"empty file", "", std::string(DEFAULT_DATABASE_PASSPHRASE), kDefaultHosts, std::nullopt, 1},
      {"not an object", R"(["s3cret-'pass"])", std::string(DEFAULT_DATABASE_PASSPHRASE), kDefaultHosts,
       std::nullopt, 1},
      {"wrong types", R"({"database_passphrase": 42, "download_hosts": "h", "download_ca_file": 1})",
       std::string(DEFAULT_DATABASE_PASSPHRASE), kDefaultHosts, std::nullopt, 3},
      {"a host that is no text", R"({"download_hosts": ["h", 2]})", std::string(DEFAULT_DATABASE_PASSPHRASE),
       kDefaultHosts, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path file = t / "quillmere/config.json";
    // A missing file and an empty one differ: the first is normal and logs nothing, the second is
    // invalid JSON and logs one error.
    if (c.content) test::write_file(file, *c.content);
    log::install(log::Filter{{{"", log::Level::Info}}}, false);
    testing::internal::CaptureStdout();
    UserConfig config = load_user_config_file(file);
    // Ends the capture before any check runs, because a failing expectation prints to standard
    // output as well and would otherwise land in the captured text.
    std::string logged = testing::internal::GetCapturedStdout();

    EXPECT_EQ(config.database_passphrase, c.passphrase);
    EXPECT_EQ(config.download_hosts, c.hosts);
    EXPECT_EQ(config.download_ca_file, c.ca);
    EXPECT_EQ(count_of(logged, " ERROR "), c.error_lines) << logged;
    if (c.error_lines > 0) {
      EXPECT_NE(logged.find(file.string()), std::string::npos);
    }
    // Matters most for the half-written and the non-object files, where an error message quoting
    // the input would put the passphrase in the log.
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
  }
}

TEST(UserConfig, UnreadableFileIsReportedAndReadAsMissing) {
  TempDir t;
  fs::path file = t / "config.json";
  fs::create_directories(file);  // opens, but cannot be read
  log::install(log::Filter{{{"", log::Level::Info}}}, false);
  testing::internal::CaptureStdout();
  UserConfig config = load_user_config_file(file);
  std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(config.database_passphrase, DEFAULT_DATABASE_PASSPHRASE);
  EXPECT_EQ(config.download_hosts, kDefaultHosts);
  EXPECT_EQ(count_of(logged, " ERROR "), 1u);
  // Number 21 is EISDIR on Linux. The message must carry both the path and the system's reason.
  EXPECT_NE(logged.find("Cannot read configuration file " + file.string() + ": Is a directory (os error 21)"),
            std::string::npos)
      << logged;
}

// The update keys are a test build's, and only under automation.
TEST(UserConfig, UpdateKeysOnlyWhenAutomated) {
  TempDir dir;
  test::write_file(dir / "config.json",
                   R"({"update_endpoint": "https://127.0.0.1:9/latest.json", "update_pubkey": "a2V5",)"
                   R"( "update_ca_file": "/ca.pem", "update_install_root": "/opt/q"})");
  // Without the third argument the four update keys are ignored although the file holds them; the
  // second load differs in that argument alone.
  UserConfig plain = load_user_config_file(dir / "config.json");
  EXPECT_FALSE(plain.update_endpoint);
  EXPECT_FALSE(plain.update_pubkey);
  EXPECT_FALSE(plain.update_ca_file);
  EXPECT_FALSE(plain.update_install_root);
  UserConfig automated = load_user_config_file(dir / "config.json", true);
  EXPECT_EQ(automated.update_endpoint, "https://127.0.0.1:9/latest.json");
  EXPECT_EQ(automated.update_pubkey, "a2V5");
  EXPECT_EQ(automated.update_ca_file, fs::path("/ca.pem"));
  EXPECT_EQ(automated.update_install_root, fs::path("/opt/q"));
}
