#pragma once
// What the entity commands read: a document's entities, library-wide entity
// statistics, the documents that share entities with a document, and the
// network of the three, with their JSON forms.

#include "db/sqlite.h"
#include "services/entity_resolution.h"
#include "support/error.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A stored type text: lower-cased, then one of the six names; anything else is a topic.
EntityType parse_entity_type(std::string_view stored);

// One entity linked to a document.
struct Entity {
  std::string id;
  std::string name;
  EntityType type = EntityType::Topic;
  int32_t document_count = 0;
  std::string created_at;
  std::string updated_at;
};
json to_json(const Entity& e);

struct EntityStats {
  int32_t total_entities = 0;
  int32_t total_links = 0;
  int32_t people_count = 0;
  int32_t organizations_count = 0;
  int32_t dates_count = 0;
  int32_t amounts_count = 0;
};
json to_json(const EntityStats& s);

// A document that shares entities with a given one. `shared_entities` holds
// the whole names of the shared entities, one per entity, in the given
// document's entity order; `shared_entity_ids` the same entities' ids (not
// part of the reply). An entity that the document's list leaves out as
// unreadable is counted but not named.
struct RelatedDocument {
  std::string id;
  std::string filename;
  int32_t shared_entity_count = 0;
  std::vector<std::string> shared_entities;
  std::vector<std::string> shared_entity_ids;
};
json to_json(const RelatedDocument& d);

struct NetworkNode {
  std::string id;
  std::string label;
  std::string type;  // "document" or "entity"
  std::optional<EntityType> entity_type;
  std::optional<int32_t> document_count;
  std::optional<bool> is_current;
};

struct NetworkEdge {
  std::string source;
  std::string target;
  float confidence = 0.0f;
};

struct EntityNetwork {
  std::vector<NetworkNode> nodes;
  std::vector<NetworkEdge> edges;
};
json to_json(const EntityNetwork& n);

inline constexpr float DOCUMENT_ENTITY_CONFIDENCE = 1.0f;
inline constexpr float SHARED_ENTITY_CONFIDENCE = 0.8f;
// Related documents listed when the caller gives no limit.
inline constexpr uint64_t DEFAULT_RELATED_LIMIT = 10;

// The queries run on a connection the caller holds under its mutex. A row that
// cannot be read is skipped; a failure to prepare, bind or step is an error.

// Ordered by document count, highest first, then by name (byte order).
Result<std::vector<Entity>> query_document_entities(db::Connection& conn, const std::string& document_id);
// Ordered by the number of shared entities, highest first; never the document itself.
Result<std::vector<RelatedDocument>> query_related_documents(db::Connection& conn, const std::string& document_id,
                                                             uint64_t limit);
// The same with the document's entities already read (their order names the shared entities).
Result<std::vector<RelatedDocument>> query_related_documents(db::Connection& conn, const std::string& document_id,
                                                             uint64_t limit,
                                                             const std::vector<Entity>& document_entities);
Result<EntityStats> query_entity_stats(db::Connection& conn);

// The document, its entities and the documents that share them (at most
// `limit`), with an edge from the document to each entity and from each
// shared entity to each document sharing it. A document that does not exist
// is NotFound "Document {} not found".
Result<EntityNetwork> build_entity_network(db::Connection& conn, const std::string& document_id, uint64_t limit);

}  // namespace qm
