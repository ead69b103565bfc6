#include "services/chat_text.h"

#include "support/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace qm::chat {

// One code point at s[i]: the value (negative for an invalid byte) and the
// position after it.
std::pair<UChar32, size_t> next_code_point(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto len = static_cast<int32_t>(s.size());
  auto at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, at, len, c);
  return {c, static_cast<size_t>(at)};
}

namespace {
constexpr size_t kExcerptBytes = 320;

bool is_keyword_char(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = static_cast<UCharCategory>(u_charType(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Non-overlapping occurrences of `needle` in `hay`, from the left. Discovery
// counts every linked document's text this way, so the common case is made
// fast: sixteen places at a time are tested for the needle's first and last
// byte together, and only those where both fit are compared in full.
// The places of one step (bit j of `mask`: place i + j) whose first and last
// byte fit: each that matches in full and overlaps no earlier one counts.
inline void take_candidates(uint32_t mask, size_t i, const char* s, std::string_view needle, size_t& next,
                            uint64_t& count) {
  const size_t k = needle.size();
  while (mask != 0) {
    const size_t p = i + static_cast<size_t>(__builtin_ctz(mask));
    mask &= mask - 1;
    if (p >= next && std::memcmp(s + p + 1, needle.data() + 1, k - 2) == 0) {
      ++count;
      next = p + k;
    }
  }
}

#if defined(__x86_64__)
// The same first pass as below, thirty-two places at a time, for processors
// that have the wider vectors; `i`, `next` and `count` carry on from it.
__attribute__((target("avx2"))) void occurrences_wide(const char* s, size_t n, std::string_view needle, size_t& i,
                                                     size_t& next, uint64_t& count) {
  const size_t k = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[k - 1]);
  for (; i + k - 1 + 32 <= n; i += 32) {
    const __m256i at_first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i at_last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + k - 1));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(at_first, first), _mm256_cmpeq_epi8(at_last, last))));
    take_candidates(mask, i, s, needle, next, count);
  }
}

bool has_wide_vectors() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

uint64_t occurrences(std::string_view hay, std::string_view needle) {
  const size_t k = needle.size();
  if (k == 0 || hay.size() < k) return 0;
  if (k == 1) return static_cast<uint64_t>(std::count(hay.begin(), hay.end(), needle[0]));
  const char* s = hay.data();
  const size_t n = hay.size();
  uint64_t count = 0;
  size_t next = 0;  // where the next occurrence may begin: none overlaps the one before
  size_t i = 0;
#if defined(__x86_64__)
  if (has_wide_vectors()) occurrences_wide(s, n, needle, i, next, count);
#endif
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[k - 1]);
  for (; i + k - 1 + 16 <= n; i += 16) {
    const __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k - 1));
    auto mask = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at_first, first), _mm_cmpeq_epi8(at_last, last))));
    take_candidates(mask, i, s, needle, next, count);
  }
#endif
  for (size_t p = std::max(i, next); p + k <= n;) {
    if (s[p] == needle[0] && std::memcmp(s + p, needle.data(), k) == 0) {
      ++count;
      p += k;
    } else {
      ++p;
    }
  }
  return count;
}

// A keyword listed k times adds k times its count: each distinct one is scanned once.
uint64_t score_lowered(std::string_view lower_text, const std::vector<std::string>& keywords) {
  std::vector<std::pair<std::string_view, uint64_t>> distinct;
  for (const auto& k : keywords) {
    auto it = std::find_if(distinct.begin(), distinct.end(), [&](const auto& d) { return d.first == k; });
    if (it == distinct.end()) distinct.emplace_back(k, 1);
    else ++it->second;
  }
  uint64_t score = 0;
  for (const auto& [k, times] : distinct) score += occurrences(lower_text, k) * times;
  return score;
}

// Lower-cases `n` ASCII bytes from `src` into `dst` (which may be `src`
// itself), sixteen at a time; false when a byte past ASCII turns up, with
// `dst` then only partly written.
bool lower_ascii(const char* src, char* dst, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i before_a = _mm_set1_epi8('A' - 1);
  const __m128i after_z = _mm_set1_epi8('Z' + 1);
  const __m128i to_lower = _mm_set1_epi8(32);
  for (; i + 16 <= n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (_mm_movemask_epi8(c) != 0) return false;
    const __m128i capital = _mm_and_si128(_mm_cmpgt_epi8(c, before_a), _mm_cmpgt_epi8(after_z, c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_add_epi8(c, _mm_and_si128(capital, to_lower)));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c & 0x80) return false;
    dst[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
  return true;
}

bool is_ascii(std::string_view s) {
  size_t i = 0;
#ifdef __SSE2__
  __m128i high = _mm_setzero_si128();
  for (; i + 16 <= s.size(); i += 16)
    high = _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
  if (_mm_movemask_epi8(high) != 0) return false;
#endif
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  return true;
}

// The full lower-case mapping; ASCII text (the common case) maps byte by byte
// to the same result without the round trip through UTF-16.
std::string lowered(std::string_view s) {
  std::string out(s.size(), '\0');
  if (lower_ascii(s.data(), out.data(), s.size())) return out;
  return utf8::to_lower(s);
}
}  // namespace

// ---- Keywords and excerpts -----------------------------------------------

std::vector<std::string> tokenize_keywords(std::string_view text, const StopSet& stop) {
  std::vector<std::string> out;
  auto keep = [&](size_t begin, size_t end) {
    if (end <= begin) return;
    std::string word = utf8::to_lower(text.substr(begin, end - begin));
    if (word.size() > 2 && !stop.contains(word)) out.push_back(std::move(word));
  };
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto [c, next] = next_code_point(text, i);
    if (!is_keyword_char(c)) {
      keep(start, i);
      start = next;
    }
    i = next;
  }
  keep(start, text.size());
  return out;
}

std::vector<std::string> extract_keywords(std::string_view question) {
  StopSet stop(CHAT_STOP_WORDS.begin(), CHAT_STOP_WORDS.end());
  return tokenize_keywords(question, stop);
}

uint64_t count_occurrences(std::string_view text, const std::vector<std::string>& keywords, size_t max_bytes) {
  if (keywords.empty()) return 0;
  return score_lowered(lowered(utf8::prefix(text, max_bytes)), keywords);
}

uint64_t count_occurrences(std::string&& text, const std::vector<std::string>& keywords, size_t max_bytes) {
  if (keywords.empty()) return 0;
  text.resize(utf8::prefix(text, max_bytes).size());
  if (!is_ascii(text)) return score_lowered(utf8::to_lower(text), keywords);
  lower_ascii(text.data(), text.data(), text.size());
  return score_lowered(text, keywords);
}

Result<db::Connection::ValuePrefix> read_text_prefix(db::Connection& conn, int64_t rowid, std::string_view type,
                                                     size_t max_bytes) {
  if (type == "null") return db::Connection::ValuePrefix{};
  if (type != "text") return std::unexpected(AppError::database(0, fmt::format("Text expected, found {}", type)));
  return conn.read_prefix("documents", "extracted_text", rowid, max_bytes + 1);
}

uint64_t keyword_score(std::string_view text, const std::vector<std::string>& keywords) {
  return count_occurrences(text, keywords, kScanBytes);
}

std::vector<std::string> find_relevant_excerpts(std::string_view text, std::string_view question,
                                                size_t max_count) {
  auto keywords = extract_keywords(question);
  if (keywords.empty() || max_count == 0) return {};
  std::string_view scan = utf8::prefix(text, kScanBytes);

  struct Scored {
    std::string_view sentence;
    uint64_t score;
  };
  std::vector<Scored> kept;
  auto take = [&](size_t begin, size_t end) {
    std::string_view s = utf8::trim(scan.substr(begin, end - begin));
    if (s.empty()) return;
    uint64_t score = score_lowered(lowered(s), keywords);
    if (score > 0) kept.push_back({s, score});
  };
  size_t start = 0;
  for (size_t i = 0; i < scan.size(); ++i) {
    char c = scan[i];
    if (c == '.' || c == '!' || c == '?') {
      take(start, i + 1);
      start = i + 1;
    }
  }
  take(start, scan.size());

  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string> out;
  for (size_t k = 0; k < kept.size() && k < max_count; ++k) {
    std::string_view s = kept[k].sentence;
    if (s.size() <= kExcerptBytes) {
      out.emplace_back(s);
      continue;
    }
    std::string_view cut = utf8::prefix(s, kExcerptBytes);
    size_t last_space = std::string_view::npos;
    for (size_t i = 0; i < cut.size();) {
      auto [c, next] = next_code_point(cut, i);
      if (c >= 0 && u_isUWhiteSpace(c)) last_space = i;
      i = next;
    }
    if (last_space != std::string_view::npos) cut = cut.substr(0, last_space);
    out.push_back(std::string(cut) + "...");
  }
  return out;
}

}  // namespace qm::chat
