#pragma once
// The folder operations of the library. It holds no data: every operation
// works on the locked connection it is given and runs its statements on the
// caller's thread. Operations of several statements use no SQL transaction:
// the connection mutex that the caller holds keeps other work out.

#include "db/sqlite.h"
#include "support/error.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct Folder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;        // none: a root folder
  std::optional<uint32_t> document_count;      // only where the operation says so
  std::string created_at;
};

// The five members in record order; absent optionals are null.
json to_json(const Folder& f);
json to_json(const std::vector<Folder>& folders);

struct DeleteFolderResult {
  bool deleted = true;
  uint32_t documents_moved = 0;
};

json to_json(const DeleteFolderResult& r);

class FolderService {
 public:
  // Every failure, a database error included, is NotFound "Folder {} not found".
  static Result<Folder> get_folder(db::Connection& conn, const std::string& id);
  static Result<bool> folder_exists(db::Connection& conn, const std::string& id);
  // One row of a folder list query: id, name, parent_id, created_at, doc_count.
  static Result<Folder> read_folder_row(const db::Statement& st);
  // Root ancestor first, the folder asked for last.
  static Result<std::vector<Folder>> get_folder_path(db::Connection& conn, const std::string& id);
  // Moves the folder's own documents and its direct child folders to the root,
  // then deletes it; returns the number of documents moved.
  static Result<uint32_t> delete_folder(db::Connection& conn, const std::string& id);

  // Without a parent: every folder of the library as one flat list.
  static Result<std::vector<Folder>> list_folders(db::Connection& conn, const std::optional<std::string>& parent_id,
                                                  bool include_counts);
  static Result<Folder> create_folder(db::Connection& conn, const std::string& name,
                                      const std::optional<std::string>& parent_id);
  static Result<Folder> rename_folder(db::Connection& conn, const std::string& id, const std::string& new_name);
  static Result<Folder> move_folder(db::Connection& conn, const std::string& id,
                                    const std::optional<std::string>& new_parent_id);
};

}  // namespace qm
