/*
 * Turns the catalog's JSON text into typed records and brings the models and model_files tables in
 * line with them. Reading goes from the document down to models and their files, and the first
 * error at any level ends it, so no partial catalog is returned. On the database side,
 * catalog_sync_needed decides whether to write, sync_catalog upserts, and
 * remove_undownloaded_entries clears old rows ahead of a refresh.
 */
#include "models/catalog.h"

#include "support/json_record.h"
#include "support/log.h"
#include "support/time.h"

#include <fmt/format.h>


namespace qm::models {

namespace {

template <class T>
using Read = std::expected<T, std::string>;

// The readers below fetch values by position in these tables, so the order matters: size_bytes is
// r.i64(3) in read_file. Moving or inserting an entry means renumbering the reader.
constexpr FieldSpec kFileFields[] = {
    {"filename", FieldType::Text},
    {"url", FieldType::Text},
    {"sha256", FieldType::Text},
    {"size_bytes", FieldType::I64},
};

// read_model takes capabilities from position 7 and files from position 10.
constexpr FieldSpec kModelFields[] = {
    {"id", FieldType::Text},          {"name", FieldType::Text},          {"description", FieldType::Text},
    {"provider", FieldType::Text},    {"repo_id", FieldType::Text},       {"version", FieldType::Text},
    {"size_bytes", FieldType::I64},   {"capabilities", FieldType::List},  {"min_ram_gb", FieldType::I32},
    {"recommended_ram_gb", FieldType::I32}, {"files", FieldType::List},
};

constexpr FieldSpec kCatalogFields[] = {
    {"version", FieldType::Text},
    {"updated_at", FieldType::Text},
    {"models", FieldType::List},
};

Read<CatalogModelFile> read_file(const json& j) {
  QM_TRY_ASSIGN(auto r, read_record(j, "CatalogModelFile", kFileFields));
  return CatalogModelFile{r.text(0), r.text(1), r.text(2), r.i64(3)};
}

Read<CatalogModel> read_model(const json& j) {
  QM_TRY_ASSIGN(auto r, read_record(j, "CatalogModel", kModelFields));
  QM_TRY_ASSIGN(auto caps, capabilities_from_json(r.raw(7)));
  // Filled by position, so the arguments must follow the member order of CatalogModel. The files
  // start empty and are added below.
  CatalogModel m{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5),
                 r.i64(6),  std::move(caps), r.i32(8), r.i32(9), {}};
  for (const auto& f : r.raw(10)) {
    QM_TRY_ASSIGN(auto file, read_file(f));
    m.files.push_back(std::move(file));
  }
  return m;
}

Read<ModelCatalog> read_catalog(const json& j) {
  QM_TRY_ASSIGN(auto r, read_record(j, "ModelCatalog", kCatalogFields));
  ModelCatalog c{r.text(0), r.text(1), {}};
  for (const auto& m : r.raw(2)) {
    QM_TRY_ASSIGN(auto model, read_model(m));
    c.models.push_back(std::move(model));
  }
  return c;
}

// Parses the document keeping a member given twice, so that the record reader
// can refuse it (a plain parse would silently keep one of the two values).
Read<json> parse_document(std::string_view text) {
  if (auto j = parse_call_json(text)) return std::move(*j);
  // The plain parser for its own message: parse_json answers a deep nesting with a text of its own.
  try {
    // Parsed only for the exception it may throw; the value itself is dropped.
    [[maybe_unused]] json plain = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Reached when the plain parser accepts a text that parse_call_json refused, so there is no
  // message to pass on.
  return std::unexpected(std::string("the document is not JSON"));
}

}  // namespace

std::expected<ModelCatalog, std::string> parse_catalog(std::string_view text) {
  QM_TRY_ASSIGN(auto j, parse_document(text));
  return read_catalog(j);
}

std::expected<ModelCatalog, ApiError> parse_builtin_catalog(std::string_view text) {
  auto c = parse_catalog(text);
  if (!c) {
    return std::unexpected(
        ApiError(ErrorCode::ConfigError, fmt::format("Failed to parse bundled model catalog: {}", c.error())));
  }
  return std::move(*c);
}

VoidResult sync_catalog(db::Connection& conn, const ModelCatalog& catalog) {
  // One time for the whole sync. It also fills catalog_updated_at, which therefore holds the
  // moment of the sync and not the catalog's own updated_at.
  const std::string now = time::now_rfc3339();
  for (const auto& m : catalog.models) {
    // The id is the conflict key: a model that gets a new id in the catalog becomes a second row,
    // and the old one stays until remove_undownloaded_entries drops it.
    QM_TRY(conn.execute(
        "INSERT INTO models (id, name, description, provider, repo_id, version, size_bytes, capabilities, "
        "min_ram_gb, recommended_ram_gb, catalog_updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
        "provider = excluded.provider, repo_id = excluded.repo_id, version = excluded.version, "
        "size_bytes = excluded.size_bytes, capabilities = excluded.capabilities, min_ram_gb = excluded.min_ram_gb, "
        "recommended_ram_gb = excluded.recommended_ram_gb, catalog_updated_at = excluded.catalog_updated_at",
        {m.id, m.name, m.description, m.provider, m.repo_id, m.version, m.size_bytes,
         capabilities_text(m.capabilities), int64_t{m.min_ram_gb}, int64_t{m.recommended_ram_gb}, now}));
    for (const auto& f : m.files) {
      // Likewise, a file renamed in the catalog adds a row beside the old one.
      QM_TRY(conn.execute(
          "INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes) "
          "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(model_id, filename) DO UPDATE SET "
          "remote_url = excluded.remote_url, sha256_hash = excluded.sha256_hash, size_bytes = excluded.size_bytes",
          {m.id, f.filename, f.url, f.sha256, f.size_bytes}));
    }
  }
  // Stored as the bare version text, not as a JSON string like other settings.
  QM_TRY(conn.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES ('catalog_version', ?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {catalog.version, now}));
  QM_INFO(kTarget, "Catalog synced to database (version: {})", catalog.version);
  return {};
}

bool catalog_sync_needed(db::Connection& conn, const ModelCatalog& catalog) {
  auto count = [&](std::string_view sql) {
    return conn.query_row(sql, {}, [](db::Statement& st) { return st.i64(0); });
  };
  // An empty table asks for a sync even when the version matches. That happens after
  // remove_undownloaded_entries with nothing downloaded: models may still have rows, but
  // model_files has none.
  for (std::string_view sql : {"SELECT COUNT(*) FROM models", "SELECT COUNT(*) FROM model_files"}) {
    auto n = count(sql);
    if (!n || *n == 0) return true;
  }
  // sync_catalog writes this setting last, so a move to a new version that failed partway still
  // shows the old version here and is asked for again. Any difference counts, an older catalog
  // included.
  auto stored = conn.query_row("SELECT value FROM settings WHERE key = 'catalog_version'", {},
                               [](db::Statement& st) { return st.text(0); });
  return !stored || *stored != catalog.version;
}

// File rows of catalog models that are not downloaded go too; sync_catalog puts them back.
VoidResult remove_undownloaded_entries(db::Connection& conn, const ModelCatalog& catalog) {
  QM_TRY(conn.execute(
      "DELETE FROM model_files WHERE model_id NOT IN (SELECT id FROM models WHERE is_downloaded = 1)"));
  // SQLite takes NOT IN with an empty list as true, so going on without ids would delete every
  // model that is not downloaded.
  if (catalog.models.empty()) return {};
  // One placeholder per catalog id; the ids themselves are bound, never spliced.
  std::string placeholders;
  std::vector<db::Value> ids;
  // Three models give "?,?,?" and three values, so placeholders and bound ids always match in
  // number.
  for (const auto& m : catalog.models) {
    if (!placeholders.empty()) placeholders += ",";
    placeholders += "?";
    ids.emplace_back(m.id);
  }
  // A downloaded model that has left the catalog keeps its row, and its file rows survived the
  // first statement.
  QM_TRY(conn.execute(
      fmt::format("DELETE FROM models WHERE is_downloaded = 0 AND id NOT IN ({})", placeholders), ids));
  return {};
}

}  // namespace qm::models
