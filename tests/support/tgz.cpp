/*
 * Builds gzip-compressed tar archives in memory with libarchive, from entries that may be links,
 * devices or pipes as well as files and folders. The text helpers encode and decode base64 and
 * replace substrings.
 */
#include "support/tgz.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <stdexcept>

namespace qm::test {

std::string tgz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive hands over compressed blocks through this callback, which appends them to out.
  // Returning n reports the whole block as taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.perm);
    // Only regular files carry data; for the other types the size stays 0 and no data is written
    // after the header.
    la_int64_t size = 0;
    switch (e.type) {
      case TarEntry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        size = static_cast<la_int64_t>(e.content.size());
        break;
      case TarEntry::Dir: archive_entry_set_filetype(ae, AE_IFDIR); break;
      case TarEntry::Link:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case TarEntry::HardLink:
        // A hard link is stored as a regular file that also names its target.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case TarEntry::Device:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
      case TarEntry::Fifo: archive_entry_set_filetype(ae, AE_IFIFO); break;
    }
    archive_entry_set_size(ae, size);
    if (archive_write_header(a, ae) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (size > 0) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and flushes the compressor, so out is complete only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string base64(const std::string& s) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i instead of subtracting from the size avoids wrapping below zero when the input has
  // fewer than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended. "Man" is 0x4D616E,
    // which splits into 19, 22, 5 and 46: "TWFu".
    uint32_t n = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
  }
  // One byte left over gives two characters and two pads, as "M" to "TQ=="; two bytes give three
  // and one pad, as "Ma" to "TWE=".
  if (i + 1 == s.size()) {
    uint32_t n = uint32_t(uint8_t(s[i])) << 16;
    out += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    uint32_t n = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8;
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
  }
  return out;
}

std::string unbase64(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    // Padding, line breaks and other characters outside the alphabet are skipped, not rejected.
    if (v < 0) continue;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is taken once 8 bits are waiting. "TQ==" collects 12 bits, gives "M" and drops the 4
    // left over.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement containing from is not replaced
  // again: "a" to "aa" turns "aba" into "aabaa". from must not be empty, since an empty string
  // matches everywhere and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace qm::test
