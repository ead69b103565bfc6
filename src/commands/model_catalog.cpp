/*
 * Parses a model catalog from JSON text and keeps the database's model tables in line with it.
 * Parsing first refuses repeated member names, then reads catalog, models and files strictly from
 * the outside in, and the first bad member fails the whole catalog. On the database side,
 * catalog_sync_needed decides whether the tables are behind, sync_catalog upserts models and files
 * and stores the version, and remove_undownloaded_entries drops rows that no download depends on.
 * The parsing half reports plain strings; the database half reports database errors.
 */
#include "commands/model_catalog.h"

#include "commands/args.h"
#include "support/log.h"
#include "support/time.h"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace qm::models {

namespace {

// Carries either the value or a message; parse_builtin_catalog later wraps that message in an
// ApiError.
template <class T>
using Read = std::expected<T, std::string>;

// The members of one catalog record; each lookup names the member it wanted.
class Record {
 public:
  // Only the address is kept, so the JSON must outlive the Record and the pointers that member and
  // list return.
  explicit Record(const json& obj) : obj_(&obj) {}

  Read<const json*> member(std::string_view key) const {
    auto it = obj_->find(std::string(key));
    if (it == obj_->end()) return std::unexpected(fmt::format("missing field `{}`", key));
    return &*it;
  }

  Read<std::string> text(std::string_view key) const {
    auto v = member(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(commands::type_error_reason(**v, "a string"));
    return (*v)->get<std::string>();
  }

  template <class T>
  Read<T> integer(std::string_view key, const char* expected) const {
    auto v = member(key);
    if (!v) return std::unexpected(v.error());
    const json& j = **v;
    // Unsigned must be tested first, because the library also reports unsigned numbers as
    // integers. Read as int64_t, a value above the signed range would turn negative and could slip
    // through the range check.
    if (j.is_number_unsigned()) {
      uint64_t u = j.get<uint64_t>();
      // For int32_t the limit is 2147483647, so 3000000000 is refused here instead of being cut
      // down by the cast.
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
      return static_cast<T>(u);
    }
    if (j.is_number_integer()) {
      // Negative numbers from the parser arrive here: -1 fits int32_t and passes, while
      // -3000000000 lies below the minimum and is refused.
      int64_t i = j.get<int64_t>();
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
      return static_cast<T>(i);
    }
    // A number with a fraction part also ends here, so 8.0 is a type error and is not rounded to
    // 8.
    return std::unexpected(commands::type_error_reason(j, expected));
  }

  Read<const json*> list(std::string_view key) const {
    auto v = member(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_array()) return std::unexpected(commands::type_error_reason(**v, "a sequence"));
    return v;
  }

 private:
  const json* obj_;
};

// Returns from the enclosing function on failure, so it fits only functions that return a Read.
// The do-while makes each use one statement, and the value is moved into dst.
#define QM_TAKE(dst, expr)                                  \
  do {                                                      \
    auto v_ = (expr);                                       \
    if (!v_) return std::unexpected(std::move(v_.error())); \
    dst = std::move(*v_);                                   \
  } while (0)

Read<Record> record(const json& j, const char* name) {
  if (!j.is_object()) return std::unexpected(commands::type_error_reason(j, fmt::format("struct {}", name)));
  return Record(j);
}

Read<CatalogModelFile> read_file(const json& j) {
  CatalogModelFile f;
  auto rec = record(j, "CatalogModelFile");
  if (!rec) return std::unexpected(rec.error());
  // The takes below run in order, so with several bad members the error names the first one in
  // this sequence.
  const Record& r = *rec;
  QM_TAKE(f.filename, r.text("filename"));
  QM_TAKE(f.url, r.text("url"));
  QM_TAKE(f.sha256, r.text("sha256"));
  QM_TAKE(f.size_bytes, r.integer<int64_t>("size_bytes", "i64"));
  return f;
}

Read<CatalogModel> read_model(const json& j) {
  CatalogModel m;
  auto rec = record(j, "CatalogModel");
  if (!rec) return std::unexpected(rec.error());
  const Record& r = *rec;
  QM_TAKE(m.id, r.text("id"));
  QM_TAKE(m.name, r.text("name"));
  QM_TAKE(m.description, r.text("description"));
  QM_TAKE(m.provider, r.text("provider"));
  QM_TAKE(m.repo_id, r.text("repo_id"));
  QM_TAKE(m.version, r.text("version"));
  QM_TAKE(m.size_bytes, r.integer<int64_t>("size_bytes", "i64"));
  const json* caps = nullptr;
  // The raw member is handed on without a type check; capabilities_from_json decides what is
  // acceptable.
  QM_TAKE(caps, r.member("capabilities"));
  QM_TAKE(m.capabilities, capabilities_from_json(*caps));
  QM_TAKE(m.min_ram_gb, r.integer<int32_t>("min_ram_gb", "i32"));
  QM_TAKE(m.recommended_ram_gb, r.integer<int32_t>("recommended_ram_gb", "i32"));
  const json* files = nullptr;
  QM_TAKE(files, r.list("files"));
  for (const auto& f : *files) {
    CatalogModelFile file;
    // One bad file fails its model, and through read_catalog the whole catalog, so no partial list
    // is returned.
    QM_TAKE(file, read_file(f));
    m.files.push_back(std::move(file));
  }
  return m;
}

Read<ModelCatalog> read_catalog(const json& j) {
  ModelCatalog c;
  auto rec = record(j, "ModelCatalog");
  if (!rec) return std::unexpected(rec.error());
  const Record& r = *rec;
  QM_TAKE(c.version, r.text("version"));
  QM_TAKE(c.updated_at, r.text("updated_at"));
  const json* models = nullptr;
  QM_TAKE(models, r.list("models"));
  for (const auto& m : *models) {
    CatalogModel model;
    QM_TAKE(model, read_model(m));
    c.models.push_back(std::move(model));
  }
  return c;
}

#undef QM_TAKE

// Parses JSON text, refusing an object that names a member twice (the plain
// parser would silently keep one of the two values).
Read<json> parse_without_duplicates(std::string_view text) {
  // One set of names per open object, innermost last. This way {"a":{"id":1},"b":{"id":2}} passes,
  // since each inner object has its own set, while {"id":1,"id":2} is a duplicate.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key:
        // An insert that reports false means the name was already there. Only the first duplicate
        // is remembered, and parsing goes on.
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    // Returning true keeps every parsed value; false would make the parser discard it.
    return true;
  };
  try {
    json j = json::parse(text, cb);
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return j;
  } catch (const json::exception& e) {
    // A duplicate seen before the syntax error takes precedence, so the message is the same
    // whether or not the rest of the text parses.
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<ModelCatalog, std::string> parse_catalog(std::string_view text) {
  auto j = parse_without_duplicates(text);
  if (!j) return std::unexpected(j.error());
  return read_catalog(*j);
}

// Same parsing as parse_catalog, but a failure becomes a ConfigError that commands can return as
// it is.
std::expected<ModelCatalog, ApiError> parse_builtin_catalog(std::string_view text) {
  auto c = parse_catalog(text);
  if (!c) {
    return std::unexpected(
        ApiError(ErrorCode::ConfigError, fmt::format("Failed to parse bundled model catalog: {}", c.error())));
  }
  return std::move(*c);
}

// Opens no transaction of its own. The version is stored last, after every row has gone in, so a
// failure under a new version leaves the old one stored and catalog_sync_needed still answers
// true.
VoidResult sync_catalog(db::Connection& conn, const ModelCatalog& catalog) {
  // One timestamp for the whole sync, so the models and the settings row carry the same time.
  const std::string now = time::now_rfc3339();
  for (const auto& m : catalog.models) {
    // The update list leaves out is_downloaded, download_path and downloaded_at, so a sync
    // refreshes the description of a model without forgetting its download. The file upsert below
    // likewise leaves local_path and verified_at alone.
    auto r = conn.execute(
        "INSERT INTO models (id, name, description, provider, repo_id, version, size_bytes, capabilities, "
        "min_ram_gb, recommended_ram_gb, catalog_updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
        "provider = excluded.provider, repo_id = excluded.repo_id, version = excluded.version, "
        "size_bytes = excluded.size_bytes, capabilities = excluded.capabilities, min_ram_gb = excluded.min_ram_gb, "
        "recommended_ram_gb = excluded.recommended_ram_gb, catalog_updated_at = excluded.catalog_updated_at",
        {m.id, m.name, m.description, m.provider, m.repo_id, m.version, m.size_bytes,
         capabilities_text(m.capabilities), int64_t{m.min_ram_gb}, int64_t{m.recommended_ram_gb}, now});
    if (!r) return std::unexpected(r.error());
    for (const auto& f : m.files) {
      auto fr = conn.execute(
          "INSERT INTO model_files (model_id, filename, remote_url, sha256_hash, size_bytes) "
          "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(model_id, filename) DO UPDATE SET "
          "remote_url = excluded.remote_url, sha256_hash = excluded.sha256_hash, size_bytes = excluded.size_bytes",
          {m.id, f.filename, f.url, f.sha256, f.size_bytes});
      if (!fr) return std::unexpected(fr.error());
    }
  }
  // Stored as the bare version text, not as a JSON string like other settings.
  auto s = conn.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES ('catalog_version', ?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {catalog.version, now});
  if (!s) return std::unexpected(s.error());
  QM_INFO(kTarget, "Catalog synced to database (version: {})", catalog.version);
  return {};
}

bool catalog_sync_needed(db::Connection& conn, const ModelCatalog& catalog) {
  auto count = [&](std::string_view sql) {
    return conn.query_row(sql, {}, [](db::Statement& st) { return st.i64(0); });
  };
  for (std::string_view sql : {"SELECT COUNT(*) FROM models", "SELECT COUNT(*) FROM model_files"}) {
    auto n = count(sql);
    // An empty table and a failed count both ask for a sync, even when the stored version matches.
    if (!n || *n == 0) return true;
  }
  auto stored = conn.query_row("SELECT value FROM settings WHERE key = 'catalog_version'", {},
                               [](db::Statement& st) { return st.text(0); });
  // This tests for difference, not for newer: a stored 1.2 against a catalog 1.1 also asks for a
  // sync.
  return !stored || *stored != catalog.version;
}

VoidResult remove_undownloaded_entries(db::Connection& conn, const ModelCatalog& catalog) {
  // This also drops the file rows of catalog models that are not downloaded, so those models have
  // no files until sync_catalog runs again. File rows go first, while the models table can still
  // tell which are downloaded.
  auto files = conn.execute(
      "DELETE FROM model_files WHERE model_id NOT IN (SELECT id FROM models WHERE is_downloaded = 1)");
  if (!files) return std::unexpected(files.error());
  // With no ids, the NOT IN below would hold for every row and remove all models that are not
  // downloaded.
  if (catalog.models.empty()) return {};
  // One placeholder per catalog id; the ids themselves are bound, never spliced.
  std::string placeholders;
  // Grows in step with the placeholders: three models give "?,?,?" and three values in the same
  // order.
  std::vector<db::Value> ids;
  for (const auto& m : catalog.models) {
    if (!placeholders.empty()) placeholders += ",";
    placeholders += "?";
    ids.emplace_back(m.id);
  }
  auto models = conn.execute(
      fmt::format("DELETE FROM models WHERE is_downloaded = 0 AND id NOT IN ({})", placeholders), ids);
  if (!models) return std::unexpected(models.error());
  return {};
}

}  // namespace qm::models
