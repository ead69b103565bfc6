#pragma once
// The user's configuration file, $XDG_CONFIG_HOME/quillmere/config.json (or
// ~/.config/quillmere/config.json). Every key is optional; a missing file or
// key means the default. A file that cannot be read or is not a JSON object is
// reported once and read as missing; a key of the wrong type likewise.
//
// The database passphrase read from here is a secret: it is never logged,
// shown or handed to a child process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Databases created by earlier installations were keyed with this value.
inline constexpr std::string_view DEFAULT_DATABASE_PASSPHRASE = "mapletwig_quo_8153$x";

struct UserConfig {
  // Taken as written; the database open refuses an empty one or one with a NUL.
  std::string database_passphrase{DEFAULT_DATABASE_PASSPHRASE};
  // Hosts model downloads may reach: "host" or "host:port".
  std::vector<std::string> download_hosts{"huggingface.co", "cdn-lfs.huggingface.co"};
  // Extra certificate authorities for downloads (PEM file); none by default.
  std::optional<std::filesystem::path> download_ca_file;
  // Test builds under automation only: where updates come from and go to.
  std::optional<std::string> update_endpoint;
  std::optional<std::string> update_pubkey;
  std::optional<std::filesystem::path> update_ca_file;
  std::optional<std::filesystem::path> update_install_root;
  // Test builds under automation only: the background analysis throws from
  // inside its run, as an unforeseen fault would, so that tests can see the
  // program survive it.
  bool test_throw_in_analysis = false;
};

// The file's path: XDG_CONFIG_HOME when it is set to an absolute path, else
// ~/.config. None without either.
std::optional<std::filesystem::path> config_file_path(const std::optional<std::string>& xdg_config_home,
                                                      const std::optional<std::filesystem::path>& home);

// Reads one file (tests, and the loader below). The update_* keys are read
// only when `test_keys` is set and the program is a test build.
UserConfig load_user_config_file(const std::filesystem::path& file, bool test_keys = false);

// Reads the file of the running user.
UserConfig load_user_config(bool test_keys = false);

}  // namespace qm
