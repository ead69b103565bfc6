/*
 * Brings a database's schema up to date from a list of SQL batches. The runner makes sure the
 * tracking table exists, reads the highest recorded version once, then hands each higher entry to
 * a helper that runs the batch and inserts its version row before one commit. A recorded version
 * therefore means that its whole batch took effect. Later batches alter tables that earlier ones
 * create, so the list order is part of the schema.
 */
#include "db/migrations.h"

#include "db/narrow.h"
#include "support/log.h"

#include <limits>
#include <string>

namespace qm::db {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::db::migrations";

// The runner has already created schema_migrations, so only that table needs IF NOT EXISTS here;
// the plain CREATEs fail, and undo the batch, if a table is already there. Deleting a folder
// deletes its subfolders, but the documents in them stay with a NULL folder_id. These actions work
// only while foreign_keys is on, which open_database sets before it migrates. In the settings
// rows, text values carry their own double quotes while numbers and booleans are bare, the form
// apply_setting_row reads.
constexpr std::string_view kInitialSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL
);

CREATE TABLE folders (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_id TEXT REFERENCES folders(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CHECK (length(name) <= 100),
    CHECK (id != parent_id)
);
CREATE INDEX idx_folders_parent ON folders(parent_id);

CREATE TABLE documents (
    id TEXT PRIMARY KEY,
    filename TEXT NOT NULL,
    file_path TEXT NOT NULL,
    file_type TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    extracted_text TEXT,
    page_count INTEGER DEFAULT 1,
    status TEXT NOT NULL DEFAULT 'pending',
    folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    processed_at TEXT,
    updated_at TEXT NOT NULL,
    CHECK (status IN ('pending', 'processing', 'ready', 'error'))
);
CREATE INDEX idx_documents_folder ON documents(folder_id);
CREATE INDEX idx_documents_status ON documents(status);
CREATE INDEX idx_documents_created ON documents(created_at DESC);

CREATE TABLE insights (
    id TEXT PRIMARY KEY,
    document_id TEXT NOT NULL UNIQUE REFERENCES documents(id) ON DELETE CASCADE,
    summary TEXT,
    document_type TEXT,
    topics TEXT,
    entities TEXT,
    sentiment TEXT,
    confidence REAL,
    created_at TEXT NOT NULL,
    CHECK (sentiment IS NULL OR sentiment IN ('positive', 'negative', 'neutral')),
    CHECK (confidence IS NULL OR (confidence >= 0.0 AND confidence <= 1.0))
);
CREATE INDEX idx_insights_doctype ON insights(document_type);

CREATE TABLE entities (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    aliases TEXT,
    document_count INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CHECK (type IN ('person', 'organization', 'location', 'date', 'amount', 'topic')),
    UNIQUE (name, type)
);
CREATE INDEX idx_entities_type ON entities(type);
CREATE INDEX idx_entities_name ON entities(name);

CREATE TABLE document_entities (
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
    context TEXT,
    confidence REAL NOT NULL DEFAULT 1.0,
    created_at TEXT NOT NULL,
    PRIMARY KEY (document_id, entity_id),
    CHECK (confidence >= 0.0 AND confidence <= 1.0)
);
CREATE INDEX idx_docentity_entity ON document_entities(entity_id);

CREATE TABLE embeddings (
    document_id TEXT PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
    vector BLOB NOT NULL,
    model_version TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE TABLE chat_sessions (
    id TEXT PRIMARY KEY,
    document_id TEXT REFERENCES documents(id) ON DELETE CASCADE,
    title TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_chatsessions_doc ON chat_sessions(document_id);

CREATE TABLE chat_messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES chat_sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    sources TEXT,
    created_at TEXT NOT NULL,
    CHECK (role IN ('user', 'assistant'))
);
CREATE INDEX idx_chatmessages_session ON chat_messages(session_id);
CREATE INDEX idx_chatmessages_created ON chat_messages(created_at);

CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO settings (key, value, updated_at) VALUES ('network_mode', '"offline"', datetime('now'));
INSERT INTO settings (key, value, updated_at) VALUES ('update_channel', '"stable"', datetime('now'));
INSERT INTO settings (key, value, updated_at) VALUES ('telemetry_enabled', 'false', datetime('now'));
INSERT INTO settings (key, value, updated_at) VALUES ('theme', '"system"', datetime('now'));
INSERT INTO settings (key, value, updated_at) VALUES ('sidebar_width', '250', datetime('now'));
)sql";

// The two triggers make an UPDATE or DELETE of a row abort, so code that uses this table should
// plan on inserts alone. document_id deliberately has no REFERENCES clause in the schema: an entry
// keeps its id after the document is gone, where a foreign key action would run into the triggers.
// An action outside the CHECK list makes the insert fail.
constexpr std::string_view kAuditLog = R"sql(
CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    action TEXT NOT NULL,
    document_id TEXT,
    details TEXT,
    CHECK (action IN ('view', 'import', 'export', 'delete', 'search', 'chat', 'auth'))
);
CREATE INDEX idx_audit_timestamp ON audit_log(timestamp DESC);
CREATE INDEX idx_audit_action ON audit_log(action);

CREATE TRIGGER audit_immutable_update
BEFORE UPDATE ON audit_log
BEGIN
    SELECT RAISE(ABORT, 'Audit log is immutable');
END;

CREATE TRIGGER audit_immutable_delete
BEFORE DELETE ON audit_log
BEGIN
    SELECT RAISE(ABORT, 'Audit log is immutable');
END;
)sql";

// Unlike audit_log, this table has no triggers, so its rows can be changed and deleted. The
// descending index serves reads in newest-first order.
constexpr std::string_view kNetworkLog = R"sql(
CREATE TABLE network_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    direction TEXT NOT NULL,
    destination TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    purpose TEXT NOT NULL,
    CHECK (direction IN ('outbound', 'inbound'))
);
CREATE INDEX idx_network_timestamp ON network_log(timestamp DESC);
)sql";

// ADD COLUMN has no IF NOT EXISTS form, so this batch cannot run twice on one database; the
// recorded version prevents that. The default first gives each existing row the status 'pending',
// then the first UPDATE moves those with a summary to 'ready'. An empty summary counts as present,
// since only NULL is tested. Existing rows keep a NULL updated_at, so readers must allow for it.
constexpr std::string_view kInsightsAiFields = R"sql(
ALTER TABLE insights ADD COLUMN model_version TEXT;
ALTER TABLE insights ADD COLUMN generation_time_ms INTEGER;
ALTER TABLE insights ADD COLUMN status TEXT DEFAULT 'pending'
    CHECK (status IN ('pending', 'generating', 'ready', 'failed', 'skipped'));
CREATE INDEX IF NOT EXISTS idx_insights_status ON insights(status);
ALTER TABLE insights ADD COLUMN updated_at TEXT;
UPDATE insights SET status = 'ready' WHERE summary IS NOT NULL;
UPDATE insights SET status = 'pending' WHERE summary IS NULL;
)sql";

// With entity_id as the primary key an entity has at most one vector, whatever its model_version;
// storing one from another model means replacing the row. Deleting the entity removes it too.
constexpr std::string_view kEntityEmbeddings = R"sql(
CREATE TABLE IF NOT EXISTS entity_embeddings (
    entity_id TEXT PRIMARY KEY REFERENCES entities(id) ON DELETE CASCADE,
    embedding BLOB NOT NULL,
    model_version TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entity_embeddings_updated ON entity_embeddings(updated_at);
)sql";

// LENGTH of a BLOB counts bytes, and the division takes four bytes for each element: a vector of
// 1536 bytes gets the dimension 384. The UPDATE fills only the rows present when the migration
// runs; later inserts must supply embedding_dim themselves or it stays NULL.
constexpr std::string_view kEntityEmbeddingsDimension = R"sql(
ALTER TABLE entity_embeddings ADD COLUMN embedding_dim INTEGER;
UPDATE entity_embeddings SET embedding_dim = LENGTH(embedding) / 4
    WHERE embedding_dim IS NULL AND embedding IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_entity_embeddings_dim ON entity_embeddings(embedding_dim);
)sql";

// OR IGNORE keeps a row that is already stored, so a chosen value survives. The inserted values
// equal the defaults in idle_settings.h, so a missing row and a fresh one read the same.
constexpr std::string_view kAiIdleSettings = R"sql(
INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES ('ai_idle_enabled', 'true', datetime('now'));
INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES ('ai_idle_minutes', '10', datetime('now'));
)sql";

// The CHECK limits tos_acceptance to the single row with id 1: a second plain insert would get id
// 2 and fail, so a newer acceptance has to replace or update that row. The history table has no
// such limit and can hold one row for each acceptance.
constexpr std::string_view kTermsOfService = R"sql(
CREATE TABLE IF NOT EXISTS tos_acceptance (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    tos_version TEXT NOT NULL,
    accepted_at TEXT NOT NULL,
    app_version TEXT NOT NULL,
    device_id TEXT NOT NULL,
    os_version TEXT,
    checksum TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS tos_acceptance_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    tos_version TEXT NOT NULL,
    accepted_at TEXT NOT NULL,
    app_version TEXT NOT NULL,
    device_id TEXT NOT NULL,
    os_version TEXT
);
CREATE INDEX IF NOT EXISTS idx_tos_history_version ON tos_acceptance_history(tos_version);
CREATE INDEX IF NOT EXISTS idx_tos_history_timestamp ON tos_acceptance_history(accepted_at DESC);
)sql";

// The partial unique index allows one download_progress row without a file_id for each model. A
// plain UNIQUE (model_id, file_id) would not do that, because SQLite treats NULLs as distinct from
// one another. Deleting a model removes its files and progress rows, but a task assigned to it
// keeps its row with a NULL model_id.
constexpr std::string_view kModelCatalog = R"sql(
CREATE TABLE IF NOT EXISTS models (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    provider TEXT NOT NULL,
    repo_id TEXT NOT NULL,
    version TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    capabilities TEXT NOT NULL,
    min_ram_gb INTEGER DEFAULT 8,
    recommended_ram_gb INTEGER DEFAULT 16,
    is_downloaded INTEGER DEFAULT 0,
    download_path TEXT,
    downloaded_at TEXT,
    catalog_updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_models_downloaded ON models(is_downloaded);
CREATE INDEX IF NOT EXISTS idx_models_capabilities ON models(capabilities);

CREATE TABLE IF NOT EXISTS model_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    model_id TEXT NOT NULL REFERENCES models(id) ON DELETE CASCADE,
    filename TEXT NOT NULL,
    remote_url TEXT NOT NULL,
    sha256_hash TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    is_downloaded INTEGER DEFAULT 0,
    local_path TEXT,
    verified_at TEXT,
    UNIQUE(model_id, filename)
);
CREATE INDEX IF NOT EXISTS idx_model_files_model ON model_files(model_id);
CREATE INDEX IF NOT EXISTS idx_model_files_downloaded ON model_files(is_downloaded);

CREATE TABLE IF NOT EXISTS download_progress (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    model_id TEXT NOT NULL REFERENCES models(id) ON DELETE CASCADE,
    file_id INTEGER REFERENCES model_files(id) ON DELETE CASCADE,
    bytes_downloaded INTEGER DEFAULT 0,
    total_bytes INTEGER NOT NULL,
    status TEXT DEFAULT 'pending',
    error_message TEXT,
    started_at TEXT,
    updated_at TEXT,
    CHECK (status IN ('pending', 'downloading', 'paused', 'completed', 'failed'))
);
CREATE INDEX IF NOT EXISTS idx_download_progress_model ON download_progress(model_id);
CREATE INDEX IF NOT EXISTS idx_download_progress_status ON download_progress(status);
CREATE UNIQUE INDEX IF NOT EXISTS idx_download_progress_model_overall
    ON download_progress(model_id) WHERE file_id IS NULL;

CREATE TABLE IF NOT EXISTS model_assignments (
    task TEXT PRIMARY KEY,
    model_id TEXT REFERENCES models(id) ON DELETE SET NULL,
    updated_at TEXT NOT NULL,
    CHECK (task IN ('processing', 'chat', 'embeddings'))
);
)sql";

// The header's file-name search reads every name of a folder: from this index
// alone, in list order, the table's rows (with their text) only for the page.
constexpr std::string_view kDocumentsSearchIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_documents_search ON documents(created_at DESC, folder_id, status, filename);
)sql";

// Undoes what an unfinished migration did. A statement that failed badly may
// already have ended the transaction; there is then nothing left to undo.
void roll_back(Connection& conn) {
  // ROLLBACK outside a transaction is itself an error in SQLite, so without this test an already
  // ended transaction would log a needless warning.
  if (!conn.in_transaction()) return;
  // A failure here is only logged, because the caller goes on to return the error that made the
  // rollback necessary.
  if (auto r = conn.execute_batch("ROLLBACK"); !r) {
    QM_WARN(kTarget, "Rollback failed: {}", r.error().text());
  }
}

// MAX over an empty table gives NULL, which COALESCE turns into 0, below the first version, so a
// new database gets the whole list. Gaps do not show: with 1, 2 and 4 recorded the result is 4,
// and 3 would not be run.
Result<int32_t> current_version(Connection& conn) {
  return conn.query_row("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {},
                        [](Statement& st) { return read_int<int32_t>(st, 0); });
}

// Needs a connection with no open transaction, as SQLite does not nest BEGIN. For the same reason
// a batch must not hold its own BEGIN or COMMIT, which would split the SQL from its version row.
VoidResult apply(Connection& conn, const Migration& m) {
  if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r) return r;
  if (auto r = conn.execute_batch(m.sql); !r) {
    roll_back(conn);
    return std::unexpected(AppError::migration(fmt::format("Migration {} failed: {}", m.name, r.error().text())));
  }
  // Recorded before the commit, so that no crash can leave the schema changed but the version
  // missing; the next open would then run the same ALTER or CREATE again and fail. The version is
  // the primary key, so a duplicate fails here and undoes its batch.
  auto recorded = conn.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (?1, datetime('now'))",
                               {static_cast<int64_t>(m.version)});
  if (!recorded) {
    roll_back(conn);
    return std::unexpected(recorded.error());
  }
  // A COMMIT that fails, for instance because the database is busy, can leave the transaction
  // open. The rollback closes it, so the connection is not left inside it.
  if (auto r = conn.execute_batch("COMMIT"); !r) {
    roll_back(conn);
    return r;
  }
  return {};
}

}  // namespace

// Each entry gives name, SQL and version. Add new ones at the end with a higher version, and
// change the array size here and in the header. Editing an entry's SQL reaches only databases that
// have not recorded its version yet.
const std::array<Migration, 10> MIGRATIONS = {{
    {"initial_schema", kInitialSchema, 1},
    {"audit_log", kAuditLog, 2},
    {"network_log", kNetworkLog, 3},
    {"insights_ai_fields", kInsightsAiFields, 4},
    {"entity_embeddings", kEntityEmbeddings, 5},
    {"entity_embeddings_dimension", kEntityEmbeddingsDimension, 6},
    {"ai_idle_settings", kAiIdleSettings, 7},
    {"terms_of_service", kTermsOfService, 8},
    {"model_catalog", kModelCatalog, 9},
    {"documents_search_index", kDocumentsSearchIndex, 10},
}};

VoidResult run_migrations(Connection& conn, std::span<const Migration> migrations) {
  // This runs outside the migrations' transactions, so the table remains even when the first
  // migration fails, and the version query below can rely on it.
  if (auto r = conn.execute_batch(kSchemaMigrationsTable); !r) return r;
  QM_TRY_ASSIGN(auto version, current_version(conn));
  for (const Migration& m : migrations) {
    // A database at version 7 skips entries 1 to 7 and runs 8, 9 and 10. The version is not read
    // again inside the loop, so the list must ascend: with 3 placed before 2, a failure of 2 would
    // leave 3 as the highest, and the next open would skip 2.
    if (m.version <= version) continue;
    QM_INFO(kTarget, "Running migration {} (v{}): {}", m.name, m.version, m.name);
    // Stops at the first failure. Going on could record a higher version, and the failed migration
    // would then be skipped at each later open.
    if (auto r = apply(conn, m); !r) return r;
    QM_INFO(kTarget, "Migration {} completed successfully", m.name);
  }
  return {};
}

}  // namespace qm::db
