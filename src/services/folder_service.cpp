/*
 * Reads and changes the folder tree kept in the folders table, where a NULL parent_id marks a root
 * folder. Small row readers turn query columns into Folder records, which the JSON functions turn
 * into objects. Creating, renaming and moving share one order: check the input and the folders
 * involved, then look for a sibling of the same name, and write last. No state is kept between
 * calls, so the connection has to stay locked from the first check to the write, or the answer of
 * a check may be out of date when the row is written.
 */
#include "services/folder_service.h"

#include "db/narrow.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"
#include "support/uuid.h"

#include <fmt/format.h>

#include <set>

namespace qm {

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::services::folder_service";

// Counted in bytes, not characters: a name of 128 two-byte letters has 256 bytes and is refused.
constexpr size_t kMaxNameBytes = 255;

// An absent id becomes SQL NULL, which is how the table marks the root, so the same helper serves
// comparisons with IS and the writes of parent_id.
db::Value opt_value(const std::optional<std::string>& v) { return v ? db::Value(*v) : db::Value(nullptr); }

AppError folder_not_found(const std::string& id) { return AppError::not_found(fmt::format("Folder {} not found", id)); }

Result<bool> read_bool(db::Statement& st) {
  QM_TRY_ASSIGN(auto v, st.i64(0));
  return v != 0;
}

// Columns 0 to 3 of a folder query: id, name, parent_id, created_at.
VoidResult read_folder_columns(const db::Statement& st, Folder& f) {
  // All four columns are read into locals first, so a column that fails to read leaves `f` as it
  // was.
  QM_TRY_ASSIGN(auto id, st.text(0));
  QM_TRY_ASSIGN(auto name, st.text(1));
  QM_TRY_ASSIGN(auto parent, st.opt_text(2));
  QM_TRY_ASSIGN(auto created, st.text(3));
  f.id = std::move(id);
  f.name = std::move(name);
  f.parent_id = std::move(parent);
  f.created_at = std::move(created);
  return {};
}

// Whether a sibling (same parent, NULL for the root) other than `except` has
// exactly this name; names compare byte for byte.
Result<bool> name_taken(db::Connection& conn, const std::string& name, const std::optional<std::string>& parent_id,
                        const std::optional<std::string>& except) {
  // IS is needed for the parent because "= NULL" is true for no row, and two root folders could
  // then share a name. Renaming and moving pass the folder's own id as `except`, so its own row
  // does not count as a clash.
  if (except)
    return conn.query_row("SELECT EXISTS(SELECT 1 FROM folders WHERE name = ? AND parent_id IS ? AND id != ?)",
                          {name, opt_value(parent_id), *except}, read_bool);
  return conn.query_row("SELECT EXISTS(SELECT 1 FROM folders WHERE name = ? AND parent_id IS ?)",
                        {name, opt_value(parent_id)}, read_bool);
}

// The parent of one folder: none at the root or when no such folder exists.
Result<std::optional<std::string>> parent_of(db::Connection& conn, const std::string& id) {
  QM_TRY_ASSIGN(auto st, conn.prepare("SELECT parent_id FROM folders WHERE id = ?"));
  QM_TRY(st.bind_all({id}));
  QM_TRY_ASSIGN(auto has, st.step());
  // A missing row gives the same answer as a root folder, so a walk up the tree simply ends there;
  // only a failing statement is an error.
  if (!has) return std::optional<std::string>{};
  return st.opt_text(0);
}
}  // namespace

json to_json(const Folder& f) {
  json j = json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["parent_id"] = nullable(f.parent_id);
  // Null for folders from get_folder, which does not count documents; 0 is a real count.
  j["document_count"] = nullable(f.document_count);
  j["created_at"] = f.created_at;
  return j;
}

json to_json(const std::vector<Folder>& folders) {
  json j = json::array();
  for (const auto& f : folders) j.push_back(to_json(f));
  return j;
}

json to_json(const DeleteFolderResult& r) {
  json j = json::object();
  j["deleted"] = r.deleted;
  j["documents_moved"] = r.documents_moved;
  return j;
}

Result<Folder> FolderService::get_folder(db::Connection& conn, const std::string& id) {
  auto f = conn.query_row("SELECT id, name, parent_id, created_at FROM folders WHERE id = ?", {id},
                          [](db::Statement& st) -> Result<Folder> {
                            Folder out;
                            QM_TRY(read_folder_columns(st, out));
                            return out;
                          });
  if (!f) return std::unexpected(folder_not_found(id));
  return f;
}

Result<bool> FolderService::folder_exists(db::Connection& conn, const std::string& id) {
  return conn.query_row("SELECT EXISTS(SELECT 1 FROM folders WHERE id = ?)", {id}, read_bool);
}

Result<Folder> FolderService::read_folder_row(const db::Statement& st) {
  Folder f;
  QM_TRY(read_folder_columns(st, f));
  // Column 4 must be in the query even when nothing is counted; list_folders selects a NULL there
  // for that case, which is read as no count.
  QM_TRY_ASSIGN(f.document_count, db::read_opt_int<uint32_t>(st, 4));
  return f;
}

Result<std::vector<Folder>> FolderService::get_folder_path(db::Connection& conn, const std::string& id) {
  std::vector<Folder> path;
  // The folders never form a cycle through the operations here; a table
  // changed by other means must still not make the walk endless.
  std::set<std::string> seen;
  std::optional<std::string> current = id;
  // The walk collects from the folder upwards and the result is reversed: for C inside B inside A
  // it gathers C, B, A and returns A, B, C. A folder on the way that cannot be read fails the
  // whole call, so no partial path is returned.
  while (current && seen.insert(*current).second) {
    QM_TRY_ASSIGN(auto f, get_folder(conn, *current));
    // The parent is taken before `f` is moved into the path, since a moved-from record can no
    // longer be relied on.
    current = f.parent_id;
    path.push_back(std::move(f));
  }
  return std::vector<Folder>(path.rbegin(), path.rend());
}

Result<uint32_t> FolderService::delete_folder(db::Connection& conn, const std::string& id) {
  // Checked first so that an unknown id is reported as not found; the statements below would just
  // change no rows and return 0.
  QM_TRY(get_folder(conn, id));
  // Only documents directly in this folder are touched, and the number of changed rows is the
  // result. Documents in child folders stay where they are, as those folders live on.
  QM_TRY_ASSIGN(auto moved, conn.execute("UPDATE documents SET folder_id = NULL WHERE folder_id = ?", {id}));
  // Children become root folders before the row goes, so the cascade of the
  // parent reference never removes a subtree.
  QM_TRY(conn.execute("UPDATE folders SET parent_id = NULL WHERE parent_id = ?", {id}));
  QM_TRY(conn.execute("DELETE FROM folders WHERE id = ?", {id}));
  auto count = static_cast<uint32_t>(moved);
  QM_INFO(kTarget, "Deleted folder {}, moved {} documents to root", id, count);
  return count;
}

Result<std::vector<Folder>> FolderService::list_folders(db::Connection& conn,
                                                        const std::optional<std::string>& parent_id,
                                                        bool include_counts) {
  std::string sql;
  if (include_counts) {
    sql =
        "SELECT\n"
        "  f.id, f.name, f.parent_id, f.created_at,\n"
        "  (SELECT COUNT(*) FROM documents WHERE folder_id = f.id) as doc_count\n"
        "FROM folders f";
    if (parent_id) sql += "\nWHERE f.parent_id = ?";
    sql += "\nORDER BY f.name";
  } else {
    // Both queries give the same five columns in the same order, because read_folder_row reads
    // them by position.
    sql = "SELECT id, name, parent_id, created_at, NULL as doc_count\nFROM folders";
    if (parent_id) sql += "\nWHERE parent_id = ?";
    sql += "\nORDER BY name";
  }
  QM_TRY_ASSIGN(auto st, conn.prepare(sql));
  std::vector<db::Value> params;
  // Bound under the same condition that added the "?" above, so placeholders and values always
  // agree in number.
  if (parent_id) params.emplace_back(*parent_id);
  QM_TRY(st.bind_all(params));
  std::vector<Folder> out;
  QM_TRY(st.each_row([&](db::Statement& row) -> VoidResult {
    QM_TRY_ASSIGN(auto f, read_folder_row(row));
    out.push_back(std::move(f));
    return {};
  }));
  QM_DEBUG(kTarget, "list_folders: returning {} folders", out.size());
  return out;
}

Result<Folder> FolderService::create_folder(db::Connection& conn, const std::string& name,
                                            const std::optional<std::string>& parent_id) {
  // Everything from here on uses the trimmed name, so " Work " clashes with an existing "Work",
  // and a name of white space alone counts as empty.
  std::string trimmed(utf8::trim(name));
  if (trimmed.empty()) return std::unexpected(AppError::validation("Folder name cannot be empty"));
  if (trimmed.size() > kMaxNameBytes) return std::unexpected(AppError::validation("Folder name is too long"));
  if (parent_id) {
    QM_TRY_ASSIGN(auto exists, folder_exists(conn, *parent_id));
    if (!exists) return std::unexpected(AppError::not_found(fmt::format("Parent folder {} not found", *parent_id)));
  }
  QM_TRY_ASSIGN(auto taken, name_taken(conn, trimmed, parent_id, std::nullopt));
  if (taken)
    return std::unexpected(AppError::validation(fmt::format("Folder '{}' already exists in this location", trimmed)));

  Folder f;
  f.id = uuid::new_v4();
  f.name = trimmed;
  f.parent_id = parent_id;
  // A folder with a fresh id cannot hold documents yet, so zero is known without a query.
  f.document_count = 0;
  f.created_at = time::now_rfc3339();
  QM_TRY(conn.execute("INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                      {f.id, f.name, opt_value(parent_id), f.created_at, f.created_at}));
  QM_INFO(kTarget, "Created folder: {} ({})", f.name, f.id);
  return f;
}

Result<Folder> FolderService::rename_folder(db::Connection& conn, const std::string& id,
                                            const std::string& new_name) {
  std::string trimmed(utf8::trim(new_name));
  if (trimmed.empty()) return std::unexpected(AppError::validation("Folder name cannot be empty"));
  // The stored row supplies the parent whose children the new name must not clash with, and it
  // becomes the returned record once the name is replaced.
  QM_TRY_ASSIGN(auto f, get_folder(conn, id));
  QM_TRY_ASSIGN(auto taken, name_taken(conn, trimmed, f.parent_id, id));
  if (taken)
    return std::unexpected(AppError::validation(fmt::format("Folder '{}' already exists in this location", trimmed)));
  QM_TRY(conn.execute("UPDATE folders SET name = ? WHERE id = ?", {trimmed, id}));
  QM_INFO(kTarget, "Renamed folder {} to '{}'", id, trimmed);
  // Moved from only here, after the statement and the log line have used it.
  f.name = std::move(trimmed);
  return f;
}

Result<Folder> FolderService::move_folder(db::Connection& conn, const std::string& id,
                                          const std::optional<std::string>& new_parent_id) {
  QM_TRY_ASSIGN(auto f, get_folder(conn, id));
  if (new_parent_id) {
    // The walk below starts at the target and would refuse this case too; checking it here gives
    // it a message of its own.
    if (*new_parent_id == id) return std::unexpected(AppError::validation("Cannot move folder into itself"));
    QM_TRY_ASSIGN(auto exists, folder_exists(conn, *new_parent_id));
    if (!exists) return std::unexpected(AppError::not_found(fmt::format("Target folder {} not found", *new_parent_id)));
    // Walk up from the target. An ancestor that cannot be read is an error:
    // going on could hang the folder below itself and cut its subtree off the
    // tree. A repeated folder ends the walk: a cycle that does not pass
    // through the moved folder cannot put it below itself.
    std::set<std::string> seen;
    std::optional<std::string> current = new_parent_id;
    while (current && seen.insert(*current).second) {
      // With C inside B inside A, moving A under C visits C, B and then A, and is refused. Moving
      // C under A visits A alone, reaches the root and is allowed.
      if (*current == id) return std::unexpected(AppError::validation("Cannot move folder into its own descendant"));
      QM_TRY_ASSIGN(current, parent_of(conn, *current));
    }
  }
  // The name has to be free among the children of the new parent. Moving a folder to where it
  // already is passes, since its own row is left out.
  QM_TRY_ASSIGN(auto taken, name_taken(conn, f.name, new_parent_id, id));
  if (taken)
    return std::unexpected(
        AppError::validation(fmt::format("Folder '{}' already exists in the target location", f.name)));
  QM_TRY(conn.execute("UPDATE folders SET parent_id = ? WHERE id = ?", {opt_value(new_parent_id), id}));
  QM_INFO(kTarget, "Moved folder {} to parent {}", id, debug::opt(new_parent_id));
  f.parent_id = new_parent_id;
  return f;
}

}  // namespace qm
