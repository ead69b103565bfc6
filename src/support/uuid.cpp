/*
 * Reads random bytes from the kernel and turns them into lower-case hexadecimal, either as a UUID
 * with its version and variant bits set or as plain digits.
 */
#include "support/uuid.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qm::uuid {
namespace {
void fill_random(uint8_t* out, size_t size) {
  size_t got = 0;
  // getrandom may give fewer bytes than asked for, so the loop goes on from the first unfilled
  // byte.
  while (got < size) {
    ssize_t n = getrandom(out + got, size - got, 0);
    if (n < 0) std::abort();  // no source of randomness: nothing sound can go on
    got += static_cast<size_t>(n);
  }
}
}  // namespace

std::string new_v4() {
  std::array<uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  // Sets the version nibble: 0xAB becomes 0x4B, so the third group starts with 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, so the fourth group starts with 8, 9, a or b: 0xFF becomes 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string random_hex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  fill_random(b.data(), b.size());
  std::string out;
  out.reserve(bytes * 2);
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}
}  // namespace qm::uuid
