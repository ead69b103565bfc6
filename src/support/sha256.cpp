/*
 * Computes SHA-256 digests piece by piece: create, any number of updates, then one finish_hex. A
 * failed update is not reported at once but remembered in ok_, and finish_hex then returns
 * nothing.
 */
#include "support/sha256.h"

#include <openssl/evp.h>

#include <string_view>

namespace qm {

void Sha256::Free::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

Sha256::~Sha256() = default;

std::optional<Sha256> Sha256::create() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) return std::nullopt;
  if (EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    return std::nullopt;
  }
  return Sha256(c);
}

void Sha256::update(const void* data, size_t n) {
  // Empty input is skipped, so a null pointer with n of 0 is fine.
  if (ok_ && n > 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1) ok_ = false;
}

std::optional<std::string> Sha256::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return std::nullopt;
  // Marks the object as spent: later updates do nothing and a second finish_hex returns nothing.
  ok_ = false;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 0x0f]);
  }
  return hex;
}

std::string sha256_hex(std::string_view data) {
  auto h = Sha256::create();
  // A failure gives an empty string, which no real digest equals.
  if (!h) return {};
  h->update(data.data(), data.size());
  return h->finish_hex().value_or(std::string());
}

}  // namespace qm
