/*
 * Runs the minisign command through the shell on files in a temporary directory: the constructor
 * makes the key pair, and each signature then uses its secret half.
 */
#include "support/update_signer.h"

#include "support/tgz.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm::test {
namespace {

// Closes the quotes around an inner one: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns void because ASSERT_EQ needs it; a failure leaves this function, not its caller.
void run(const std::string& cmd) {
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()), 0) << cmd;
}

}  // namespace

UpdateSigner::UpdateSigner() {
  run("minisign -G -W -p " + shell_quote((dir_ / "pub").string()) + " -s " + shell_quote((dir_ / "sec").string()));
  pubkey_ = base64(read_file(dir_ / "pub"));
}

std::string UpdateSigner::sign(const std::string& bytes, const std::string& comment, bool legacy) {
  // The counter gives each call its own file, f0, f1 and so on.
  std::filesystem::path file = dir_ / ("f" + std::to_string(n_++));
  write_file(file, bytes);
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quote((dir_ / "sec").string()) + " -m " +
      shell_quote(file.string()) + " -t " + shell_quote(comment));
  return base64(read_file(file.string() + ".minisig"));
}

}  // namespace qm::test
