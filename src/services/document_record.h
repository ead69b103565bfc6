#pragma once
// PROVISIONAL: stands in for the document record and its read query until the
// document store lands on main; removed at that merge.

#include "db/sqlite.h"
#include "error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

enum class DocumentStatus { Pending, Processing, Ready, Error };

inline const char* status_text(DocumentStatus s) {
  switch (s) {
    case DocumentStatus::Pending: return "pending";
    case DocumentStatus::Processing: return "processing";
    case DocumentStatus::Ready: return "ready";
    case DocumentStatus::Error: return "error";
  }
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

}  // namespace qm
