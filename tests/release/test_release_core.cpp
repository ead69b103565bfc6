// The core of a release build reads none of the test-only settings of
// config.json, even when asked to as a test harness asks (the desktop program
// under automation, quillmere-bridge), and keeps the built-in update limit.

#include "app/config.h"
#include "platform/context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace qm;

namespace {
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "qmrelease-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};
}  // namespace

TEST(ReleaseCore, TheTestOnlySettingsOfTheConfigurationFileAreIgnored) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path file = dir.path / "config.json";
  std::ofstream(file) << R"({"database_passphrase": "read as usual",
    "update_endpoint": "https://127.0.0.1:9/latest.json", "update_pubkey": "a key of the test's",
    "update_ca_file": "/tmp/ca.pem", "update_install_root": "/tmp/install", "test_throw_in_analysis": true})";
  const UserConfig c = load_user_config_file(file, /*test_keys=*/true);
  EXPECT_EQ(c.database_passphrase, "read as usual");
  EXPECT_EQ(c.update_endpoint, std::nullopt);
  EXPECT_EQ(c.update_pubkey, std::nullopt);
  EXPECT_EQ(c.update_ca_file, std::nullopt);
  EXPECT_EQ(c.update_install_root, std::nullopt);
  EXPECT_FALSE(c.test_throw_in_analysis);
}

TEST(ReleaseCore, UpdatePackagesUpTo512MiB) {
  EXPECT_EQ(build_app_context().updater.max_package_bytes, 512ull << 20);
}
