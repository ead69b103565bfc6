#pragma once
// Application updates: a signed manifest over HTTPS, packages signed in the
// minisign format (Ed25519) and checked before any byte is kept, installed as
// a new version folder beside the running one. Nothing from a package is run.

#include "support/error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::updater {

// Where updates come from and go to; fixed when the program is built (test
// builds may point them elsewhere under automation).
struct Config {
  std::string endpoint;  // https, ending in "/latest.json"
  std::string pubkey;    // Base64 of a minisign public-key file
  std::optional<std::filesystem::path> ca_file;       // one extra trusted authority
  std::optional<std::filesystem::path> install_root;  // none: found from the running executable
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_timeout{60'000};
  uint64_t max_manifest_bytes = 1 << 20;
  uint64_t max_package_bytes = 512ull << 20;
  uint64_t max_extracted_bytes = 2ull << 30;
  uint64_t max_entries = 20'000;
};

// The version this program is.
inline constexpr std::string_view CURRENT_VERSION = "0.1.0";
// "linux-" and the machine name of uname(2), e.g. "linux-x86_64".
std::string platform_key();

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};
// SemVer 2.0.0, strictly (no "v", no leading zeros, build metadata allowed and ignored).
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: <0, 0, >0.
int compare(const SemVer& a, const SemVer& b);

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};
// From the Base64 of a minisign public-key file (its second line is the key).
Result<PublicKey> parse_public_key(std::string_view base64_file);
// Checks a minisign signature file against `data`: key id, algorithm ("Ed"
// over the bytes, "ED" over their BLAKE2b-512), the signature, the global
// signature over signature and trusted comment, and the trusted comment.
VoidResult verify(const PublicKey& key, std::string_view signature_file, std::string_view data,
                  std::string_view trusted_comment);

std::optional<std::string> base64_decode(std::string_view text);

struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string platform;
  std::string url;
  std::string signature;  // Base64 of the signature file
};

class Updater {
 public:
  // Fails on a missing or malformed endpoint or key.
  static Result<Updater> create(Config config);

  // The manifest: an update strictly newer than this version, none, or the failure.
  Result<std::optional<FoundUpdate>> check() const;
  // The package's bytes, verified. on_chunk(length, announced total) per
  // received chunk; on_finished once the body is complete (before verifying).
  Result<std::string> download(const FoundUpdate& update,
                               const std::function<void(uint64_t, std::optional<uint64_t>)>& on_chunk,
                               const std::function<void()>& on_finished) const;
  // Unpacks the package into versions/<version> and points `current` at it.
  VoidResult install(const FoundUpdate& update, std::string_view bytes) const;

  const Config& config() const { return config_; }

 private:
  Updater(Config c, PublicKey k) : config_(std::move(c)), key_(k) {}
  Config config_;
  PublicKey key_;
};

// The installation root of an executable at <root>/versions/<v>/bin/<name>.
std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& executable);
// Extracts a gzip tar into `root`/versions/<version> and switches `current`.
VoidResult install_package(const std::filesystem::path& root, const std::string& version, std::string_view bytes,
                           const Config& limits);

}  // namespace qm::updater
