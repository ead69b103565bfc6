#pragma once
// A minisign key pair made at test time (Debian's minisign), and signatures
// made with it, for update manifests and packages.

#include "support/temp_dir.h"

#include <string>

namespace qm::test {

class UpdateSigner {
 public:
  UpdateSigner();
  // The Base64 of the public key file, as the update_pubkey setting takes it.
  const std::string& pubkey() const { return pubkey_; }
  // The Base64 of the signature file minisign writes for `bytes`.
  std::string sign(const std::string& bytes, const std::string& comment, bool legacy = false);

 private:
  TempDir dir_;
  std::string pubkey_;
  int n_ = 0;
};

}  // namespace qm::test
