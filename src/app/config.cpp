/*
 * Finds the user's JSON configuration file, reads it whole and builds a UserConfig from it,
 * starting with the defaults and replacing a field when its key holds a usable value.
 * load_user_config works out the path from the process environment and passes it to
 * load_user_config_file, which reads, parses and then checks key by key. No problem reaches the
 * caller as an error: it goes to the log, and the defaults stay in force. Nothing is cached, so
 * each call reads the file again.
 */
#include "app/config.h"

#include "support/error.h"
#include "support/json.h"
#include "support/log.h"
#include "support/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qm {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::config";

enum class ReadOutcome { Ok, Missing, Failed };

// On a failure part way through, out may already hold some of the file, so it is to be used only
// after Ok. err is set for the other two outcomes.
ReadOutcome read_whole_file(const fs::path& file, std::string& out, int& err) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    // ENOENT alone counts as missing, which the caller accepts silently; a permission error, for
    // instance, is a failure and gets logged.
    return err == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      err = errno;
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Ok;
}

// Names the key and the wanted type but leaves out the value found, so nothing the user wrote
// under the key reaches the log.
void wrong_type(const fs::path& file, std::string_view key, std::string_view wanted) {
  QM_ERROR(kTarget, "Configuration file {}: \"{}\" must be {}; using the default", file.string(), key, wanted);
}

}  // namespace

// With XDG_CONFIG_HOME=/cfg the answer is /cfg/quillmere/config.json; with it unset, empty or
// "cfg", the home directory decides.
std::optional<fs::path> config_file_path(const std::optional<std::string>& xdg_config_home,
                                         const std::optional<fs::path>& home) {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules say.
  if (xdg_config_home && !xdg_config_home->empty() && fs::path(*xdg_config_home).is_absolute()) {
    return fs::path(*xdg_config_home) / "quillmere" / "config.json";
  }
  if (home) return *home / ".config" / "quillmere" / "config.json";
  return std::nullopt;
}

UserConfig load_user_config_file(const fs::path& file, [[maybe_unused]] bool test_keys) {
  UserConfig config;
  std::string text;
  int err = 0;
  switch (read_whole_file(file, text, err)) {
    case ReadOutcome::Missing: return config;
    case ReadOutcome::Failed:
      QM_ERROR(kTarget, "Cannot read configuration file {}: {}; using the defaults", file.string(),
               os_error_text(err));
      return config;
    case ReadOutcome::Ok: break;
  }

  // The parser itself rather than parse_json: only its error knows the byte position the log line reports.
  json doc;
  try {
    // An empty file is not valid JSON either, so it ends in the handler below and is logged,
    // unlike a missing one.
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    // The parser's own message quotes the text it read, which may be the
    // passphrase: only the position is reported.
    QM_ERROR(kTarget, "Configuration file {} is not valid JSON (error at byte {}); using the defaults", file.string(),
             e.byte);
    return config;
  }
  if (!doc.is_object()) {
    QM_ERROR(kTarget, "Configuration file {} is not a JSON object; using the defaults", file.string());
    return config;
  }

  if (auto it = doc.find("database_passphrase"); it != doc.end()) {
    if (it->is_string()) config.database_passphrase = it->get<std::string>();
    else wrong_type(file, "database_passphrase", "a string");
  }
  if (auto it = doc.find("download_hosts"); it != doc.end()) {
    bool ok = it->is_array();
    // Collected aside and taken over as a whole: one empty or non-text entry rejects the list and
    // keeps the default hosts. An empty array passes and leaves no hosts.
    std::vector<std::string> hosts;
    if (ok) {
      for (const auto& h : *it) {
        if (!h.is_string() || h.get_ref<const std::string&>().empty()) {
          ok = false;
          break;
        }
        hosts.push_back(h.get<std::string>());
      }
    }
    if (ok) config.download_hosts = std::move(hosts);
    else wrong_type(file, "download_hosts", "a list of \"host\" or \"host:port\" texts");
  }
  if (auto it = doc.find("download_ca_file"); it != doc.end()) {
    if (it->is_string()) {
      const auto& p = it->get_ref<const std::string&>();
      // An empty path or a null leaves the field unset without a log line.
      if (!p.empty()) config.download_ca_file = fs::path(p);
    } else if (!it->is_null()) {
      wrong_type(file, "download_ca_file", "a file path");
    }
  }
#ifdef QUILLMERE_TEST_BUILD
  // Lets a test point the updater at a loopback server, a key made at test
  // time and a temporary installation, or break the analysis on purpose.
  // Release builds never read these.
  if (test_keys) {
    // Null counts as absent and is not logged; another non-text value is logged and also yields
    // nothing.
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto it = doc.find(key);
      if (it == doc.end() || it->is_null()) return std::nullopt;
      if (it->is_string()) return it->get<std::string>();
      wrong_type(file, key, "a string");
      return std::nullopt;
    };
    config.update_endpoint = text_of("update_endpoint");
    config.update_pubkey = text_of("update_pubkey");
    if (auto p = text_of("update_ca_file")) config.update_ca_file = fs::path(*p);
    if (auto p = text_of("update_install_root")) config.update_install_root = fs::path(*p);
    if (auto it = doc.find("test_throw_in_analysis"); it != doc.end()) {
      if (it->is_boolean()) config.test_throw_in_analysis = it->get<bool>();
      else wrong_type(file, "test_throw_in_analysis", "true or false");
    }
  }
#endif
  return config;
}

UserConfig load_user_config(bool test_keys) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  auto file = config_file_path(xdg ? std::optional<std::string>(xdg) : std::nullopt,
                               PathsEnvironment::from_process().home);
  if (!file) return UserConfig{};
  return load_user_config_file(*file, test_keys);
}

}  // namespace qm
