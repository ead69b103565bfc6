#pragma once
// What a terms acceptance records about the machine: an identifier of this
// installation's machine and a description of the operating system. Both
// readers never fail; what they cannot find they report as "unknown" (the
// identifier) or leave out (the version).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sysinfo {

// A finished tool run: its wait status and standard output.
struct ToolRun {
  int status = 0;
  std::string out;
};

// Where the readers look. The defaults are the system's; tests replace them.
struct Sources {
  std::vector<std::filesystem::path> machine_id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::vector<std::filesystem::path> os_release_files{"/etc/os-release", "/usr/lib/os-release"};
  // The machine field of uname(2) as raw bytes, or the error text of the call.
  std::function<std::expected<std::string, std::string>()> uname_machine;
  // Runs a tool (absolute path, no search) with arguments; the error text
  // when it cannot be started.
  std::function<std::expected<ToolRun, std::string>(const std::filesystem::path&, const std::vector<std::string>&)>
      run_tool;
  std::filesystem::path uname_tool = "/usr/bin/uname";
  std::filesystem::path getconf_tool = "/usr/bin/getconf";

  static Sources system();
};

// The machine id (machine-id(5)) is never recorded as it is: what is recorded
// is an identifier derived from it for this application alone, a version 4
// UUID in lower-case hyphenated form (the derivation systemd's
// sd_id128_get_machine_app_specific uses). "unknown" when no file holds a
// valid id.
std::string read_device_id(const Sources& sources = Sources::system());

// "NAME VERSION [BITNESS]" from os-release(5) and the machine architecture,
// e.g. "Debian GNU/Linux 12.0.0 [64-bit]".
std::string read_os_version(const Sources& sources = Sources::system());

// The steps, for tests.
std::optional<std::array<uint8_t, 16>> parse_machine_id(std::string_view file_text);
std::string app_specific_id(const std::array<uint8_t, 16>& machine_id);
// The version as written into the text: one to three decimal numbers become
// three ("12" -> "12.0.0"); any other text is kept; empty stays empty.
std::string version_text(std::string_view version_id);
// The value of `key` in an os-release text (quotes and escapes removed).
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);
// "32-bit", "64-bit" or "unknown bitness".
std::string bitness(const Sources& sources);

}  // namespace qm::sysinfo
