#pragma once
// A certificate authority and a server certificate for 127.0.0.1, made fresh
// for each test run, written as PEM files into a folder.

#include <filesystem>

namespace qm::test {

struct TestPki {
  std::filesystem::path ca_cert;      // the authority a client is told to trust
  std::filesystem::path server_cert;  // leaf for IP 127.0.0.1 and DNS localhost, signed by the authority
  std::filesystem::path server_key;
};

// Writes ca.pem, server.pem and server-key.pem into `dir`. Aborts the test on failure.
TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace qm::test
