#pragma once
// The document record the interface receives, its processing state, the page
// of a document list, and the reader of one row of the document queries.

#include "db/sqlite.h"
#include "support/error.h"
#include "support/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class DocumentStatus { Pending, Processing, Ready, Error };

// The stored and sent text: "pending", "processing", "ready", "error".
std::string_view document_status_text(DocumentStatus s);
// Lower-cases (full Unicode) and matches; any other text is Pending. Never fails.
DocumentStatus parse_document_status(std::string_view text);

struct Document {
  std::string id;
  std::string filename;
  std::string file_path;  // relative to the documents folder
  std::string file_type;
  int64_t file_size = 0;
  int32_t page_count = 0;
  DocumentStatus status = DocumentStatus::Pending;
  std::optional<std::string> folder_id;  // none: at the root
  std::string created_at;
  std::optional<std::string> processed_at;
};

// The ten members in record order; absent optionals are null.
json to_json(const Document& d);
json to_json(const std::vector<Document>& docs);

struct PaginatedResponse {
  std::vector<Document> items;
  uint32_t total = 0;
  uint32_t offset = 0;
  uint32_t limit = 0;
  bool has_more = false;
};

json to_json(const PaginatedResponse& p);

// One page of documents with the number that match over all pages.
struct DocumentPage {
  std::vector<Document> items;
  uint32_t total = 0;
};

// The select list that read_document_row expects, in column order.
inline constexpr std::string_view kDocumentColumns =
    "id, filename, file_path, file_type, file_size, page_count, status, folder_id, created_at, processed_at";

Result<Document> read_document_row(const db::Statement& st);

}  // namespace qm
