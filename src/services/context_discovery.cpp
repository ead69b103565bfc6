#include "services/context_discovery.h"

#include "services/chat_text.h"
#include "support/debug.h"
#include "support/json.h"
#include "support/log.h"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>

namespace qm::context_discovery {

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::services::context_discovery";
constexpr size_t kTextBytes = 50'000;

// The names of a json_group_array column, whole (a name may hold commas).
std::vector<std::string> names_of(const std::optional<std::string>& column) {
  std::vector<std::string> out;
  if (!column) return out;
  auto list = parse_json(*column);
  if (!list || !list->is_array()) return out;
  for (const auto& n : *list)
    if (n.is_string()) out.push_back(n.get<std::string>());
  return out;
}

// Runs a listing statement and hands each readable row to `row`; a step that
// fails ends the rows there.
template <class F>
VoidResult each_row(db::Connection& conn, std::string_view sql, const std::vector<db::Value>& params, F&& row) {
  QM_TRY_ASSIGN(auto st, conn.prepare(sql));
  QM_TRY(st.bind_all(params));
  bool first = true;
  while (true) {
    auto has = st.step();
    if (!has) {
      if (first) return std::unexpected(has.error());
      break;
    }
    first = false;
    if (!*has) break;
    row(st);
  }
  return {};
}
}  // namespace

std::string_view reason_name(DiscoveryReason r) {
  return r == DiscoveryReason::SharedEntities ? "SharedEntities" : "KeywordEntityMatch";
}

std::vector<std::string> extract_discovery_keywords(std::string_view query) {
  chat::StopSet stop(DISCOVERY_STOP_WORDS.begin(), DISCOVERY_STOP_WORDS.end());
  return chat::tokenize_keywords(query, stop);
}

uint64_t count_keyword_occurrences(db::Connection& conn, const std::string& document_id,
                                   const std::vector<std::string>& keywords) {
  // Only the counted bytes are read: a long text's later pages would be read
  // and decrypted for nothing.
  auto text = conn.query_row("SELECT rowid, typeof(extracted_text) FROM documents WHERE id = ?1", {document_id},
                             [&](db::Statement& st) -> Result<db::Connection::ValuePrefix> {
                               QM_TRY_ASSIGN(auto rowid, st.i64(0));
                               QM_TRY_ASSIGN(auto type, st.text(1));
                               return chat::read_text_prefix(conn, rowid, type, kTextBytes);
                             });
  if (!text || text->bytes.empty()) return 0;
  return chat::count_occurrences(std::move(text->bytes), keywords, kTextBytes);
}

namespace {

// What one discovery has found so far: the candidates in the order they were
// first found, and each counted text's keyword occurrences.
struct Discovery {
  db::Connection& conn;
  const std::string& document_id;
  const std::vector<std::string>& keywords;
  std::vector<DiscoveredContext> candidates;
  std::unordered_map<std::string, size_t> index;
  // A document's text does not change during one discovery: count it once.
  std::unordered_map<std::string, uint64_t> counted;

  uint64_t occurrences(const std::string& id) {
    auto it = counted.find(id);
    if (it != counted.end()) return it->second;
    uint64_t n = count_keyword_occurrences(conn, id, keywords);
    counted.emplace(id, n);
    return n;
  }
};

// Documents sharing entities with the chat's document.
VoidResult add_documents_sharing_entities(Discovery& found, size_t max) {
  const std::string& document_id = found.document_id;
  return each_row(
      found.conn,
      "SELECT d.id, d.filename, json_group_array(DISTINCT e.name) as shared_entities "
      "FROM documents d "
      "JOIN document_entities de2 ON d.id = de2.document_id "
      "JOIN entities e ON de2.entity_id = e.id "
      "WHERE de2.entity_id IN ( SELECT entity_id FROM document_entities WHERE document_id = ?1 ) "
      "AND d.id != ?1 AND d.status = 'ready' "
      "GROUP BY d.id ORDER BY COUNT(DISTINCT de2.entity_id) DESC LIMIT ?2",
      {document_id, static_cast<int64_t>(2 * max)}, [&](db::Statement& st) {
        auto id = st.text(0);
        auto name = st.text(1);
        auto names = st.opt_text(2);
        if (!id || !name || !names || *id == document_id || found.index.contains(*id)) return;
        uint64_t n = found.occurrences(*id);
        if (n < 2) return;
        found.index.emplace(*id, found.candidates.size());
        found.candidates.push_back({*id, std::move(*name), names_of(*names), n, DiscoveryReason::SharedEntities});
      });
}

// Entities whose names contain a keyword (id, name), each once, in the order
// found. A repeated keyword finds the same entities again, so each is asked once.
Result<std::vector<std::pair<std::string, std::string>>> entities_named_by(db::Connection& conn,
                                                                          const std::vector<std::string>& keywords) {
  std::vector<std::pair<std::string, std::string>> entities;
  std::vector<std::string_view> asked;
  for (const auto& k : keywords) {
    if (std::find(asked.begin(), asked.end(), k) != asked.end()) continue;
    asked.push_back(k);
    auto r = each_row(conn, "SELECT id, name FROM entities WHERE LOWER(name) LIKE LOWER(?1) LIMIT 10",
                      {"%" + k + "%"}, [&](db::Statement& st) {
                        auto id = st.text(0);
                        auto name = st.text(1);
                        if (!id || !name) return;
                        bool seen = std::any_of(entities.begin(), entities.end(),
                                                [&](const auto& e) { return e.first == *id; });
                        if (!seen) entities.emplace_back(std::move(*id), std::move(*name));
                      });
    QM_TRY(r);
  }
  return entities;
}

// The documents of those entities: one found before gains a point and the
// entity's name; a new one is kept when its text mentions the keywords twice.
VoidResult add_documents_of_entities(Discovery& found,
                                     const std::vector<std::pair<std::string, std::string>>& entities) {
  const std::string& document_id = found.document_id;
  auto& candidates = found.candidates;
  for (const auto& [entity_id, entity_name] : entities) {
    auto r = each_row(found.conn,
                      "SELECT d.id, d.filename FROM documents d "
                      "JOIN document_entities de ON d.id = de.document_id "
                      "WHERE de.entity_id = ?1 AND d.status = 'ready'",
                      {entity_id}, [&](db::Statement& st) {
                        auto id = st.text(0);
                        auto name = st.text(1);
                        if (!id || !name || *id == document_id) return;
                        if (auto it = found.index.find(*id); it != found.index.end()) {
                          auto& c = candidates[it->second];
                          c.score += 1;
                          if (std::find(c.shared_entities.begin(), c.shared_entities.end(), entity_name) ==
                              c.shared_entities.end())
                            c.shared_entities.push_back(entity_name);
                          return;
                        }
                        uint64_t n = found.occurrences(*id);
                        if (n < 2) return;
                        found.index.emplace(*id, candidates.size());
                        candidates.push_back(
                            {*id, std::move(*name), {entity_name}, n, DiscoveryReason::KeywordEntityMatch});
                      });
    QM_TRY(r);
  }
  return {};
}

// The best `max`, equal scores in the order found.
void keep_best(std::vector<DiscoveredContext>& candidates, size_t max) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DiscoveredContext& a, const DiscoveredContext& b) { return a.score > b.score; });
  if (candidates.size() > max) candidates.resize(max);
  // Entity names are the documents' content: they stay out of the default log.
  for (const auto& c : candidates)
    QM_DEBUG(kTarget, "Auto-discovered context: {} (score: {}, entities: {})", c.filename, c.score,
             debug::list(c.shared_entities));
}

}  // namespace

Result<std::vector<DiscoveredContext>> discover_context(db::Connection& conn, const std::string& document_id,
                                                        std::string_view query, size_t max) {
  auto keywords = extract_discovery_keywords(query);
  if (keywords.empty()) {
    QM_DEBUG(kTarget, "No keywords extracted from query, skipping auto-context");
    return std::vector<DiscoveredContext>{};
  }
  QM_DEBUG(kTarget, "Discovering context for query with keywords: {}", debug::list(keywords));

  Discovery found{conn, document_id, keywords, {}, {}, {}};
  QM_TRY(add_documents_sharing_entities(found, max));
  QM_TRY_ASSIGN(auto entities, entities_named_by(conn, keywords));
  QM_TRY(add_documents_of_entities(found, entities));
  keep_best(found.candidates, max);
  return std::move(found.candidates);
}

}  // namespace qm::context_discovery
