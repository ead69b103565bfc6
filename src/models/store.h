#pragma once
// The model records (rows of models, model_files, download_progress and
// model_assignments), their JSON form and the shared read operations. Every
// function taking a Connection expects its caller to hold the connection mutex.

#include "db/sqlite.h"
#include "support/error.h"
#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::models {

inline constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::models";

enum class ModelCapability { Vision, Chat, DocumentProcessing, Embeddings };

std::string_view capability_name(ModelCapability c);
std::optional<ModelCapability> parse_capability(std::string_view name);
// Reads a JSON array of capability names; the message says what was wrong.
std::expected<std::vector<ModelCapability>, std::string> capabilities_from_json(const json& j);
// Parses the text of the capabilities column (white space around it allowed,
// trailing characters not); a failure is a Serialization error.
Result<std::vector<ModelCapability>> parse_capabilities_text(std::string_view text);
// The compact text stored in the capabilities column: ["vision","chat"].
std::string capabilities_text(const std::vector<ModelCapability>& caps);

enum class DownloadStatus { Pending, Downloading, Paused, Completed, Failed };

std::string_view download_status_name(DownloadStatus s);
// Accepts exactly the five names; otherwise "Invalid download status: {text}".
std::expected<DownloadStatus, std::string> parse_download_status(std::string_view text);

enum class ModelTask { Processing, Chat, Embeddings };

std::string_view task_name(ModelTask t);
std::optional<ModelTask> parse_task(std::string_view name);

struct ModelFile {
  std::optional<int64_t> id;
  std::string model_id;
  std::string filename;
  std::string remote_url;
  std::string sha256_hash;
  int64_t size_bytes = 0;
  bool is_downloaded = false;
  std::optional<std::string> local_path;
  std::optional<std::string> verified_at;
};

struct Model {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string provider;
  std::string repo_id;
  std::string version;
  int64_t size_bytes = 0;
  std::vector<ModelCapability> capabilities;
  int32_t min_ram_gb = 0;
  int32_t recommended_ram_gb = 0;
  bool is_downloaded = false;
  std::optional<std::string> download_path;
  std::optional<std::string> downloaded_at;
  std::string catalog_updated_at;
  std::vector<ModelFile> files;

  bool has_capability(ModelCapability c) const;
};

struct DownloadProgress {
  std::string model_id;
  std::optional<int64_t> file_id;  // none: the whole-model record
  int64_t bytes_downloaded = 0;
  int64_t total_bytes = 0;
  DownloadStatus status = DownloadStatus::Pending;
  std::optional<std::string> error_message;
  std::optional<std::string> started_at;
  std::optional<std::string> updated_at;
};

struct ModelStatus {
  Model model;
  std::optional<DownloadProgress> download_progress;
  bool is_assigned = false;
  std::vector<std::string> assigned_tasks;
};

// JSON writers; absent optional values are written as null.
json to_json(const ModelFile& f);
json to_json(const Model& m);
json to_json(const std::vector<Model>& models);
json to_json(const DownloadProgress& p);
json to_json(const ModelStatus& s);
json capabilities_to_json(const std::vector<ModelCapability>& caps);

// The nine model_files columns, in the order read_model_file_rows expects.
inline constexpr std::string_view kModelFileColumns =
    "id, model_id, filename, remote_url, sha256_hash, size_bytes, is_downloaded, local_path, verified_at";

// Reads the rows of a prepared, bound query selecting kModelFileColumns. A row
// that does not read is skipped; a failing step ends the rows.
std::vector<ModelFile> read_model_file_rows(db::Statement& st);

// Reads a row selecting "model_id, file_id, bytes_downloaded, total_bytes,
// status, error_message, started_at, updated_at". A status text that does not
// parse reads as pending.
Result<DownloadProgress> read_download_progress_row(const db::Statement& st);

// Every model with its files, ordered by name.
Result<std::vector<Model>> list_models(db::Connection& conn);

// The status of one model; NotFound "Model not found: {id}" when no row has it.
Result<ModelStatus> read_model_status(db::Connection& conn, const std::string& model_id);

}  // namespace qm::models
