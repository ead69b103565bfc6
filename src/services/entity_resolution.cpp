#include "services/entity_resolution.h"

#include "services/entity_vector_store.h"
#include "support/json.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"
#include "support/uuid.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <optional>
#include <utility>

namespace qm {
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib::services::entity_resolution";

// The name up to its first white-space character (the whole name without one).
std::string_view first_word(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c >= 0 && u_isUWhiteSpace(c)) return s.substr(0, static_cast<size_t>(at));
  }
  return s;
}

struct Row {
  std::string id;
  std::string name;
};

// The first row's id and name, or none.
Result<std::optional<Row>> first_row(db::Connection& conn, std::string_view sql, const std::vector<db::Value>& params) {
  QM_TRY_ASSIGN(auto st, conn.prepare(sql));
  QM_TRY(st.bind_all(params));
  QM_TRY_ASSIGN(auto has, st.step());
  if (!has) return std::optional<Row>{};
  QM_TRY_ASSIGN(auto id, st.text(0));
  QM_TRY_ASSIGN(auto name, st.text(1));
  return std::optional<Row>(Row{std::move(id), std::move(name)});
}

// The exact and the alias step: the entity stored under this name or holding
// it as an alias.
Result<std::optional<Row>> find_known(db::Connection& conn, const std::string& name, const std::string& type_text) {
  QM_TRY_ASSIGN(auto exact, first_row(conn, "SELECT id, name, type FROM entities WHERE name = ?1 AND type = ?2",
                                      {name, type_text}));
  if (exact) return exact;
  QM_TRY_ASSIGN(auto alias, entity_cache::find_alias(conn, type_text, name));
  if (alias) return std::optional<Row>(Row{alias->id, alias->name});
  return std::optional<Row>{};
}

bool has_vector_step(EntityType t) { return t == EntityType::Person || t == EntityType::Organization; }

Result<NewEntity> create_entity(db::Connection& conn, const std::string& name, EntityType type,
                                const std::optional<std::vector<float>>& vector) {
  const std::string type_text(entity_type_text(type));
  NewEntity created{uuid::new_v4(), name, type};
  const std::string aliases = dump_json(json::array({name}));
  auto ins = conn.execute(
      "INSERT INTO entities (id, name, type, aliases, document_count, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?5)",
      {created.id, name, type_text, aliases, time::now_rfc3339()});
  if (!ins) {
    drop_entity_cache(conn);
    return std::unexpected(ins.error());
  }
  entity_cache::note_new_entity(conn, type_text, conn.last_insert_rowid(), created.id, name);

  if (vector) {
    if (auto r = entity_cache::upsert_embedding_row(conn, created.id, *vector, EMBEDDING_MODEL_VERSION); !r) {
      drop_entity_cache(conn);
      QM_WARN(kTarget, "Failed to store entity embedding: {}. Entity resolution may be degraded.",
              r.error().display());
    } else {
      entity_cache::note_embedding(conn, type_text, created.id, name, *vector);
    }
  }
  QM_INFO(kTarget, "Created new entity '{}' ({}) with ID {}", name, type_text, created.id);
  return created;
}

}  // namespace

std::string_view entity_type_text(EntityType type) {
  switch (type) {
    case EntityType::Person: return "person";
    case EntityType::Organization: return "organization";
    case EntityType::Location: return "location";
    case EntityType::Date: return "date";
    case EntityType::Amount: return "amount";
    case EntityType::Topic: return "topic";
  }
  return "topic";
}

std::string entity_embedding_text(EntityType type, std::string_view name, std::string_view context_text) {
  return fmt::format("{}: {} in context: {}", entity_type_text(type), name,
                     utf8::prefix(context_text, EMBEDDING_CONTEXT_BYTES));
}

Result<ResolvedEntity> resolve_entity(db::Connection& conn, const EmbeddingsService& embeddings,
                                      const std::string& name, EntityType type, const std::string& context_text,
                                      const std::unordered_set<std::string>& not_vector_candidates) {
  EmbeddingsAhead none_ahead(embeddings);
  return resolve_entity(conn, none_ahead, name, type, context_text, not_vector_candidates);
}

void EmbeddingsAhead::fetch(const std::vector<std::string>& texts) {
  std::vector<std::string> wanted;
  std::unordered_set<std::string_view> asked;
  for (const auto& t : texts)
    if (!ready_.contains(t) && asked.insert(t).second) wanted.push_back(t);
  auto results = service_.embed_batch(wanted, &no_answer_);
  for (size_t i = 0; i < wanted.size(); ++i) ready_.insert_or_assign(std::move(wanted[i]), std::move(results[i]));
}

Result<std::vector<float>> EmbeddingsAhead::take(const std::string& text) {
  auto it = ready_.find(text);
  if (it == ready_.end()) {
    auto one = service_.embed_batch(std::span<const std::string>(&text, 1), &no_answer_);
    return std::move(one.front());
  }
  auto v = std::move(it->second);
  ready_.erase(it);
  return v;
}

Result<ResolvedEntity> resolve_entity(db::Connection& conn, EmbeddingsAhead& embeddings, const std::string& name,
                                      EntityType type, const std::string& context_text,
                                      const std::unordered_set<std::string>& not_vector_candidates) {
  const std::string type_text(entity_type_text(type));

  QM_TRY_ASSIGN(auto known, find_known(conn, name, type_text));
  if (known) {
    const Row& row = *known;
    QM_DEBUG(kTarget, "Entity '{}' matched via exact match to '{}'", name, row.name);
    return EntityMatch{row.id, row.name, type, 1.0f, MatchKind::Exact};
  }
  if (!has_vector_step(type)) return create_entity(conn, name, type, std::nullopt);

  std::optional<std::vector<float>> vector;
  if (auto v = embeddings.take(entity_embedding_text(type, name, context_text)); !v) {
    QM_DEBUG(kTarget, "Embedding generation failed for '{}': {}. Using exact/fuzzy matching only.", name,
             v.error().display());
  } else if (!v->empty() && std::ranges::all_of(*v, [](float x) { return std::isfinite(x); })) {
    // A vector holding a value beyond the float range compares with nothing
    // and is never stored.
    vector = std::move(*v);
  }

  if (vector) {
    QM_TRY_ASSIGN(auto candidates, find_similar_entities(conn, type_text, *vector, not_vector_candidates));
    if (auto pick = select_vector_match(candidates)) {
      const SimilarEntity& c = candidates[*pick];
      QM_TRY(add_entity_alias(conn, c.entity_id, name));
      QM_DEBUG(kTarget, "Entity '{}' matched via vector similarity ({:.2f}) to '{}'", name, c.similarity, c.name);
      // A cosine of equal vectors can round above 1; the link must lie in [0, 1].
      return EntityMatch{c.entity_id, c.name, type, std::clamp(c.similarity, 0.0f, 1.0f), MatchKind::Vector};
    }
  }

  std::string_view word = first_word(name);
  if (word.size() >= MIN_FUZZY_WORD_BYTES) {
    QM_TRY_ASSIGN(auto row, entity_cache::find_by_first_word(conn, type_text, word));
    if (row) {
      QM_TRY(add_entity_alias(conn, row->id, name));
      QM_DEBUG(kTarget, "Entity '{}' matched via fuzzy first-word to '{}'", name, row->name);
      return EntityMatch{row->id, row->name, type, FUZZY_MATCH_CONFIDENCE, MatchKind::Fuzzy};
    }
  }
  return create_entity(conn, name, type, vector);
}

VoidResult add_entity_alias(db::Connection& conn, const std::string& entity_id, const std::string& alias) {
  std::vector<std::string> aliases;
  {
    QM_TRY_ASSIGN(auto st, conn.prepare("SELECT aliases FROM entities WHERE id = ?1"));
    QM_TRY(st.bind_all({entity_id}));
    QM_TRY_ASSIGN(auto has, st.step());
    if (has) {
      // NULL, another storage class or text that does not parse: no aliases yet.
      if (auto text = st.opt_text(0); text && *text) {
        if (auto list = parse_aliases(**text)) aliases = std::move(*list);
      }
    }
  }
  for (const auto& a : aliases)
    if (alias_equals(a, alias)) return {};
  aliases.push_back(alias);
  auto r = conn.execute("UPDATE entities SET aliases = ?1, updated_at = ?2 WHERE id = ?3",
                        {dump_json(json(aliases)), time::now_rfc3339(), entity_id});
  if (!r) {
    drop_entity_cache(conn);
    return std::unexpected(r.error());
  }
  if (*r > 0) entity_cache::note_alias(conn, entity_id, alias);
  QM_DEBUG(kTarget, "Added alias '{}' to entity {}", alias, entity_id);
  return {};
}

VoidResult link_entity(db::Connection& conn, const std::string& document_id, const std::string& entity_id,
                       float confidence) {
  // The link and its count together: a link without its count would let the
  // deletion's prune remove a linked entity; a count without a link would
  // never come down again.
  return db::with_savepoint(conn, "link_entity", [&]() -> VoidResult {
    QM_TRY_ASSIGN(
        auto ins,
        conn.execute("INSERT OR IGNORE INTO document_entities (document_id, entity_id, confidence, created_at)\n"
                     "VALUES (?1, ?2, ?3, ?4)",
                     {document_id, entity_id, static_cast<double>(confidence), time::now_rfc3339()}));
    if (ins == 0) return {};  // already linked: counted once
    QM_TRY(conn.execute("UPDATE entities SET document_count = document_count + 1, updated_at = ?1 WHERE id = ?2",
                        {time::now_rfc3339(), entity_id}));
    return {};
  });
}

Result<ResolutionStats> resolve_document_entities(db::Connection& conn, const EmbeddingsService& embeddings,
                                                  const std::string& document_id,
                                                  const std::vector<std::string>& people,
                                                  const std::vector<std::string>& organizations,
                                                  const std::vector<std::string>& dates,
                                                  const std::vector<std::string>& amounts,
                                                  const std::string& context_text) {
  ResolutionStats stats;
  // Inside the caller's transaction, a failure that the database answered by
  // rolling the whole transaction back (a full disk, say) ends the resolution:
  // the names after it would each be committed on their own.
  const bool in_transaction = conn.in_transaction();
  auto transaction_lost = [&] { return in_transaction && !conn.in_transaction(); };

  // The entities this document already names (an earlier analysis of it):
  // they, and those linked below, are no similarity candidates.
  std::unordered_set<std::string> linked;
  {
    QM_TRY_ASSIGN(auto st, conn.prepare("SELECT entity_id FROM document_entities WHERE document_id = ?1"));
    QM_TRY(st.bind_all({document_id}));
    QM_TRY(st.each_row([&](db::Statement& row) {
      if (auto id = row.text(0)) linked.insert(std::move(*id));
    }));
  }

  const std::array<std::pair<const std::vector<std::string>*, EntityType>, 4> lists{{
      {&people, EntityType::Person},
      {&organizations, EntityType::Organization},
      {&dates, EntityType::Date},
      {&amounts, EntityType::Amount},
  }};
  std::vector<std::pair<std::string, EntityType>> names;
  for (const auto& [list, type] : lists) {
    for (const auto& raw : *list) {
      std::string name(utf8::trim(raw));
      if (!name.empty()) names.emplace_back(std::move(name), type);
    }
  }

  // The embeddings are asked for a batch ahead of the names that need them:
  // one request for many names instead of one each. Which names need one is
  // judged when the batch is asked for; a name found meanwhile (an entity or
  // alias made by a name before it) leaves its vector unused, and none can
  // come to need one that was not asked for, for nothing here removes an
  // entity or an alias.
  EmbeddingsAhead ahead(embeddings);
  size_t asked_until = 0;
  auto ask_ahead = [&](size_t from) {
    std::vector<std::string> texts;
    size_t i = from;
    for (; i < names.size() && texts.size() < EMBEDDING_BATCH_SIZE; ++i) {
      const auto& [name, type] = names[i];
      if (!has_vector_step(type)) continue;
      // A failed lookup asks too: the name's own steps report it.
      auto known = find_known(conn, name, std::string(entity_type_text(type)));
      if (known && *known) continue;
      texts.push_back(entity_embedding_text(type, name, context_text));
    }
    asked_until = i;
    ahead.fetch(texts);
  };

  for (size_t i = 0; i < names.size(); ++i) {
    const auto& [name, type] = names[i];
    if (has_vector_step(type) && i >= asked_until) ask_ahead(i);
    auto resolved = resolve_entity(conn, ahead, name, type, context_text, linked);
    if (!resolved) {
      QM_WARN(kTarget, "Failed to resolve entity '{}' for document {}: {}", name, document_id,
              resolved.error().display());
      if (transaction_lost()) return std::unexpected(resolved.error());
      ++stats.failed;
      continue;
    }
    // A failure the name got past (its vector not stored) can have taken the
    // transaction too.
    if (transaction_lost())
      return std::unexpected(AppError::database(0, std::string(db::kTransactionRolledBack)));
    if (const auto* m = std::get_if<EntityMatch>(&*resolved)) {
      QM_TRY(link_entity(conn, document_id, m->entity_id, m->confidence));
      linked.insert(m->entity_id);
      ++stats.matched;
      switch (m->kind) {
        case MatchKind::Exact: ++stats.exact; break;
        case MatchKind::Vector: ++stats.vector; break;
        case MatchKind::Fuzzy: ++stats.fuzzy; break;
      }
    } else {
      const auto& created = std::get<NewEntity>(*resolved);
      QM_TRY(link_entity(conn, document_id, created.id, 1.0f));
      linked.insert(created.id);
      ++stats.created;
    }
  }
  QM_INFO(kTarget, "Entity resolution for document {}: {} matched ({} exact, {} vector, {} fuzzy), {} created, {} failed",
          document_id, stats.matched, stats.exact, stats.vector, stats.fuzzy, stats.created, stats.failed);
  return stats;
}

}  // namespace qm
