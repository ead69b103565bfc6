#pragma once
// The entity vector store: one embedding per person or organization, and the
// search for the stored entities of a type nearest to a query vector.
//
// The stored vectors (and the names and aliases the resolution looks up) are
// also kept in memory with the connection, per type: filled from the tables on
// first use, extended by the resolution's own writes and dropped whenever
// anything else may have changed these tables (drop_entity_cache), or another
// connection has committed since the copy was begun (the file's data version,
// read at every use). The copy is guarded by the connection mutex, like the
// connection itself.

#include "db/sqlite.h"
#include "support/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qm {

// A similarity equal to the threshold matches.
inline constexpr float SIMILARITY_THRESHOLD = 0.85f;
inline constexpr size_t MAX_SIMILAR_CANDIDATES = 5;
// Written with every stored vector, whatever model the embeddings service runs.
inline constexpr const char* EMBEDDING_MODEL_VERSION = "nomic-embed-text-v1.5";

struct SimilarEntity {
  std::string entity_id;
  std::string type;
  std::string name;
  float similarity = 0.0f;
};

// Up to MAX_SIMILAR_CANDIDATES stored entities of `type`, by falling cosine
// similarity to `query` (equal similarities keep the order of the rows). Only
// vectors of the query's length take part; a vector holding a value that is
// not finite never does. Entities in `excluded` are no candidates.
Result<std::vector<SimilarEntity>> find_similar_entities(db::Connection& conn, const std::string& type,
                                                         std::span<const float> query);
Result<std::vector<SimilarEntity>> find_similar_entities(db::Connection& conn, const std::string& type,
                                                         std::span<const float> query,
                                                         const std::unordered_set<std::string>& excluded);

// The first candidate that reaches SIMILARITY_THRESHOLD, in the given order.
std::optional<size_t> select_vector_match(std::span<const SimilarEntity> candidates);

// Inserts or replaces the entity's vector (4 bytes per value, little-endian).
// A vector holding a value that is not finite is refused.
VoidResult store_entity_embedding(db::Connection& conn, const std::string& entity_id, std::span<const float> vector,
                                  const std::string& model_version);

// Cosine similarity in 32-bit floats; 0.0 when either sum of squares is zero.
// The vectors must have the same length.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// The stored form of a vector, and back (a trailing remainder of fewer than
// 4 bytes is ignored).
std::vector<uint8_t> encode_embedding(std::span<const float> vector);
std::vector<float> decode_embedding(std::span<const uint8_t> bytes);

// Drops the in-memory copy kept with this connection; the next use reads the
// tables again. Call after any change to entities, their aliases or their
// vectors that the resolution did not make itself.
void drop_entity_cache(db::Connection& conn);

namespace entity_cache {
// What the resolution uses of the in-memory copy. Every call needs the
// connection mutex held.

struct AliasHit {
  std::string id;
  std::string name;
};

// The alias step: the first entity of `type` (in row order) holding an alias
// equal to `name`, ASCII letters compared without regard to case.
Result<std::optional<AliasHit>> find_alias(db::Connection& conn, const std::string& type, std::string_view name);

// The first-word step: the first entity of `type` (in row order) whose name
// starts with `word`, ASCII letters compared without regard to case and every
// other character, "%" and "_" included, exactly.
Result<std::optional<AliasHit>> find_by_first_word(db::Connection& conn, const std::string& type,
                                                   std::string_view word);

// Records what the resolution has just written.
void note_new_entity(db::Connection& conn, const std::string& type, int64_t rowid, const std::string& id,
                     const std::string& name);
void note_alias(db::Connection& conn, const std::string& id, const std::string& alias);
void note_embedding(db::Connection& conn, const std::string& type, const std::string& id, const std::string& name,
                    std::span<const float> vector);

// Inserts or replaces the row without touching the in-memory copy.
VoidResult upsert_embedding_row(db::Connection& conn, const std::string& entity_id, std::span<const float> vector,
                                const std::string& model_version);

// The in-memory block of the vectors of `type` with `dim` values, when it is
// loaded: where it lies, how many rows it holds and has room for.
struct VectorBlockView {
  const float* data = nullptr;
  size_t rows = 0;
  size_t capacity_rows = 0;
};
std::optional<VectorBlockView> vector_block(db::Connection& conn, const std::string& type, size_t dim);

}  // namespace entity_cache

// ASCII letters compared without regard to case, every other byte exactly.
bool alias_equals(std::string_view a, std::string_view b);

// A stored aliases text read as a JSON array of strings; none when it is not one.
std::optional<std::vector<std::string>> parse_aliases(std::string_view text);

}  // namespace qm
