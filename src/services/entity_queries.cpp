/*
 * Reads entities and their links to documents from SQLite and shapes them into lists, counts and a
 * graph, with their JSON forms. The list queries run a prepared statement through one row walker,
 * which drops a row its reader refuses and fails the whole list when a step fails. The graph is
 * built on top: it reads the document's entities once and hands that same list to the
 * related-documents query, whose rows are matched back to it by id. That list fixes both the order
 * of the shared names and which entities the edges may join.
 */
#include "services/entity_queries.h"

#include "db/narrow.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace qm {

// Compares with the texts entity_type_text gives, so the two stay in step: "Person" lower-cases to
// person and matches, while "event" matches nothing and becomes a Topic.
EntityType parse_entity_type(std::string_view stored) {
  const std::string lower = utf8::to_lower(stored);
  for (EntityType t : {EntityType::Person, EntityType::Organization, EntityType::Location, EntityType::Date,
                       EntityType::Amount, EntityType::Topic})
    if (lower == entity_type_text(t)) return t;
  return EntityType::Topic;
}

json to_json(const Entity& e) {
  json j = json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["type"] = std::string(entity_type_text(e.type));
  j["documentCount"] = e.document_count;
  j["createdAt"] = e.created_at;
  j["updatedAt"] = e.updated_at;
  return j;
}

json to_json(const EntityStats& s) {
  json j = json::object();
  j["totalEntities"] = s.total_entities;
  j["totalLinks"] = s.total_links;
  j["peopleCount"] = s.people_count;
  j["organizationsCount"] = s.organizations_count;
  j["datesCount"] = s.dates_count;
  j["amountsCount"] = s.amounts_count;
  return j;
}

json to_json(const RelatedDocument& d) {
  json j = json::object();
  j["id"] = d.id;
  j["filename"] = d.filename;
  j["sharedEntityCount"] = d.shared_entity_count;
  j["sharedEntities"] = d.shared_entities;
  return j;
}

json to_json(const EntityNetwork& n) {
  json nodes = json::array();
  for (const auto& node : n.nodes) {
    json j = json::object();
    j["id"] = node.id;
    j["label"] = node.label;
    j["type"] = node.type;
    // Both branches are json because the two sides of ?: need a common type. A document node has
    // no entity type and keeps the key with a null.
    j["entityType"] = node.entity_type ? json(std::string(entity_type_text(*node.entity_type))) : json(nullptr);
    j["documentCount"] = nullable(node.document_count);
    j["isCurrent"] = nullable(node.is_current);
    nodes.push_back(std::move(j));
  }
  json edges = json::array();
  for (const auto& edge : n.edges) {
    json j = json::object();
    j["source"] = edge.source;
    j["target"] = edge.target;
    j["confidence"] = json_float(edge.confidence);
    edges.push_back(std::move(j));
  }
  json j = json::object();
  j["nodes"] = std::move(nodes);
  j["edges"] = std::move(edges);
  return j;
}

namespace {

// Steps through every row of a prepared statement, handing each to `read`
// (which returns none for a row it cannot read). A failed step fails the
// whole list: the rows read so far are not the list.
template <class T, class Read>
Result<std::vector<T>> collect(db::Statement& st, Read&& read) {
  std::vector<T> out;
  auto walked = st.each_row([&](db::Statement& row) {
    if (std::optional<T> item = read(row)) out.push_back(std::move(*item));
  });
  QM_TRY(walked);
  return out;
}

// Columns are read by position, so their order must stay that of the SELECT in
// query_document_entities. A single unreadable column gives none, and collect then leaves the row
// out.
std::optional<Entity> read_entity(const db::Statement& st) {
  auto id = st.text(0);
  auto name = st.text(1);
  auto type = st.text(2);
  auto count = db::read_int<int32_t>(st, 3);
  auto created = st.text(4);
  auto updated = st.text(5);
  if (!id || !name || !type || !count || !created || !updated) return std::nullopt;
  return Entity{std::move(*id), std::move(*name), parse_entity_type(*type), *count, std::move(*created),
                std::move(*updated)};
}

// SQLite's LIMIT is a signed 64-bit value; a larger limit means no limit at all.
int64_t sql_limit(uint64_t limit) {
  // A limit of 10 stays 10. The largest uint64_t becomes 9223372036854775807; cast without the
  // clamp it would turn into -1.
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(limit, max));
}

Result<int32_t> count_rows(db::Connection& conn, std::string_view sql) {
  return conn.query_row(sql, {}, [](db::Statement& st) { return db::read_int<int32_t>(st, 0); });
}

}  // namespace

// An unknown document id gives an empty list, not an error; a caller that must tell the two apart
// has to look the document up itself, as build_entity_network does.
Result<std::vector<Entity>> query_document_entities(db::Connection& conn, const std::string& document_id) {
  QM_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT e.id, e.name, e.type, e.document_count, e.created_at, e.updated_at\n"
      "FROM entities e\n"
      "JOIN document_entities de ON e.id = de.entity_id\n"
      "WHERE de.document_id = ?1\n"
      "ORDER BY e.document_count DESC, e.name ASC"));
  QM_TRY(st.bind(1, document_id));
  return collect<Entity>(st, read_entity);
}

Result<std::vector<RelatedDocument>> query_related_documents(db::Connection& conn, const std::string& document_id,
                                                             uint64_t limit) {
  QM_TRY_ASSIGN(auto entities, query_document_entities(conn, document_id));
  return query_related_documents(conn, document_id, limit, entities);
}

// The list in document_entities must belong to this same document_id: it supplies the names and
// their order, while the SQL finds and counts the sharing documents without it.
Result<std::vector<RelatedDocument>> query_related_documents(db::Connection& conn, const std::string& document_id,
                                                             uint64_t limit,
                                                             const std::vector<Entity>& document_entities) {
  // The shared entities come back by id, not as one comma-joined text of
  // names: a name may itself hold commas, and two entities may share a name.
  QM_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT\n"
      "  d.id,\n"
      "  d.filename,\n"
      "  COUNT(DISTINCT de2.entity_id) as shared_count,\n"
      "  json_group_array(DISTINCT de2.entity_id) as shared_entity_ids\n"
      "FROM documents d\n"
      "JOIN document_entities de2 ON d.id = de2.document_id\n"
      "JOIN entities e ON de2.entity_id = e.id\n"
      "WHERE de2.entity_id IN (\n"
      "  SELECT entity_id FROM document_entities WHERE document_id = ?1\n"
      ")\n"
      "AND d.id != ?1\n"
      "GROUP BY d.id\n"
      "ORDER BY shared_count DESC\n"
      "LIMIT ?2"));
  QM_TRY(st.bind_all({document_id, sql_limit(limit)}));

  // Maps an entity id to its place in the list. The keys are views into document_entities, which
  // must not change while the map is in use.
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < document_entities.size(); ++i) position.emplace(document_entities[i].id, i);

  return collect<RelatedDocument>(st, [&](const db::Statement& row) -> std::optional<RelatedDocument> {
    auto id = row.text(0);
    auto filename = row.text(1);
    auto count = db::read_int<int32_t>(row, 2);
    auto ids_text = row.text(3);
    if (!id || !filename || !count || !ids_text) return std::nullopt;
    auto ids = parse_json(*ids_text);
    if (!ids || !ids->is_array()) return std::nullopt;
    std::vector<size_t> shared;
    for (const auto& v : *ids) {
      if (!v.is_string()) continue;
      auto it = position.find(v.get_ref<const std::string&>());
      if (it != position.end()) shared.push_back(it->second);
    }
    // Puts the names in the list's order whatever order the JSON array had. With the list a, b, c
    // and a row holding ["c","a"], shared is 2, 0 before the sort and 0, 2 after it, so a is named
    // before c.
    std::sort(shared.begin(), shared.end());
    RelatedDocument d{std::move(*id), std::move(*filename), *count, {}, {}};
    for (size_t i : shared) {
      d.shared_entities.push_back(document_entities[i].name);
      d.shared_entity_ids.push_back(document_entities[i].id);
    }
    return d;
  });
}

Result<EntityStats> query_entity_stats(db::Connection& conn) {
  EntityStats s;
  QM_TRY_ASSIGN(auto total, count_rows(conn, "SELECT COUNT(*) FROM entities"));
  s.total_entities = total;
  QM_TRY_ASSIGN(auto links, count_rows(conn, "SELECT COUNT(*) FROM document_entities"));
  s.total_links = links;

  // GROUP BY gives no row for a type without entities, which is why count_of falls back to 0.
  QM_TRY_ASSIGN(auto st, conn.prepare("SELECT type, COUNT(*) FROM entities GROUP BY type"));
  using TypeCount = std::pair<std::string, int32_t>;
  QM_TRY_ASSIGN(auto rows, collect<TypeCount>(st, [](const db::Statement& row) -> std::optional<TypeCount> {
    auto type = row.text(0);
    auto count = db::read_int<int32_t>(row, 1);
    if (!type || !count) return std::nullopt;
    return TypeCount{std::move(*type), *count};
  }));
  // The table's check keeps types lower-case: the comparison is exact.
  auto count_of = [&](std::string_view type) {
    for (const auto& [t, n] : rows)
      if (t == type) return n;
    return 0;
  };
  // Locations and topics count toward total_entities but have no figure of their own, so these
  // four can add up to less than the total.
  s.people_count = count_of("person");
  s.organizations_count = count_of("organization");
  s.dates_count = count_of("date");
  s.amounts_count = count_of("amount");
  return s;
}

Result<EntityNetwork> build_entity_network(db::Connection& conn, const std::string& document_id, uint64_t limit) {
  auto filename = conn.query_row("SELECT filename FROM documents WHERE id = ?1", {document_id},
                                 [](db::Statement& st) { return st.text(0); });
  if (!filename) return std::unexpected(AppError::not_found(fmt::format("Document {} not found", document_id)));

  EntityNetwork net;
  // The prefix marks document nodes; entity nodes use the bare entity id. Edges must name nodes by
  // exactly these strings.
  const std::string doc_node = "doc-" + document_id;
  net.nodes.push_back({doc_node, std::move(*filename), "document", std::nullopt, std::nullopt, true});

  QM_TRY_ASSIGN(auto entities, query_document_entities(conn, document_id));
  for (const auto& e : entities) {
    net.nodes.push_back({e.id, e.name, "entity", e.type, e.document_count, std::nullopt});
    net.edges.push_back({doc_node, e.id, DOCUMENT_ENTITY_CONFIDENCE});
  }

  // Passing the list read above saves a second query and ensures that each shared id already has
  // its entity node, so no edge starts at a missing node. A limit of 0 leaves just the document
  // and its entities.
  QM_TRY_ASSIGN(auto related, query_related_documents(conn, document_id, limit, entities));
  for (auto& d : related) {
    std::string node = "doc-" + d.id;
    net.nodes.push_back({node, std::move(d.filename), "document", std::nullopt, std::nullopt, false});
    // For a document with 3 entities and one related document sharing 2 of them, the graph ends
    // with 1 + 3 + 1 = 5 nodes and 3 + 2 = 5 edges.
    for (const auto& entity_id : d.shared_entity_ids) net.edges.push_back({entity_id, node, SHARED_ENTITY_CONFIDENCE});
  }
  return net;
}

}  // namespace qm
