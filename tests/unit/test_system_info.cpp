// The machine identifier and the operating-system description recorded with
// each terms acceptance, on fixture files and scripted tools.

#include "platform/system_info.h"
#include "support/engine_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

using namespace qm;
using namespace qm::sysinfo;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// The exit code sits in the second byte of the status and the low byte is zero for a normal exit:
// exited(1) is 256, which WEXITSTATUS turns back into 1.
int exited(int code) { return code << 8; }  // a wait status of a normal exit

// Sources that read only the given files and run no real tool.
Sources fixture(std::vector<fs::path> machine_ids, std::vector<fs::path> os_release = {}) {
  Sources s;
  s.machine_id_files = std::move(machine_ids);
  s.os_release_files = std::move(os_release);
  // A fixed x86_64 settles the bitness without running a tool, which is why the expected
  // descriptions in the tests below end in [64-bit].
  s.uname_machine = [] { return std::string("x86_64"); };
  s.run_tool = [](const fs::path&, const std::vector<std::string>&) -> std::expected<ToolRun, std::string> {
    return std::unexpected("not started");
  };
  return s;
}

// Returns the standard output of a shell command. A command that cannot be started gives an empty
// string, and the exit status is not reported, so callers must check the text itself.
std::string run_text(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

TEST(DeviceId, DerivedFromTheMachineIdNeverTheIdItself) {
  TempDir dir;
  // This file ends in a line feed and the upper-case one does not; both forms are accepted and
  // give the same identifier.
  test::write_file(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
  // The HMAC-SHA256 derivation computed independently (Python's hmac module).
  EXPECT_EQ(read_device_id(fixture({dir / "machine-id"})), "97e7fe2c-24f9-4667-8e8a-a83a57453065");
  // Upper-case digits name the same id.
  test::write_file(dir / "upper", "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(read_device_id(fixture({dir / "upper"})), "97e7fe2c-24f9-4667-8e8a-a83a57453065");
}

// Compares the derivation with systemd's own implementation, using the real machine id. The test
// is skipped where the tool is absent or the id file does not parse.
TEST(DeviceId, MatchesSystemdsApplicationSpecificIdOnThisMachine) {
  if (::access("/usr/bin/systemd-id128", X_OK) != 0 || !parse_machine_id(test::read_file("/etc/machine-id")))
    GTEST_SKIP() << "no systemd-id128 or no readable /etc/machine-id";
  // The application id here has to equal the one used by read_device_id. Changing it on one side
  // only breaks the match, and changing it on both gives each machine a new identifier.
  std::string want = run_text("/usr/bin/systemd-id128 machine-id --app-specific=363bbbe5c1134b0c9620ea59892bb043");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  // Stops here if the tool printed an error or nothing, since the comparison would then be
  // meaningless.
  ASSERT_EQ(want.size(), 32u);
  std::string got = read_device_id();
  // The tool prints 32 plain digits, while the program adds four hyphens for a length of 36.
  // Removing them makes the two comparable.
  std::string plain;
  for (char c : got)
    if (c != '-') plain += c;
  EXPECT_EQ(plain, want);
  EXPECT_EQ(got.size(), 36u);
}

TEST(DeviceId, UnknownCasesAndTheSecondFile) {
  TempDir dir;
  const std::string good = "0123456789abcdef0123456789abcdef\n";
  test::write_file(dir / "good", good);
  struct Case {
    const char* what;
    std::optional<std::string> first;  // none: the file is missing
    std::string id;
  };
  // Only exactly 32 hexadecimal digits count as an id. One digit fewer or more, a letter beyond f,
  // or hyphens all give "unknown" and not an id derived from bad input.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "unknown"},
      {"empty", "", "unknown"},
      {"first boot", "uninitialized\n", "unknown"},
      {"31 digits", "0123456789abcdef0123456789abcde\n", "unknown"},
      {"33 digits", "0123456789abcdef0123456789abcdef0\n", "unknown"},
      {"not hexadecimal", "0123456789abcdef0123456789abcdeg\n", "unknown"},
      {"UUID form", "01234567-89ab-cdef-0123-456789abcdef\n", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path first = dir / "first";
    // Removes the file left by the previous case, so that the "missing" case really has none.
    // Removing an absent file is not an error.
    fs::remove(first);
    if (c.first) test::write_file(first, *c.first);
    // With one unusable source the result is the word "unknown". With a good second file the
    // search continues to it, so a bad first file does not end the lookup.
    EXPECT_EQ(read_device_id(fixture({first})), c.id);
    // The second file stands in for a first that gives no id.
    EXPECT_EQ(read_device_id(fixture({first, dir / "good"})), "97e7fe2c-24f9-4667-8e8a-a83a57453065");
  }
  // A directory in place of the file.
  EXPECT_EQ(read_device_id(fixture({dir.path()})), "unknown");
}

TEST(OsVersion, OsReleaseVariants) {
  struct Case {
    const char* what;
    std::string text;
    std::string os;
  };
  // The first case includes PRETTY_NAME to show that the description is built from NAME and
  // VERSION_ID instead.
  const std::vector<Case> cases = {
      {"Debian 12", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12.0.0 [64-bit]"},
      {"two parts", "NAME=Ubuntu\nVERSION_ID=\"24.04\"\n", "Ubuntu 24.4.0 [64-bit]"},
      {"three parts, single quotes", "NAME='Fedora Linux'\nVERSION_ID='40.1.2'\n", "Fedora Linux 40.1.2 [64-bit]"},
      {"four parts kept", "NAME=X\nVERSION_ID=1.2.3.4\n", "X 1.2.3.4 [64-bit]"},
      {"not a number kept", "NAME=Arch\nVERSION_ID=rolling\n", "Arch rolling [64-bit]"},
      {"trailing dot kept", "NAME=X\nVERSION_ID=12.\n", "X 12. [64-bit]"},
      {"no version", "NAME=\"Arch Linux\"\nID=arch\n", "Arch Linux [64-bit]"},
      {"empty version", "NAME=Y\nVERSION_ID=\"\"\n", "Y [64-bit]"},
      {"no name", "VERSION_ID=3\n", "Linux 3.0.0 [64-bit]"},
      {"empty name", "NAME=\"\"\nVERSION_ID=3\n", "Linux 3.0.0 [64-bit]"},
      {"comments, blanks, escapes", "# NAME=Commented\n\n  NAME=\"A \\\"quoted\\\" \\$name\"  \nVERSION_ID=7\n",
       "A \"quoted\" $name 7.0.0 [64-bit]"},
      {"empty file", "", "Linux [64-bit]"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same file, so no text from the case before remains.
    test::write_file(dir / "os-release", c.text);
    EXPECT_EQ(read_os_version(fixture({}, {dir / "os-release"})), c.os);
  }
}

TEST(OsVersion, UnreadableFileWarnsAndTheNextIsRead) {
  TempDir dir;
  test::write_file(dir / "usr-lib", "NAME=Fallback\nVERSION_ID=1.5\n");
  test::LogCapture log;
  // The first path does not exist, so the second file supplies the name. In the next call no other
  // file is left, and the description falls back to Linux without a version.
  EXPECT_EQ(read_os_version(fixture({}, {dir / "etc", dir / "usr-lib"})), "Fallback 1.5.0 [64-bit]");
  EXPECT_EQ(read_os_version(fixture({}, {dir / "etc"})), "Linux [64-bit]");
  std::string text = log.finish();
  EXPECT_NE(text.find("WARN quillmere_desktop_lib::platform::system_info: Failed to read " + (dir / "etc").string() +
                      ": No such file or directory (os error 2)"),
            std::string::npos)
      << text;
}

// Follows the chain of sources: the native call first, then the uname tool if that call fails or
// its text is not UTF-8, and getconf when the machine name does not settle the answer.
TEST(OsVersion, BitnessTable) {
  using Uname = std::expected<std::string, std::string>;
  struct Case {
    const char* what;
    // An unexpected value here stands for a failing native call, and its text must reappear in the
    // logged error.
    Uname native;
    std::optional<ToolRun> uname_tool;  // none: cannot be started
    std::optional<std::string> getconf;  // none: cannot be started
    std::string bits;
    std::string log;  // an expected ERROR line, or empty
  };
  // Whitespace after the tool's machine name is tolerated, as in "i386 " with a line feed. The
  // getconf answer is matched strictly: 64 with a line feed gives 64-bit, but 64 without one gives
  // "unknown bitness". In the case where the uname tool exits with 1, the error is logged and
  // getconf still supplies the answer.
  const std::vector<Case> cases = {
      {"x86_64", Uname("x86_64"), std::nullopt, std::nullopt, "64-bit", ""},
      {"arm64", Uname("arm64"), std::nullopt, std::nullopt, "64-bit", ""},
      {"i386", Uname("i386"), std::nullopt, std::nullopt, "32-bit", ""},
      {"aarch64 asks getconf", Uname("aarch64"), std::nullopt, "64\n", "64-bit", ""},
      {"i686 asks getconf", Uname("i686"), std::nullopt, "32\n", "32-bit", ""},
      {"getconf without line feed", Uname("riscv64"), std::nullopt, "64", "unknown bitness", ""},
      {"getconf other", Uname("riscv64"), std::nullopt, "128\n", "unknown bitness", ""},
      {"no getconf", Uname("riscv64"), std::nullopt, std::nullopt, "unknown bitness", ""},
      {"call fails, tool answers", std::unexpected("Operation not permitted (os error 1)"),
       ToolRun{exited(0), "x86_64\n"}, std::nullopt, "64-bit",
       "ERROR quillmere_desktop_lib::platform::system_info: Failed to invoke native uname: Operation not permitted (os error 1)"},
      {"not UTF-8, tool answers", Uname("x86\xff"), ToolRun{exited(0), "i386 \n"}, std::nullopt, "32-bit",
       "ERROR quillmere_desktop_lib::platform::system_info: Failed to convert uname value to string: invalid utf-8 sequence"},
      {"tool fails too", std::unexpected("e"), ToolRun{exited(1), "x86_64\n"}, "64\n", "64-bit",
       "ERROR quillmere_desktop_lib::platform::system_info: 'uname -m' failed with status: exit status: 1"},
      {"tool cannot start", std::unexpected("e"), std::nullopt, std::nullopt, "unknown bitness",
       "ERROR quillmere_desktop_lib::platform::system_info: Failed to invoke 'uname -m': not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sources s;
    s.uname_machine = [&] { return c.native; };
    // The function is stored in s and also refers to s for the tool paths, so s has to stay alive
    // while the function is in use.
    s.run_tool = [&](const fs::path& program, const std::vector<std::string>& args) -> std::expected<ToolRun, std::string> {
      if (program == s.uname_tool && args == std::vector<std::string>{"-m"}) {
        // If the case says that the tool cannot be started, control falls through to the "not
        // started" result at the end.
        if (c.uname_tool) return *c.uname_tool;
      } else if (program == s.getconf_tool && args == std::vector<std::string>{"LONG_BIT"}) {
        if (c.getconf) return ToolRun{exited(0), *c.getconf};
      } else {
        // A command with any other program or arguments fails the test, so changing how the tools
        // are called requires updating this table.
        ADD_FAILURE() << "unexpected tool " << program;
      }
      return std::unexpected("not started");
    };
    test::LogCapture log;
    EXPECT_EQ(bitness(s), c.bits);
    std::string text = log.finish();
    // Cases without an expected line must log nothing at all. A missing getconf is therefore
    // silent, unlike a failing uname.
    if (!c.log.empty()) EXPECT_NE(text.find(c.log), std::string::npos) << text;
    else EXPECT_EQ(text, "");
  }
}

TEST(OsVersion, ThisMachineWithTheRealTools) {
  // The real getconf answers on this machine, and the text has its form.
  Sources s = Sources::system();
  // This machine name does not settle the bitness by itself, so the real getconf has to be run.
  s.uname_machine = [] { return std::string("riscv128"); };
  // The pointer size of the test program serves as an independent answer to compare with.
  EXPECT_EQ(bitness(s), sizeof(void*) == 8 ? "64-bit" : "32-bit");
  // Uses the real system files, whose content varies by machine, so only the ending is checked. An
  // ending of "unknown bitness" would fail.
  std::string os = read_os_version();
  EXPECT_TRUE(os.ends_with(" [64-bit]") || os.ends_with(" [32-bit]")) << os;
}
