/*
 * Holds one document's metadata in memory and turns it into a JSON object, passing the status
 * through status_text so that it comes out as a lowercase word, not a number.
 */
#pragma once
// PROVISIONAL: stands in for the document record and its read query until the
// document store lands on main; removed at that merge.

#include "db/sqlite.h"
#include "error.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

enum class DocumentStatus { Pending, Processing, Ready, Error };

inline const char* status_text(DocumentStatus s) {
  switch (s) {
    case DocumentStatus::Pending: return "pending";
    case DocumentStatus::Processing: return "processing";
    // Same spelling as in the discovery queries' d.status = 'ready'; changing it here alone would
    // make the two disagree.
    case DocumentStatus::Ready: return "ready";
    case DocumentStatus::Error: return "error";
  }
  // Reached only by a value outside the enumerators, such as a cast 7; with no default label, the
  // compiler can still warn of an unhandled one.
  return "pending";
}

struct Document {
  std::string id;
  std::string filename;
  std::string file_path;
  std::string file_type;
  int64_t file_size = 0;
  int32_t page_count = 0;
  DocumentStatus status = DocumentStatus::Pending;
  std::optional<std::string> folder_id;
  std::string created_at;
  std::optional<std::string> processed_at;
};

inline json document_to_json(const Document& d) {
  json j = json::object();
  j["id"] = d.id;
  j["filename"] = d.filename;
  j["file_path"] = d.file_path;
  j["file_type"] = d.file_type;
  j["file_size"] = d.file_size;
  j["page_count"] = d.page_count;
  j["status"] = status_text(d.status);
  // An unset folder gives an explicit null, so the key is always present; a set but empty string
  // stays "".
  j["folder_id"] = d.folder_id ? json(*d.folder_id) : json(nullptr);
  j["created_at"] = d.created_at;
  j["processed_at"] = d.processed_at ? json(*d.processed_at) : json(nullptr);
  return j;
}

}  // namespace qm
