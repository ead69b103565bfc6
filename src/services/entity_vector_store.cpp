#include "services/entity_vector_store.h"

#include "support/json.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

namespace qm {
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib::services::entity_vector_store";
constexpr const char* kCacheKey = "quillmere.entity_cache";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool all_finite(std::span<const float> v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Eight running sums break the dependency between the additions, so the scan
// over many stored vectors runs at the speed of the vector units.
float dot(const float* a, const float* b, size_t n) {
  float acc[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + tail;
}

float cosine_from(float dot_ab, float sum_a, float sum_b) {
  if (sum_a == 0.0f || sum_b == 0.0f) return 0.0f;
  return dot_ab / (std::sqrt(sum_a) * std::sqrt(sum_b));
}

// ---- The in-memory copy ----

struct VectorRow {
  std::string id;
  std::string name;
  std::optional<int64_t> stored_dim;  // the embedding_dim column
  size_t count = 0;                   // values decoded from the blob
};

// The usable vectors of one length, contiguous, in row order.
struct VectorBlock {
  size_t dim = 0;
  std::vector<float> data;
  std::vector<float> sum_squares;
  std::vector<uint32_t> rows;  // index into TypeVectors::rows
};

struct TypeVectors {
  std::vector<VectorRow> rows;  // every row of the store's query, in its order
  std::vector<VectorBlock> blocks;
  std::unordered_map<std::string, size_t> by_id;

  // How many rows the load makes room for: a new block takes room for them
  // all at once, so that a large library's vectors are never moved while it
  // loads, nor when the resolution adds to them afterwards (rows_with_room).
  size_t expected_rows = 0;

  VectorBlock& block_for(size_t dim) {
    for (auto& b : blocks)
      if (b.dim == dim) return b;
    blocks.push_back(VectorBlock{dim, {}, {}, {}});
    VectorBlock& b = blocks.back();
    b.data.reserve(expected_rows * dim);
    b.sum_squares.reserve(expected_rows);
    b.rows.reserve(expected_rows);
    return b;
  }

  void add(std::string id, std::string name, std::optional<int64_t> stored_dim, std::span<const float> v) {
    float* at = add_row(std::move(id), std::move(name), stored_dim, v.size());
    if (!at) return;
    std::copy(v.begin(), v.end(), at);
    keep_if_finite(v.size());
  }

  // A stored row as the database holds it: the vector is decoded straight
  // into its block, with no copy on the way (the cold load of a large library
  // is mostly this).
  void add_encoded(std::string_view id, std::string_view name, std::optional<int64_t> stored_dim,
                   std::span<const uint8_t> bytes) {
    const size_t n = bytes.size() / 4;
    float* at = add_row(std::string(id), std::string(name), stored_dim, n);
    if (!at) return;
    if constexpr (std::endian::native == std::endian::little) {
      if (n > 0) std::memcpy(at, bytes.data(), n * 4);
    } else {
      for (size_t i = 0; i < n; ++i) at[i] = decode_value(bytes.data() + i * 4);
    }
    keep_if_finite(n);
  }

 private:
  static float decode_value(const uint8_t* p) {
    uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return std::bit_cast<float>(u);
  }

  // Records the row; when its vector can take part in a scan, room for its `n`
  // values at the end of its block, which keep_if_finite then settles.
  float* add_row(std::string id, std::string name, std::optional<int64_t> stored_dim, size_t n) {
    auto index = static_cast<uint32_t>(rows.size());
    rows.push_back(VectorRow{std::move(id), std::move(name), stored_dim, n});
    by_id.emplace(rows.back().id, index);
    if (stored_dim && *stored_dim != static_cast<int64_t>(n)) return nullptr;
    pending_ = &block_for(n);
    pending_index_ = index;
    pending_->data.resize(pending_->data.size() + n);
    return pending_->data.data() + pending_->data.size() - n;
  }

  void keep_if_finite(size_t n) {
    VectorBlock& b = *pending_;
    const float* v = b.data.data() + b.data.size() - n;
    if (!all_finite(std::span<const float>(v, n))) {
      b.data.resize(b.data.size() - n);
      return;
    }
    b.sum_squares.push_back(dot(v, v, n));
    b.rows.push_back(pending_index_);
  }

  VectorBlock* pending_ = nullptr;
  uint32_t pending_index_ = 0;
};

struct AliasEntry {
  int64_t rowid = 0;
  std::string id;
  std::string name;
};

struct TypeAliases {
  // Folded alias -> the entity of the lowest row id holding it: the first row
  // the alias query returns (it walks the type index in row id order).
  std::unordered_map<std::string, AliasEntry> by_alias;
  std::unordered_map<std::string, std::pair<int64_t, std::string>> entities;  // id -> (row id, name)

  void add(int64_t rowid, const std::string& id, const std::string& name, std::string_view alias) {
    std::string key = ascii_fold(alias);
    auto it = by_alias.find(key);
    if (it == by_alias.end())
      by_alias.emplace(std::move(key), AliasEntry{rowid, id, name});
    else if (rowid < it->second.rowid)
      it->second = AliasEntry{rowid, id, name};
  }
};

// Every entity of a type by its name with ASCII letters folded, for the
// first-word step: a name LIKE "word%" (the word's own "%" and "_" taken
// literally) is exactly a folded name that starts with the folded word.
struct TypeNames {
  // Folded name -> the entity of the lowest row id: the first row the LIKE
  // query returns (it walks the type index in row id order).
  std::map<std::string, AliasEntry, std::less<>> by_name;

  void add(int64_t rowid, const std::string& id, const std::string& name) {
    std::string key = ascii_fold(name);
    auto it = by_name.find(key);
    if (it == by_name.end())
      by_name.emplace(std::move(key), AliasEntry{rowid, id, name});
    else if (rowid < it->second.rowid)
      it->second = AliasEntry{rowid, id, name};
  }
  const AliasEntry* first_with_prefix(const std::string& prefix) const {
    const AliasEntry* best = nullptr;
    for (auto it = by_name.lower_bound(prefix); it != by_name.end() && it->first.starts_with(prefix); ++it)
      if (!best || it->second.rowid < best->rowid) best = &it->second;
    return best;
  }
};

struct Cache {
  // The file's data version when the copy was begun; another connection's
  // commit changes it (this connection's own writes do not).
  std::optional<int64_t> data_version;
  std::map<std::string, TypeVectors, std::less<>> vectors;
  std::map<std::string, TypeAliases, std::less<>> aliases;
  std::map<std::string, TypeNames, std::less<>> names;
};

Cache* existing_cache(db::Connection& conn) { return static_cast<Cache*>(conn.client_data(kCacheKey)); }

// None when it cannot be read: the copy is then read again at every use.
std::optional<int64_t> data_version(db::Connection& conn) {
  auto v = conn.query_row("PRAGMA data_version", {}, [](db::Statement& st) { return st.i64(0); });
  if (!v) return std::nullopt;
  return *v;
}

// The copy kept with the connection; begun anew when another connection has
// committed since it was begun, for the rows it wrote are not in it.
Cache& cache_of(db::Connection& conn) {
  const std::optional<int64_t> version = data_version(conn);
  if (Cache* c = existing_cache(conn)) {
    if (version && c->data_version == version) return *c;
    conn.set_client_data(kCacheKey, nullptr, nullptr);
  }
  auto* c = new Cache();
  c->data_version = version;
  conn.set_client_data(kCacheKey, c, [](void* p) { delete static_cast<Cache*>(p); });
  if (existing_cache(conn) != c) {
    // Not kept (no memory): a throw-away copy for this one call.
    static thread_local Cache scratch;
    scratch = Cache{};
    return scratch;
  }
  return *c;
}

// Room for the stored rows and for those the next documents add: a block
// sized exactly would be moved whole (150 MB at 100,000 entities) by the first
// entity added after a cold load. Later growth past it doubles the block.
size_t rows_with_room(size_t stored) { return stored + std::max<size_t>(stored / 4, 1'024); }

Result<TypeVectors*> vectors_of(db::Connection& conn, const std::string& type) {
  Cache& cache = cache_of(conn);
  if (auto it = cache.vectors.find(type); it != cache.vectors.end()) return &it->second;
  QM_TRY_ASSIGN(auto st, conn.prepare("SELECT e.id, e.type, e.name, ee.embedding, ee.embedding_dim\n"
                                      "FROM entities e\n"
                                      "JOIN entity_embeddings ee ON e.id = ee.entity_id\n"
                                      "WHERE e.type = ?1"));
  QM_TRY(st.bind_all({type}));
  TypeVectors loaded;
  // Only a size hint: the type index answers it without reading the vectors.
  if (auto n = conn.query_row("SELECT COUNT(*) FROM entities WHERE type = ?1", {type},
                              [](db::Statement& row) { return row.i64(0); });
      n && *n > 0) {
    loaded.expected_rows = rows_with_room(static_cast<size_t>(*n));
    loaded.rows.reserve(loaded.expected_rows);
    loaded.by_id.reserve(loaded.expected_rows);
  }
  QM_TRY(st.each_row([&](db::Statement& row) {
    auto id = row.text_view(0);
    auto name = row.text_view(2);
    auto bytes = row.blob_view(3);
    auto stored_dim = row.opt_i64(4);
    if (!id || !name || !bytes || !stored_dim) return;  // a row that cannot be read is no candidate
    loaded.add_encoded(*id, *name, *stored_dim, *bytes);
  }));
  auto [it, _] = cache.vectors.emplace(type, std::move(loaded));
  return &it->second;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The form nearly every stored list has, ["a", "b"] with no escape and no
// control character, read without building a JSON value; none when the text
// is anything else, for the JSON reader to decide. It accepts only what that
// reader accepts, with the same result.
std::optional<std::vector<std::string>> parse_plain_alias_list(std::string_view t) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < t.size() && json_space(t[i])) ++i;
  };
  skip_space();
  if (i >= t.size() || t[i] != '[') return std::nullopt;
  ++i;
  skip_space();
  std::vector<std::string> out;
  if (i < t.size() && t[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i >= t.size() || t[i] != '"') return std::nullopt;
      const size_t begin = ++i;
      while (i < t.size() && t[i] != '"') {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c == '\\') return std::nullopt;
        ++i;
      }
      if (i >= t.size()) return std::nullopt;
      std::string_view item = t.substr(begin, i - begin);
      if (!utf8::is_valid(item)) return std::nullopt;
      out.emplace_back(item);
      ++i;
      skip_space();
      if (i < t.size() && t[i] == ',') {
        ++i;
        skip_space();
        continue;
      }
      if (i < t.size() && t[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_space();
  if (i != t.size()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> parse_alias_list(std::string_view text) {
  if (auto plain = parse_plain_alias_list(text)) return plain;
  auto j = parse_json(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<TypeAliases*> aliases_of(db::Connection& conn, const std::string& type) {
  Cache& cache = cache_of(conn);
  if (auto it = cache.aliases.find(type); it != cache.aliases.end()) return &it->second;
  QM_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT id, name, type, aliases, rowid FROM entities WHERE type = ?1 AND aliases IS NOT NULL"));
  QM_TRY(st.bind_all({type}));
  TypeAliases loaded;
  QM_TRY(st.each_row([&](db::Statement& row) {
    auto id = row.text(0);
    auto name = row.text(1);
    auto text = row.text_view(3);
    auto rowid = row.i64(4);
    if (!id || !name || !text || !rowid) return;
    loaded.entities.emplace(*id, std::make_pair(*rowid, *name));
    auto list = parse_alias_list(*text);
    if (!list) return;  // aliases that do not parse match nothing
    for (const auto& a : *list) loaded.add(*rowid, *id, *name, a);
  }));
  auto [it, _] = cache.aliases.emplace(type, std::move(loaded));
  return &it->second;
}

Result<TypeNames*> names_of(db::Connection& conn, const std::string& type) {
  Cache& cache = cache_of(conn);
  if (auto it = cache.names.find(type); it != cache.names.end()) return &it->second;
  QM_TRY_ASSIGN(auto st, conn.prepare("SELECT id, name, rowid FROM entities WHERE type = ?1"));
  QM_TRY(st.bind_all({type}));
  TypeNames loaded;
  QM_TRY(st.each_row([&](db::Statement& row) {
    auto id = row.text(0);
    auto name = row.text(1);
    auto rowid = row.i64(2);
    if (id && name && rowid) loaded.add(*rowid, *id, *name);
  }));
  auto [it, _] = cache.names.emplace(type, std::move(loaded));
  return &it->second;
}

}  // namespace

bool alias_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::optional<std::vector<std::string>> parse_aliases(std::string_view text) { return parse_alias_list(text); }

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  size_t n = std::min(a.size(), b.size());
  return cosine_from(dot(a.data(), b.data(), n), dot(a.data(), a.data(), n), dot(b.data(), b.data(), n));
}

std::vector<uint8_t> encode_embedding(std::span<const float> vector) {
  std::vector<uint8_t> out;
  out.reserve(vector.size() * 4);
  for (float f : vector) {
    auto u = std::bit_cast<uint32_t>(f);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(u >> shift));
  }
  return out;
}

std::vector<float> decode_embedding(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* p = bytes.data() + i * 4;
    uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    out[i] = std::bit_cast<float>(u);
  }
  return out;
}

std::optional<size_t> select_vector_match(std::span<const SimilarEntity> candidates) {
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].similarity >= SIMILARITY_THRESHOLD) return i;
  return std::nullopt;
}

Result<std::vector<SimilarEntity>> find_similar_entities(db::Connection& conn, const std::string& type,
                                                         std::span<const float> query) {
  return find_similar_entities(conn, type, query, {});
}

Result<std::vector<SimilarEntity>> find_similar_entities(db::Connection& conn, const std::string& type,
                                                         std::span<const float> query,
                                                         const std::unordered_set<std::string>& excluded) {
  QM_TRY_ASSIGN(auto store, vectors_of(conn, type));
  const TypeVectors& tv = *store;
  const size_t n = query.size();

  if (log::enabled(log::Level::Debug, kTarget)) {
    for (const auto& row : tv.rows) {
      if (row.stored_dim && *row.stored_dim != static_cast<int64_t>(n))
        QM_DEBUG(kTarget, "Skipping entity {} due to embedding dimension mismatch (stored {}, query {})", row.id,
                 *row.stored_dim, n);
      else if (row.count != n)
        QM_DEBUG(kTarget, "Skipping entity {} due to embedding dimension mismatch (stored {}, query {})", row.id,
                 row.count, n);
    }
  }
  std::vector<SimilarEntity> out;
  if (n == 0 || !all_finite(query)) return out;
  const VectorBlock* block = nullptr;
  for (const auto& b : tv.blocks)
    if (b.dim == n) block = &b;
  if (!block) return out;

  const float query_sum = dot(query.data(), query.data(), n);
  // The best candidates so far, highest first; a later row enters only when
  // it scores strictly higher, so equal scores keep the order of the rows.
  struct Best {
    float similarity;
    uint32_t row;
  };
  std::vector<Best> best;
  best.reserve(MAX_SIMILAR_CANDIDATES + 1);
  for (size_t k = 0; k < block->rows.size(); ++k) {
    const float* v = block->data.data() + k * n;
    float s = cosine_from(dot(query.data(), v, n), query_sum, block->sum_squares[k]);
    if (!std::isfinite(s)) continue;  // sums beyond the float range compare nothing
    if (best.size() == MAX_SIMILAR_CANDIDATES && !(s > best.back().similarity)) continue;
    const VectorRow& row = tv.rows[block->rows[k]];
    if (!excluded.empty() && excluded.contains(row.id)) continue;
    auto pos = best.begin();
    while (pos != best.end() && pos->similarity >= s) ++pos;
    best.insert(pos, Best{s, block->rows[k]});
    if (best.size() > MAX_SIMILAR_CANDIDATES) best.pop_back();
  }
  out.reserve(best.size());
  for (const auto& b : best) {
    const VectorRow& row = tv.rows[b.row];
    out.push_back(SimilarEntity{row.id, type, row.name, b.similarity});
  }
  return out;
}

VoidResult store_entity_embedding(db::Connection& conn, const std::string& entity_id, std::span<const float> vector,
                                  const std::string& model_version) {
  auto r = entity_cache::upsert_embedding_row(conn, entity_id, vector, model_version);
  // The entity's type is not known here: every type reads the store again.
  if (Cache* c = existing_cache(conn)) c->vectors.clear();
  return r;
}

void drop_entity_cache(db::Connection& conn) {
  if (existing_cache(conn)) conn.set_client_data(kCacheKey, nullptr, nullptr);
}

namespace entity_cache {

Result<std::optional<AliasHit>> find_alias(db::Connection& conn, const std::string& type, std::string_view name) {
  QM_TRY_ASSIGN(auto list, aliases_of(conn, type));
  auto it = list->by_alias.find(ascii_fold(name));
  if (it == list->by_alias.end()) return std::optional<AliasHit>{};
  return std::optional<AliasHit>(AliasHit{it->second.id, it->second.name});
}

Result<std::optional<AliasHit>> find_by_first_word(db::Connection& conn, const std::string& type,
                                                   std::string_view word) {
  QM_TRY_ASSIGN(auto names, names_of(conn, type));
  const AliasEntry* e = names->first_with_prefix(ascii_fold(word));
  if (!e) return std::optional<AliasHit>{};
  return std::optional<AliasHit>(AliasHit{e->id, e->name});
}

void note_new_entity(db::Connection& conn, const std::string& type, int64_t rowid, const std::string& id,
                     const std::string& name) {
  Cache* c = existing_cache(conn);
  if (!c) return;
  if (auto n = c->names.find(type); n != c->names.end()) n->second.add(rowid, id, name);
  auto it = c->aliases.find(type);
  if (it == c->aliases.end()) return;
  it->second.entities.emplace(id, std::make_pair(rowid, name));
  it->second.add(rowid, id, name, name);
}

void note_alias(db::Connection& conn, const std::string& id, const std::string& alias) {
  Cache* c = existing_cache(conn);
  if (!c) return;
  for (auto& [type, list] : c->aliases) {
    auto e = list.entities.find(id);
    if (e == list.entities.end()) continue;
    list.add(e->second.first, id, e->second.second, alias);
    return;
  }
  // An entity that had no aliases until now (one of the basic storage) joins
  // the alias query's rows at its own place: read them again.
  c->aliases.clear();
}

void note_embedding(db::Connection& conn, const std::string& type, const std::string& id, const std::string& name,
                    std::span<const float> vector) {
  Cache* c = existing_cache(conn);
  if (!c) return;
  auto it = c->vectors.find(type);
  if (it == c->vectors.end()) return;
  if (it->second.by_id.contains(id)) {
    c->vectors.erase(it);  // a replaced vector: read the type again
    return;
  }
  it->second.add(id, name, static_cast<int64_t>(vector.size()), vector);
}

VoidResult upsert_embedding_row(db::Connection& conn, const std::string& entity_id, std::span<const float> vector,
                                const std::string& model_version) {
  if (!all_finite(vector))
    return std::unexpected(AppError::validation("Embedding holds a value that is not a finite number"));
  QM_TRY(conn.execute(
      "INSERT INTO entity_embeddings (entity_id, embedding, model_version, embedding_dim, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5)\n"
      "ON CONFLICT(entity_id) DO UPDATE SET\n"
      "embedding = excluded.embedding,\n"
      "model_version = excluded.model_version,\n"
      "embedding_dim = excluded.embedding_dim,\n"
      "updated_at = excluded.updated_at",
      {entity_id, db::Blob{encode_embedding(vector)}, model_version, static_cast<int64_t>(vector.size()),
       time::now_rfc3339()}));
  QM_DEBUG(kTarget, "Upserted embedding for entity {}", entity_id);
  return {};
}

std::optional<VectorBlockView> vector_block(db::Connection& conn, const std::string& type, size_t dim) {
  Cache* c = existing_cache(conn);
  if (!c) return std::nullopt;
  auto it = c->vectors.find(type);
  if (it == c->vectors.end()) return std::nullopt;
  for (const auto& b : it->second.blocks)
    if (b.dim == dim) return VectorBlockView{b.data.data(), b.rows.size(), b.data.capacity() / std::max<size_t>(dim, 1)};
  return std::nullopt;
}

}  // namespace entity_cache

}  // namespace qm
