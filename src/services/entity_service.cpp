/*
 * Writes a document's extracted names to the entity tables by exact name and type alone. The four
 * lists are walked in a fixed order, and each trimmed name goes through its own savepoint, which
 * finds or inserts the entity and then links it. An error ends the walk at once, and names stored
 * before it are not undone here. However the walk ends, the connection's in-memory entity copy is
 * dropped.
 */
#include "services/entity_service.h"

#include "services/entity_vector_store.h"
#include "support/log.h"
#include "support/utf8.h"
#include "support/uuid.h"

#include <array>
#include <optional>
#include <utility>

namespace qm {
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib::services::entity_service";

// One name: find or insert the entity, link it, count a new link. Inside one
// savepoint, so a failure leaves neither a link without its count nor an
// entity counted for a link that is not there.
VoidResult store_one(db::Connection& conn, const std::string& timestamp, const std::string& document_id,
                     const std::string& name, const std::string& type) {
  return db::with_savepoint(conn, "store_entity", [&]() -> VoidResult {
    std::optional<std::string> found;
    {
      // The inner block ends the SELECT statement before the writes below begin.
      QM_TRY_ASSIGN(auto st, conn.prepare("SELECT id FROM entities WHERE name = ?1 AND type = ?2"));
      QM_TRY(st.bind_all({name, type}));
      QM_TRY_ASSIGN(auto has, st.step());
      if (has) {
        QM_TRY_ASSIGN(auto id, st.text(0));
        found = std::move(id);
      }
    }
    std::string id = found ? *found : uuid::new_v4();
    if (!found) {
      QM_TRY(conn.execute(
          "INSERT INTO entities (id, name, type, document_count, created_at, updated_at)\n"
          "VALUES (?1, ?2, ?3, 1, ?4, ?4)",
          {id, name, type, timestamp}));
    }
    QM_TRY_ASSIGN(auto link, conn.execute(
        "INSERT OR IGNORE INTO document_entities (document_id, entity_id, confidence, created_at)\n"
        "VALUES (?1, ?2, 1.0, ?3)",
        {document_id, id, timestamp}));
    // A new entity was inserted with a count of 1 already, and an ignored link changes no row. So
    // a name listed twice in a new document inserts with count 1, then is found with link 0 and
    // stays at 1.
    if (found && link > 0) {
      QM_TRY(conn.execute("UPDATE entities SET document_count = document_count + 1, updated_at = ?1 WHERE id = ?2",
                          {timestamp, id}));
    }
    return {};
  });
}

}  // namespace

Result<uint32_t> store_entities_basic(db::Connection& conn, const std::string& timestamp,
                                      const std::string& document_id, const std::vector<std::string>& people,
                                      const std::vector<std::string>& organizations,
                                      const std::vector<std::string>& dates,
                                      const std::vector<std::string>& amounts) {
  const std::array<std::pair<const std::vector<std::string>*, const char*>, 4> lists{{
      {&people, "person"},
      {&organizations, "organization"},
      {&dates, "date"},
      {&amounts, "amount"},
  }};
  // New entities join the names the resolution's first-word step looks in.
  struct DropCache {
    db::Connection& conn;
    // Runs on early error returns too, since earlier names may already be written; this
    // connection's own writes do not change the data version that cache_of checks.
    ~DropCache() { drop_entity_cache(conn); }
  } drop_cache{conn};
  uint32_t stored = 0;
  for (const auto& [list, type] : lists) {
    for (const auto& raw : *list) {
      const std::string name(utf8::trim(raw));
      if (name.empty()) continue;
      QM_TRY(store_one(conn, timestamp, document_id, name, type));
      // Counts names, repeats included, not distinct entities.
      ++stored;
    }
  }
  QM_DEBUG(kTarget, "Stored {} entities for document {}", stored, document_id);
  return stored;
}

}  // namespace qm
