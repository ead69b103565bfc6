#pragma once
// Pass 3 of the analysis: every entity name of a document is matched against
// the entities the library already knows (exact name, alias, embedding
// similarity, first word) or becomes a new entity, and is linked to the
// document.

#include "db/sqlite.h"
#include "services/embeddings_service.h"
#include "support/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace qm {

// The kinds of entity the table allows; resolution writes only the first two
// and date and amount.
enum class EntityType { Person, Organization, Location, Date, Amount, Topic };
// "person", "organization", "location", "date", "amount", "topic".
std::string_view entity_type_text(EntityType type);

enum class MatchKind { Exact, Vector, Fuzzy };

inline constexpr float FUZZY_MATCH_CONFIDENCE = 0.7f;
inline constexpr size_t MIN_FUZZY_WORD_BYTES = 3;
inline constexpr size_t EMBEDDING_CONTEXT_BYTES = 500;

// A name matched to a known entity.
struct EntityMatch {
  std::string entity_id;
  std::string name;  // the entity's stored name
  EntityType type = EntityType::Person;
  float confidence = 1.0f;
  MatchKind kind = MatchKind::Exact;
};

// A name that matched nothing and was stored as a new entity.
struct NewEntity {
  std::string id;
  std::string name;
  EntityType type = EntityType::Person;
};

using ResolvedEntity = std::variant<EntityMatch, NewEntity>;

struct ResolutionStats {
  uint32_t matched = 0;
  uint32_t exact = 0;
  uint32_t vector = 0;
  uint32_t fuzzy = 0;
  uint32_t created = 0;
  uint32_t failed = 0;
};

// The four lists of a document's extracted entities, in the order they are
// resolved. The caller holds the connection for the whole call. Called inside
// a transaction, it ends with an error once the database has rolled that
// transaction back, so that nothing is written outside it.
Result<ResolutionStats> resolve_document_entities(db::Connection& conn, const EmbeddingsService& embeddings,
                                                  const std::string& document_id,
                                                  const std::vector<std::string>& people,
                                                  const std::vector<std::string>& organizations,
                                                  const std::vector<std::string>& dates,
                                                  const std::vector<std::string>& amounts,
                                                  const std::string& context_text);

// The embeddings of names asked for ahead, together, by their texts; a text
// not asked for, or taken once already, is embedded on its own when taken.
// Once the server has not answered at all, nothing more is sent: every text
// asked for after that gets the same error (a server that does not answer
// would make each request wait out the whole time-out).
class EmbeddingsAhead {
 public:
  explicit EmbeddingsAhead(const EmbeddingsService& service) : service_(service) {}
  // Asks for the texts (those not waiting already) in batched requests.
  void fetch(const std::vector<std::string>& texts);
  Result<std::vector<float>> take(const std::string& text);

 private:
  const EmbeddingsService& service_;
  std::unordered_map<std::string, Result<std::vector<float>>> ready_;
  std::optional<AppError> no_answer_;
};

// One trimmed, non-empty name. Entities in `not_vector_candidates` (those
// already linked to the document being resolved) are never matched by
// similarity: every name of a document is embedded with the same context, so
// two different people of one document would otherwise merge.
Result<ResolvedEntity> resolve_entity(db::Connection& conn, const EmbeddingsService& embeddings,
                                      const std::string& name, EntityType type, const std::string& context_text,
                                      const std::unordered_set<std::string>& not_vector_candidates = {});
// The same with its embedding taken from those asked for ahead.
Result<ResolvedEntity> resolve_entity(db::Connection& conn, EmbeddingsAhead& embeddings, const std::string& name,
                                      EntityType type, const std::string& context_text,
                                      const std::unordered_set<std::string>& not_vector_candidates);

// The text embedded for a name: "{type}: {name} in context: {context}", the
// context cut to its first EMBEDDING_CONTEXT_BYTES bytes (never inside a
// character).
std::string entity_embedding_text(EntityType type, std::string_view name, std::string_view context_text);

// Adds `alias` to the entity's aliases unless an equal one (ASCII letters
// without regard to case) is there already.
VoidResult add_entity_alias(db::Connection& conn, const std::string& entity_id, const std::string& alias);

// Links the entity to the document and counts the document once.
VoidResult link_entity(db::Connection& conn, const std::string& document_id, const std::string& entity_id,
                       float confidence);

}  // namespace qm
