#pragma once
// The catalog of downloadable models built into the program, its strict
// reader and the sync that writes it into the models and model_files tables.

#include "db/sqlite.h"
#include "models/store.h"
#include "support/error.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm::models {

struct CatalogModelFile {
  std::string filename;
  std::string url;
  std::string sha256;
  int64_t size_bytes = 0;
};

struct CatalogModel {
  std::string id;
  std::string name;
  std::string description;
  std::string provider;
  std::string repo_id;
  std::string version;
  int64_t size_bytes = 0;
  std::vector<ModelCapability> capabilities;
  int32_t min_ram_gb = 0;
  int32_t recommended_ram_gb = 0;
  std::vector<CatalogModelFile> files;
};

struct ModelCatalog {
  std::string version;
  std::string updated_at;
  std::vector<CatalogModel> models;
};

// The built-in catalog document (JSON).
std::string_view builtin_catalog_text();

// Reads a catalog document. Every member of every record is required and may
// appear once; wrong types and unknown capability names are refused. The error
// is the reader's message.
std::expected<ModelCatalog, std::string> parse_catalog(std::string_view text);

// Reads the built-in document (or the given text, for tests): CONFIG_ERROR
// "Failed to parse bundled model catalog: {}" when it does not read.
std::expected<ModelCatalog, ApiError> parse_builtin_catalog(std::string_view text = builtin_catalog_text());

// Writes every catalog model and file (upserts that leave the download columns
// alone) and the catalog_version setting. Deletes nothing; no transaction, so
// the rows written before a failure stay.
VoidResult sync_catalog(db::Connection& conn, const ModelCatalog& catalog);

// Whether the stored catalog is missing, incomplete or of another version.
// Query failures only ask for a sync.
bool catalog_sync_needed(db::Connection& conn, const ModelCatalog& catalog);

// The clean-up before a refresh: drops the file rows of every model that is not
// downloaded, then the models that are neither downloaded nor in the catalog.
VoidResult remove_undownloaded_entries(db::Connection& conn, const ModelCatalog& catalog);

}  // namespace qm::models
