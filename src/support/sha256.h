#pragma once
// Incremental SHA-256 over OpenSSL's EVP interface, rendered as 64 lowercase
// hexadecimal digits.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qm {

class Sha256 {
 public:
  // None only when the library cannot provide the algorithm.
  static std::optional<Sha256> create();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256();

  void update(const void* data, size_t n);
  // Ends the digest; the object is spent afterwards. None on a library failure.
  std::optional<std::string> finish_hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const;
  };
  explicit Sha256(evp_md_ctx_st* c) : ctx_(c) {}
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  bool ok_ = true;
};

// The digest of a whole string (tests, small inputs).
std::string sha256_hex(std::string_view data);

}  // namespace qm
