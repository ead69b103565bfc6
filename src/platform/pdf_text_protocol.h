#pragma once
// The record format between the program and its PDF text helper
// (quillmere-pdf-text): a one-byte tag, an 8-byte little-endian payload
// length, the payload.

#include <cstdint>
#include <string>

namespace qm::pdf_protocol {

enum class Tag : char { PageCount = 'N', Text = 'T', Error = 'E', Done = 'D' };

inline constexpr size_t kHeaderSize = 9;

inline std::string header(Tag tag, uint64_t length) {
  std::string h(kHeaderSize, '\0');
  h[0] = static_cast<char>(tag);
  for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return h;
}

inline uint64_t length_of(const char* header_bytes) {
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(header_bytes[1 + i]);
  return n;
}

inline std::string u32_bytes(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

inline uint32_t u32_of(const std::string& s) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<size_t>(i)]);
  return v;
}

}  // namespace qm::pdf_protocol
