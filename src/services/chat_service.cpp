#include "services/chat_service.h"

#include "db/narrow.h"
#include "services/context_discovery.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"
#include "support/uuid.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <limits>

namespace qm::chat_service {

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::services::chat_service";

constexpr size_t kScanBytes = 80'000;
constexpr size_t kExcerptBytes = 320;
constexpr size_t kDiscoveryMax = 2;
constexpr size_t kMaxDocuments = 3;
constexpr uint32_t kHistoryMessages = 6;
constexpr size_t kMaxKeyPoints = 5;
constexpr size_t kMaxActionItems = 10;
constexpr size_t kPromptExcerpts = 3;
constexpr size_t kSourceExcerpts = 2;
constexpr size_t kDocumentTextBytes = 16'000;
// What the stored analyses (summary, topics, key points, action items) may
// take of the prompt, shared by the documents as the text budget is: with the
// text's 16,000 bytes it leaves room in the engine's 8,192-token context for
// the instructions, the history and the answer.
constexpr size_t kAnalysisBytes = 8'000;
constexpr size_t kLoggedPromptBytes = 2'000;
constexpr size_t kDocumentTypeBytes = 50;

std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

// The engine's refusal of a prompt longer than its context.
bool exceeds_context(const AppError& e) {
  return e.kind() == ErrorKind::InferenceFailed &&
         e.display().find("exceeds the available context size") != std::string::npos;
}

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

std::string_view role_text(Role r) { return r == Role::User ? "user" : "assistant"; }

Result<StoredChatMessage> read_message(db::Statement& st) {
  StoredChatMessage m;
  auto id = st.text(0);
  if (!id) return fail(id.error());
  auto role = st.text(1);
  if (!role) return fail(role.error());
  auto content = st.text(2);
  if (!content) return fail(content.error());
  auto sources = st.opt_text(3);
  if (!sources) return fail(sources.error());
  auto created = st.text(4);
  if (!created) return fail(created.error());
  m.id = std::move(*id);
  m.role = std::move(*role);
  m.content = std::move(*content);
  m.sources = parse_sources(*sources);
  m.created_at = std::move(*created);
  return m;
}

Result<uint32_t> count_messages(db::Connection& conn, const std::string& session_id) {
  return conn.query_row("SELECT COUNT(*) FROM chat_messages WHERE session_id = ?", {session_id},
                        [](db::Statement& st) { return db::read_int<uint32_t>(st, 0); });
}

// A source read from a stored element; none when it is not a valid source.
std::optional<ChatSource> read_source(const json& v) {
  // A page is null or a 32-bit integer; false for anything else.
  auto read_page = [](const json& p, std::optional<int32_t>& out) {
    out.reset();
    if (p.is_null()) return true;
    if (!p.is_number_integer()) return false;
    if (p.is_number_unsigned()) {
      auto u = p.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
      out = static_cast<int32_t>(u);
      return true;
    }
    auto i = p.get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(i);
    return true;
  };
  ChatSource s;
  if (v.is_array()) {
    if (v.size() != 3 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    std::optional<int32_t> page;
    if (!read_page(v[2], page)) return std::nullopt;
    return ChatSource{v[0].get<std::string>(), v[1].get<std::string>(), page};
  }
  if (!v.is_object()) return std::nullopt;
  bool have_id = false, have_excerpt = false, have_page = false;
  for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
    if (key == "document_id") {
      if (have_id || !value.is_string()) return std::nullopt;
      s.document_id = value.get<std::string>();
      have_id = true;
    } else if (key == "excerpt") {
      if (have_excerpt || !value.is_string()) return std::nullopt;
      s.excerpt = value.get<std::string>();
      have_excerpt = true;
    } else if (key == "page") {
      if (have_page) return std::nullopt;
      if (!read_page(value, s.page)) return std::nullopt;
      have_page = true;
    }
  }
  if (!have_id || !have_excerpt) return std::nullopt;
  return s;
}

// A file name or document type as one line of the instructions: control
// characters and the Unicode line and paragraph separators become spaces.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [c, next] = next_code_point(s, i);
    if (c >= 0 && (u_charType(c) == U_CONTROL_CHAR || c == 0x2028 || c == 0x2029)) out.push_back(' ');
    else out.append(s.substr(i, next - i));
    i = next;
  }
  return out;
}

struct DocumentContext {
  std::string document_id;
  std::string filename;
  std::string text;
  std::optional<json> insights;
};

// The string elements of an array member of the insights object.
std::vector<std::string> string_elements(const std::optional<json>& insights, const char* key) {
  std::vector<std::string> out;
  if (!insights || !insights->is_object()) return out;
  auto it = insights->find(key);
  if (it == insights->end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<std::string> string_member(const std::optional<json>& insights, const char* key) {
  if (!insights || !insights->is_object()) return std::nullopt;
  auto it = insights->find(key);
  if (it == insights->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The writes of one step of the turn, in order, in one transaction that is
// committed before the turn goes on (one commit where each write would be
// one). Each write runs in a savepoint of its own: one that fails undoes only
// itself and ends the step with its failure, and the writes before it are
// committed all the same, as if each had been committed on its own.
VoidResult write_step(db::Connection& conn, std::initializer_list<std::function<VoidResult()>> writes) {
  if (auto r = conn.execute("SAVEPOINT chat_step"); !r) return fail(r.error());
  VoidResult outcome;
  size_t written = 0;
  for (const auto& write : writes) {
    outcome = db::with_savepoint(conn, "chat_write", write);
    if (!outcome) break;
    ++written;
  }
  if (!conn.in_transaction()) {
    // The failure rolled the whole transaction back (a full disk or an I/O
    // error does): what stood before it is written again, each on its own.
    auto it = writes.begin();
    for (size_t i = 0; i < written; ++i, ++it)
      if (auto r = (*it)(); !r) return r;
    return outcome;
  }
  if (auto r = conn.execute("RELEASE chat_step"); !r) {
    (void)conn.execute("ROLLBACK TO chat_step");
    (void)conn.execute("RELEASE chat_step");
    return fail(r.error());
  }
  return outcome;
}

// The turn looks at no more of a text than the first 80,000 bytes (ranking and
// excerpts; the text excerpt is shorter): only those are read, unless they are
// all white space and the rest decides whether the document takes part.
std::optional<DocumentContext> load_context(db::Connection& conn, const std::string& id) {
  auto row = conn.query_row(
      "SELECT rowid, filename, typeof(extracted_text) FROM documents WHERE id = ?", {id},
      [&](db::Statement& st) -> Result<std::pair<std::string, std::string>> {
        auto rowid = st.i64(0);
        if (!rowid) return fail(rowid.error());
        auto name = st.text(1);
        if (!name) return fail(name.error());
        auto type = st.text(2);
        if (!type) return fail(type.error());
        auto text = read_text_prefix(conn, *rowid, *type, kScanBytes);
        if (text && text->bytes.size() < text->size &&
            utf8::trim(utf8::prefix(text->bytes, kScanBytes)).empty())
          text = read_text_prefix(conn, *rowid, *type, text->size);
        if (!text) return fail(text.error());
        return std::pair{std::move(*name), std::move(text->bytes)};
      });
  if (!row) return std::nullopt;
  DocumentContext ctx{id, std::move(row->first), std::move(row->second), std::nullopt};
  auto raw = conn.query_row("SELECT entities FROM insights WHERE document_id = ?", {id},
                            [](db::Statement& st) { return st.text(0); });
  if (raw) ctx.insights = parse_json(*raw);
  return ctx;
}
}  // namespace

// ---- Records -------------------------------------------------------------

json to_json(const ChatSource& s) {
  json j = json::object();
  j["document_id"] = s.document_id;
  j["excerpt"] = s.excerpt;
  j["page"] = nullable(s.page);
  return j;
}

json to_json(const ChatSession& s) {
  json j = json::object();
  j["id"] = s.id;
  j["document_id"] = nullable(s.document_id);
  j["title"] = s.title;
  j["message_count"] = s.message_count;
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
  return j;
}

json to_json(const StoredChatMessage& m) {
  json j = json::object();
  j["id"] = m.id;
  j["role"] = m.role;
  j["content"] = m.content;
  if (m.sources) {
    json list = json::array();
    for (const auto& s : *m.sources) list.push_back(to_json(s));
    j["sources"] = std::move(list);
  }
  j["created_at"] = m.created_at;
  return j;
}

json to_json(const PaginatedResponse& p) {
  json j = json::object();
  json items = json::array();
  for (const auto& m : p.items) items.push_back(to_json(m));
  j["items"] = std::move(items);
  j["total"] = p.total;
  j["offset"] = p.offset;
  j["limit"] = p.limit;
  j["has_more"] = p.has_more;
  return j;
}

json to_json(const ChatReply& r) {
  json j = json::object();
  j["session_id"] = r.session_id;
  j["message"] = to_json(r.message);
  return j;
}

std::string sources_column(const std::vector<ChatSource>& sources) {
  json list = json::array();
  for (const auto& s : sources) {
    json o = json::object();
    o["document_id"] = s.document_id;
    o["excerpt"] = s.excerpt;
    if (s.page) o["page"] = *s.page;
    list.push_back(std::move(o));
  }
  return dump_json(list);
}

std::optional<std::vector<ChatSource>> parse_sources(const std::optional<std::string>& column) {
  if (!column) return std::nullopt;
  auto parsed = parse_call_json(*column);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<ChatSource> out;
  for (const auto& e : *parsed) {
    auto s = read_source(e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

// ---- Store ---------------------------------------------------------------

Result<ChatSession> get_session(db::Connection& conn, const std::string& id) {
  auto s = conn.query_row("SELECT document_id, title, created_at, updated_at FROM chat_sessions WHERE id = ?", {id},
                          [&](db::Statement& st) -> Result<ChatSession> {
                            ChatSession row;
                            row.id = id;
                            auto doc = st.opt_text(0);
                            if (!doc) return fail(doc.error());
                            auto title = st.opt_text(1);
                            if (!title) return fail(title.error());
                            auto created = st.text(2);
                            if (!created) return fail(created.error());
                            auto updated = st.text(3);
                            if (!updated) return fail(updated.error());
                            row.document_id = std::move(*doc);
                            row.title = title->value_or("Chat");
                            row.created_at = std::move(*created);
                            row.updated_at = std::move(*updated);
                            return row;
                          });
  if (!s) return s;
  s->message_count = count_messages(conn, id).value_or(0);
  return s;
}

Result<std::string> create_session(db::Connection& conn, const std::string& document_id, const std::string& title) {
  std::string id = uuid::new_v4();
  std::string now = time::now_rfc3339();
  auto r = conn.execute(
      "INSERT INTO chat_sessions (id, document_id, title, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      {id, document_id, title, now, now});
  if (!r) return fail(r.error());
  return id;
}

Result<StoredChatMessage> add_message(db::Connection& conn, const std::string& session_id, Role role,
                                      const std::string& content, const std::optional<std::string>& sources_json) {
  StoredChatMessage m;
  m.id = uuid::new_v4();
  m.role = std::string(role_text(role));
  m.content = content;
  m.created_at = time::now_rfc3339();
  Result<int64_t> r = role == Role::User
                          ? conn.execute(
                                "INSERT INTO chat_messages (id, session_id, role, content, sources, created_at) "
                                "VALUES (?, ?, 'user', ?, NULL, ?)",
                                {m.id, session_id, content, m.created_at})
                          : conn.execute(
                                "INSERT INTO chat_messages (id, session_id, role, content, sources, created_at) "
                                "VALUES (?, ?, 'assistant', ?, ?, ?)",
                                {m.id, session_id, content,
                                 sources_json ? db::Value(*sources_json) : db::Value(nullptr), m.created_at});
  if (!r) return fail(r.error());
  m.sources = parse_sources(sources_json);
  return m;
}

VoidResult touch_session(db::Connection& conn, const std::string& session_id) {
  auto r = conn.execute("UPDATE chat_sessions SET updated_at = ? WHERE id = ?", {time::now_rfc3339(), session_id});
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<StoredChatMessage>> load_recent_messages(db::Connection& conn, const std::string& session_id,
                                                            uint32_t limit) {
  // Messages written within one clock tick keep the order they were stored in.
  auto st = conn.prepare(
      "SELECT id, role, content, sources, created_at FROM chat_messages WHERE session_id = ? "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all({session_id, static_cast<int64_t>(limit)}); !b) return fail(b.error());
  std::vector<StoredChatMessage> out;
  while (true) {
    auto has = st->step();
    if (!has || !*has) break;
    if (auto m = read_message(*st)) out.push_back(std::move(*m));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::pair<std::vector<StoredChatMessage>, uint32_t>> list_messages(db::Connection& conn,
                                                                          const std::string& session_id,
                                                                          uint32_t limit, uint32_t offset) {
  uint32_t total = count_messages(conn, session_id).value_or(0);
  auto st = conn.prepare(
      "SELECT id, role, content, sources, created_at FROM chat_messages WHERE session_id = ? "
      "ORDER BY created_at ASC, rowid ASC LIMIT ? OFFSET ?");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all({session_id, static_cast<int64_t>(limit), static_cast<int64_t>(offset)}); !b)
    return fail(b.error());
  std::vector<StoredChatMessage> items;
  auto walked = st->each_row([&](db::Statement& row) -> VoidResult {
    auto m = read_message(row);
    if (!m) return fail(m.error());
    items.push_back(std::move(*m));
    return {};
  });
  if (!walked) return fail(walked.error());
  return std::pair{std::move(items), total};
}

Result<std::vector<ChatSession>> list_sessions(db::Connection& conn, const std::optional<std::string>& document_id) {
  std::string sql =
      "SELECT s.id, s.document_id, s.title, s.created_at, s.updated_at, COUNT(m.id) AS message_count "
      "FROM chat_sessions s LEFT JOIN chat_messages m ON m.session_id = s.id";
  if (document_id) sql += " WHERE s.document_id = ?";
  sql += " GROUP BY s.id ORDER BY s.updated_at DESC";
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  if (document_id) {
    if (auto b = st->bind_all({*document_id}); !b) return fail(b.error());
  }
  std::vector<ChatSession> out;
  auto walked = st->each_row([&](db::Statement& row) -> VoidResult {
    ChatSession s;
    auto id = row.text(0);
    if (!id) return fail(id.error());
    auto doc = row.opt_text(1);
    if (!doc) return fail(doc.error());
    auto title = row.opt_text(2);
    if (!title) return fail(title.error());
    auto created = row.text(3);
    if (!created) return fail(created.error());
    auto updated = row.text(4);
    if (!updated) return fail(updated.error());
    auto count = db::read_int<uint32_t>(row, 5);
    if (!count) return fail(count.error());
    s.id = std::move(*id);
    s.document_id = std::move(*doc);
    s.title = title->value_or("Chat");
    s.message_count = *count;
    s.created_at = std::move(*created);
    s.updated_at = std::move(*updated);
    out.push_back(std::move(s));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

Result<bool> delete_session(db::Connection& conn, const std::string& id) {
  auto r = conn.execute("DELETE FROM chat_sessions WHERE id = ?", {id});
  if (!r) return fail(r.error());
  return *r > 0;
}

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
  if (type != "text") return fail(AppError::database(0, fmt::format("Text expected, found {}", type)));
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

// ---- The chat turn -------------------------------------------------------

namespace {

// The chat's own document first, then the chosen ones or, when none were
// chosen, the discovered ones; each once.
std::vector<std::string> turn_document_ids(db::Connection& conn, const std::string& document_id,
                                           const std::string& message,
                                           const std::optional<std::vector<std::string>>& document_ids) {
  std::vector<std::string> ids{document_id};
  auto add_id = [&](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
    ids.push_back(id);
    return true;
  };
  if (document_ids) {
    for (const auto& id : *document_ids) add_id(id);
  } else {
    auto found = context_discovery::discover_context(conn, document_id, message, kDiscoveryMax);
    if (found) {
      for (const auto& d : *found) {
        if (std::find(ids.begin(), ids.end(), d.document_id) != ids.end()) continue;
        QM_INFO(kTarget, "Adding auto-discovered context: {} (score: {}, reason: {})", d.filename, d.score,
                context_discovery::reason_name(d.reason));
        ids.push_back(d.document_id);
      }
    } else {
      QM_WARN(kTarget, "Context discovery failed, continuing with primary document: {}", found.error().display());
    }
  }
  return ids;
}

// Their texts and analyses; a document without text takes no part.
std::vector<DocumentContext> load_contexts(db::Connection& conn, const std::vector<std::string>& ids) {
  std::vector<DocumentContext> contexts;
  for (const auto& id : ids) {
    auto ctx = load_context(conn, id);
    if (ctx && !utf8::trim(ctx->text).empty()) contexts.push_back(std::move(*ctx));
  }
  return contexts;
}

// The best-matching documents first, at most three.
void keep_best_contexts(std::vector<DocumentContext>& contexts, std::string_view message) {
  auto keywords = extract_keywords(message);
  if (!keywords.empty() && contexts.size() >= 2) {
    std::vector<std::pair<uint64_t, size_t>> order;
    for (size_t i = 0; i < contexts.size(); ++i) order.emplace_back(keyword_score(contexts[i].text, keywords), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<DocumentContext> sorted;
    for (const auto& [score, i] : order) sorted.push_back(std::move(contexts[i]));
    contexts = std::move(sorted);
  }
  if (contexts.size() > kMaxDocuments) contexts.resize(kMaxDocuments);
}

// The given session, which must exist, or a new one named for the first document.
Result<std::string> open_session(db::Connection& conn, const std::optional<std::string>& session_id,
                                 const std::string& document_id, const std::string& title) {
  if (session_id) {
    if (!get_session(conn, *session_id))
      return fail(AppError::not_found(fmt::format("Chat session {} not found", *session_id)));
    return *session_id;
  }
  auto created = create_session(conn, document_id, title);
  if (!created) return fail(created.error());
  return std::move(*created);
}

// One message with its session's touch, in one commit.
Result<StoredChatMessage> add_message_with_touch(db::Connection& conn, const std::string& sid, Role role,
                                                 const std::string& content,
                                                 const std::optional<std::string>& sources_json) {
  std::optional<StoredChatMessage> stored;
  auto store = [&]() -> VoidResult {
    auto m = add_message(conn, sid, role, content, sources_json);
    if (!m) return fail(m.error());
    stored = std::move(*m);
    return {};
  };
  if (auto r = write_step(conn, {store, [&] { return touch_session(conn, sid); }}); !r) return fail(r.error());
  return std::move(*stored);
}

// The instructions.
std::string system_prompt_for(const std::vector<DocumentContext>& contexts) {
  std::string system_prompt(CHAT_SYSTEM_PROMPT);
  if (contexts.size() > 1) system_prompt += MULTI_DOCUMENT_INSTRUCTION;
  for (const auto& ctx : contexts) {
    if (auto type = string_member(ctx.insights, "documentType")) {
      system_prompt += fmt::format(" The document {} is a {}.", one_line(ctx.filename),
                                   utf8::prefix(one_line(*type), kDocumentTypeBytes));
    }
  }
  return system_prompt;
}

// Each document's best excerpts for the question, in the documents' order.
// Documents without a matching excerpt share one text budget, so that several
// of them still fit the engine's context.
struct TurnExcerpts {
  std::vector<std::vector<std::string>> per_document;
  size_t text_budget = 0;
};

TurnExcerpts find_turn_excerpts(const std::vector<DocumentContext>& contexts, std::string_view message) {
  TurnExcerpts excerpts;
  size_t without_excerpts = 0;
  for (const auto& ctx : contexts) {
    excerpts.per_document.push_back(find_relevant_excerpts(ctx.text, message, kPromptExcerpts));
    if (excerpts.per_document.back().empty()) ++without_excerpts;
  }
  excerpts.text_budget = kDocumentTextBytes / std::max<size_t>(without_excerpts, 1);
  return excerpts;
}

// One document's stored analysis as prompt lines, however long the model made it.
std::string analysis_lines(const DocumentContext& ctx) {
  std::string lines;
  if (auto summary = string_member(ctx.insights, "summary")) lines += fmt::format("Summary: {}\n", *summary);
  auto topic_list = string_elements(ctx.insights, "topics");
  if (!topic_list.empty()) {
    std::string joined;
    for (size_t k = 0; k < topic_list.size(); ++k) joined += (k ? ", " : "") + topic_list[k];
    if (!joined.empty()) lines += fmt::format("Topics: {}\n", joined);
  }
  auto points = string_elements(ctx.insights, "keyPoints");
  if (!points.empty()) {
    lines += "Key Points:\n";
    for (size_t k = 0; k < points.size() && k < kMaxKeyPoints; ++k) lines += fmt::format("- {}\n", points[k]);
  }
  auto actions = string_elements(ctx.insights, "actionItems");
  if (!actions.empty()) {
    lines += "Action Items:\n";
    for (size_t k = 0; k < actions.size() && k < kMaxActionItems; ++k) lines += fmt::format("- {}\n", actions[k]);
  }
  return lines;
}

// Each document's analysis lines, the documents that have any sharing one
// budget as the texts do: a longer part keeps its first bytes, cut back to a
// character boundary and ended with "..." on the line it was cut in.
std::vector<std::string> bounded_analyses(const std::vector<DocumentContext>& contexts) {
  constexpr std::string_view kCutMark = "...\n";
  std::vector<std::string> parts;
  size_t with_analysis = 0;
  for (const auto& ctx : contexts) {
    parts.push_back(analysis_lines(ctx));
    if (!parts.back().empty()) ++with_analysis;
  }
  const size_t budget = kAnalysisBytes / std::max<size_t>(with_analysis, 1);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string& part = parts[i];
    if (part.size() <= budget) continue;
    QM_INFO(kTarget, "Analysis of {} cut from {} to {} bytes for the model's context", contexts[i].filename,
            part.size(), budget);
    part.resize(utf8::prefix(part, budget - kCutMark.size()).size());
    part += kCutMark;
  }
  return parts;
}

// One document's part of the user prompt: its analysis, then its excerpts or,
// without any, the start of its text.
void append_document_context(std::string& user_prompt, const DocumentContext& ctx, const std::string& analysis,
                             const std::vector<std::string>& excerpts, size_t text_budget) {
  user_prompt += fmt::format("Document: {}\n", ctx.filename);
  user_prompt += analysis;
  if (!excerpts.empty()) {
    user_prompt += "Relevant Excerpts:\n";
    for (const auto& e : excerpts) user_prompt += fmt::format("- {}\n", e);
    user_prompt += "\n";
  } else {
    user_prompt += "Document Text (excerpt):\n";
    user_prompt += utf8::prefix(ctx.text, text_budget);
    user_prompt += "\n\n";
  }
}

std::string documents_prompt(const std::vector<DocumentContext>& contexts, const TurnExcerpts& excerpts) {
  auto analyses = bounded_analyses(contexts);
  std::string user_prompt;
  for (size_t i = 0; i < contexts.size(); ++i)
    append_document_context(user_prompt, contexts[i], analyses[i], excerpts.per_document[i], excerpts.text_budget);
  return user_prompt;
}

// The user prompt of one request: the documents, the history, the question.
std::string prompt_with_history(const std::string& user_prompt, const std::vector<StoredChatMessage>& messages,
                                const std::string& message) {
  std::string prompt = user_prompt;
  if (!messages.empty()) {
    prompt += "Recent Conversation:\n";
    for (const auto& m : messages) prompt += fmt::format("{}: {}\n", m.role, m.content);
  }
  prompt += fmt::format("User Question: {}\nAnswer:", message);
  return prompt;
}

// What one turn asks the engine, but for the history, which may shrink.
struct TurnPrompts {
  std::string system;
  std::string documents;
  const std::string& question;
};

// The answer, as the engine gave it. A stored message too long for the
// engine's context would fail every turn while it stays among the last six:
// after such a refusal the longest earlier message is left out and the engine
// asked again, until it accepts or only the question is left. A prompt that
// the engine takes at once is never changed.
Result<std::string> ask_engine(const AiEngine& engine, const TurnPrompts& prompts,
                               std::vector<StoredChatMessage>& history, const std::string& question_id) {
  QM_DEBUG(kTarget, "Chat system prompt: {}", prompts.system);
  std::string prompt = prompt_with_history(prompts.documents, history, prompts.question);
  QM_DEBUG(kTarget, "Chat user prompt (first 2000 chars): {}", utf8::prefix(prompt, kLoggedPromptBytes));

  auto answer = engine.chat_completion(prompts.system, prompt);
  while (!answer && exceeds_context(answer.error())) {
    auto longest = history.end();
    for (auto it = history.begin(); it != history.end(); ++it) {
      if (it->id == question_id) continue;
      if (longest == history.end() || it->content.size() > longest->content.size()) longest = it;
    }
    if (longest == history.end()) break;
    QM_WARN(kTarget, "Chat prompt exceeds the model's context; leaving out an earlier message of {} bytes",
            longest->content.size());
    history.erase(longest);
    answer = engine.chat_completion(prompts.system, prompt_with_history(prompts.documents, history, prompts.question));
  }
  return answer;
}

// The sizes a context refusal names ("request (N tokens) exceeds the
// available context size (C tokens)"): the prompt's and the context's.
std::optional<std::pair<uint64_t, uint64_t>> refused_sizes(std::string_view text) {
  constexpr std::string_view kLead = "request (";
  constexpr std::string_view kMiddle = " tokens) exceeds the available context size (";
  constexpr std::string_view kEnd = " tokens)";
  const size_t middle = text.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  const size_t lead = text.rfind(kLead, middle);
  if (lead == std::string_view::npos) return std::nullopt;
  const char* end = text.data() + text.size();
  uint64_t prompt = 0, context = 0;
  auto p = std::from_chars(text.data() + lead + kLead.size(), text.data() + middle, prompt);
  if (p.ec != std::errc() || p.ptr != text.data() + middle) return std::nullopt;
  auto c = std::from_chars(text.data() + middle + kMiddle.size(), end, context);
  if (c.ec != std::errc() || !std::string_view(c.ptr, static_cast<size_t>(end - c.ptr)).starts_with(kEnd))
    return std::nullopt;
  return std::pair{prompt, context};
}

// The tokens the engine's own tokenizer makes of a text; none when it cannot tell.
std::optional<uint64_t> count_tokens(const AiEngine& engine, const std::string& text) {
  auto resp = engine.client.post_json(engine.base_url() + "/tokenize", dump_json(json{{"content", text}}));
  if (!resp || resp->status < 200 || resp->status > 299) return std::nullopt;
  auto body = parse_json(resp->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto tokens = body->find("tokens");
  if (tokens == body->end() || !tokens->is_array()) return std::nullopt;
  return tokens->size();
}

// Whether the question alone, asked with the instructions and no document,
// is more than the engine's context holds. The refusal names the whole
// prompt's tokens and the context's; the whole less the documents' part, as
// the engine's tokenizer counts it, is the question's share (with the
// instructions and the chat template). An engine that names no sizes or
// cannot count: the larger of the two parts by bytes is taken to be the one
// that did not fit.
bool question_cannot_fit(const AiEngine& engine, const AppError& refusal, const TurnPrompts& prompts,
                         const std::vector<StoredChatMessage>& history) {
  const std::string question_part = prompt_with_history("", history, prompts.question);
  auto sizes = refused_sizes(refusal.display());
  auto documents = sizes ? count_tokens(engine, prompts.documents) : std::nullopt;
  if (!sizes || !documents) return question_part.size() >= prompts.documents.size();
  const auto [prompt_tokens, context_tokens] = *sizes;
  return prompt_tokens - std::min(*documents, prompt_tokens) >= context_tokens;
}

// Refused for its context's size even without earlier messages: the question
// itself, or the documents with it. Either way the question is not kept:
// stored, it would come back in the session's later turns.
std::unexpected<AppError> refuse_for_context(db::Connection& conn, const AiEngine& engine, const AppError& refusal,
                                             const TurnPrompts& prompts,
                                             const std::vector<StoredChatMessage>& history,
                                             const std::string& question_id) {
  const bool question = question_cannot_fit(engine, refusal, prompts, history);
  QM_WARN(kTarget, "Chat prompt exceeds the model's context without earlier messages: {}",
          question ? "the question is too long" : "the documents do not fit with the question");
  auto removed = conn.execute("DELETE FROM chat_messages WHERE id = ?", {question_id});
  if (!removed) return fail(removed.error());
  return fail(AppError::validation(std::string(question ? QUESTION_TOO_LONG : DOCUMENTS_TOO_LONG)));
}

// The answer's sources: the two best excerpts of each document (the first two
// of its three); none, no column.
std::optional<std::string> answer_sources_column(const std::vector<DocumentContext>& contexts,
                                                 const TurnExcerpts& excerpts) {
  std::vector<ChatSource> sources;
  for (size_t i = 0; i < contexts.size(); ++i) {
    for (size_t k = 0; k < excerpts.per_document[i].size() && k < kSourceExcerpts; ++k)
      sources.push_back({contexts[i].document_id, excerpts.per_document[i][k], std::nullopt});
  }
  std::optional<std::string> sources_json;
  if (!sources.empty()) sources_json = sources_column(sources);
  return sources_json;
}

}  // namespace

Result<ChatReply> send_message(db::Connection& conn, RwLock<AiEngine>& engine_slot, const std::string& document_id,
                               const std::string& message, const std::optional<std::string>& session_id,
                               const std::optional<std::vector<std::string>>& document_ids) {
  // Held exclusively for the whole turn.
  auto engine = engine_slot.write();
  if (!engine->running) return fail(AppError::model_not_loaded());

  auto contexts = load_contexts(conn, turn_document_ids(conn, document_id, message, document_ids));
  if (contexts.empty()) return fail(AppError::validation("No text available for selected documents"));
  keep_best_contexts(contexts, message);

  auto sid = open_session(conn, session_id, document_id, contexts.front().filename);
  if (!sid) return fail(sid.error());

  // The question is stored before the history is read, so the history ends with it.
  auto question = add_message_with_touch(conn, *sid, Role::User, message, std::nullopt);
  if (!question) return fail(question.error());
  auto history = load_recent_messages(conn, *sid, kHistoryMessages);
  if (!history) return fail(history.error());

  std::string system_prompt = system_prompt_for(contexts);
  auto excerpts = find_turn_excerpts(contexts, message);
  TurnPrompts prompts{std::move(system_prompt), documents_prompt(contexts, excerpts), message};

  auto answer = ask_engine(*engine, prompts, *history, question->id);
  if (!answer && exceeds_context(answer.error()))
    return refuse_for_context(conn, *engine, answer.error(), prompts, *history, question->id);
  if (!answer) return fail(answer.error());

  auto stored = add_message_with_touch(conn, *sid, Role::Assistant, *answer, answer_sources_column(contexts, excerpts));
  if (!stored) return fail(stored.error());
  return ChatReply{std::move(*sid), std::move(*stored)};
}

}  // namespace qm::chat_service
