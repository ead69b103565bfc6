/*
 * Turns rows of the model tables into records, and records into JSON, with three name tables at
 * the top giving each enum its text form in both directions. list_models collects the model rows
 * first and then runs one file query per model; read_model_status picks one entry from that list
 * and adds its progress row and assigned tasks. File, progress and assignment rows that do not
 * read are left out of the result, while a model row that does not read is handed on as an error.
 * The row readers address columns by position, so each depends on the order of its SELECT list.
 */
#include "models/store.h"

#include "db/narrow.h"
#include "support/json_record.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace qm::models {

namespace {

// These names are both the JSON form and the text stored in the capabilities column, so renaming
// one makes rows already stored fail in parse_capabilities_text. The message in
// capabilities_from_json spells the same four names out by hand and has to be changed together
// with this table.
constexpr std::array<std::pair<ModelCapability, std::string_view>, 4> kCapabilities{{
    {ModelCapability::Vision, "vision"},
    {ModelCapability::Chat, "chat"},
    {ModelCapability::DocumentProcessing, "document_processing"},
    {ModelCapability::Embeddings, "embeddings"},
}};

// Matching is exact and case-sensitive: "completed" is found, "Completed" is not, and
// read_download_progress_row would then report pending.
constexpr std::array<std::pair<DownloadStatus, std::string_view>, 5> kStatuses{{
    {DownloadStatus::Pending, "pending"},
    {DownloadStatus::Downloading, "downloading"},
    {DownloadStatus::Paused, "paused"},
    {DownloadStatus::Completed, "completed"},
    {DownloadStatus::Failed, "failed"},
}};

// A ModelTask value without an entry here would be written as "processing" by task_name, so a new
// task needs its row in this table too.
constexpr std::array<std::pair<ModelTask, std::string_view>, 3> kTasks{{
    {ModelTask::Processing, "processing"},
    {ModelTask::Chat, "chat"},
    {ModelTask::Embeddings, "embeddings"},
}};

// Positions 0 to 8 follow kModelFileColumns. The first column that does not read ends the function
// with its error, which read_model_file_rows treats as a row to skip.
Result<ModelFile> read_model_file(const db::Statement& st) {
  ModelFile f;
  QM_TRY_ASSIGN(f.id, st.opt_i64(0));
  QM_TRY_ASSIGN(f.model_id, st.text(1));
  QM_TRY_ASSIGN(f.filename, st.text(2));
  QM_TRY_ASSIGN(f.remote_url, st.text(3));
  QM_TRY_ASSIGN(f.sha256_hash, st.text(4));
  QM_TRY_ASSIGN(f.size_bytes, st.i64(5));
  // The flag is stored as an integer; any value but 0 counts as downloaded.
  QM_TRY_ASSIGN(auto downloaded, st.i64(6));
  f.is_downloaded = downloaded != 0;
  QM_TRY_ASSIGN(f.local_path, st.opt_text(7));
  QM_TRY_ASSIGN(f.verified_at, st.opt_text(8));
  return f;
}

// Reads the fourteen models columns of list_models' query (files not yet attached).
Result<Model> read_model_row(const db::Statement& st) {
  // Positions 0 to 13 follow the SELECT in list_models. A column inserted in the middle there
  // shifts every later number here.
  Model m;
  QM_TRY_ASSIGN(m.id, st.text(0));
  QM_TRY_ASSIGN(m.name, st.text(1));
  QM_TRY_ASSIGN(m.description, st.opt_text(2));
  QM_TRY_ASSIGN(m.provider, st.text(3));
  QM_TRY_ASSIGN(m.repo_id, st.text(4));
  QM_TRY_ASSIGN(m.version, st.text(5));
  QM_TRY_ASSIGN(m.size_bytes, st.i64(6));
  QM_TRY_ASSIGN(auto caps, st.text(7));
  QM_TRY_ASSIGN(m.min_ram_gb, db::read_int<int32_t>(st, 8));
  QM_TRY_ASSIGN(m.recommended_ram_gb, db::read_int<int32_t>(st, 9));
  QM_TRY_ASSIGN(auto downloaded, db::read_int<int32_t>(st, 10));
  m.is_downloaded = downloaded != 0;
  QM_TRY_ASSIGN(m.download_path, st.opt_text(11));
  QM_TRY_ASSIGN(m.downloaded_at, st.opt_text(12));
  QM_TRY_ASSIGN(m.catalog_updated_at, st.text(13));
  // A capability name that is not in kCapabilities makes the whole row unreadable; it is not
  // dropped from the list on its own.
  QM_TRY_ASSIGN(m.capabilities, parse_capabilities_text(caps));
  return m;
}

}  // namespace

std::string_view capability_name(ModelCapability c) {
  for (const auto& [v, n] : kCapabilities)
    if (v == c) return n;
  // Reached only by a value that has no entry in the table; the four enumerators all have one.
  return "chat";
}

std::optional<ModelCapability> parse_capability(std::string_view name) {
  for (const auto& [v, n] : kCapabilities)
    if (n == name) return v;
  return std::nullopt;
}

std::expected<std::vector<ModelCapability>, std::string> capabilities_from_json(const json& j) {
  // Reasons are plain text here, and parse_capabilities_text wraps them as an AppError. The first
  // bad element ends the read and discards what was collected, while an empty array is valid and
  // gives an empty list.
  if (!j.is_array()) return std::unexpected(type_error_reason(j, "a sequence"));
  std::vector<ModelCapability> out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::unexpected(type_error_reason(e, "variant identifier"));
    auto c = parse_capability(e.get_ref<const std::string&>());
    if (!c) {
      return std::unexpected(fmt::format(
          "unknown variant `{}`, expected one of `vision`, `chat`, `document_processing`, `embeddings`",
          e.get_ref<const std::string&>()));
    }
    // Order and duplicates are kept: ["chat","chat"] gives two entries.
    out.push_back(*c);
  }
  return out;
}

Result<std::vector<ModelCapability>> parse_capabilities_text(std::string_view text) {
  std::string why;
  // Two different failures end as Serialization errors: text that is not JSON, and JSON that is
  // not an array of known names, such as {} or ["audio"].
  auto j = parse_json(text, &why);
  if (!j) return std::unexpected(AppError::serialization(std::move(why)));
  auto caps = capabilities_from_json(*j);
  if (!caps) return std::unexpected(AppError::serialization(caps.error()));
  return std::move(*caps);
}

std::string capabilities_text(const std::vector<ModelCapability>& caps) {
  return dump_json(capabilities_to_json(caps));
}

std::string_view download_status_name(DownloadStatus s) {
  for (const auto& [v, n] : kStatuses)
    if (v == s) return n;
  return "pending";
}

std::expected<DownloadStatus, std::string> parse_download_status(std::string_view text) {
  for (const auto& [v, n] : kStatuses)
    if (n == text) return v;
  return std::unexpected(fmt::format("Invalid download status: {}", text));
}

std::string_view task_name(ModelTask t) {
  for (const auto& [v, n] : kTasks)
    if (v == t) return n;
  return "processing";
}

std::optional<ModelTask> parse_task(std::string_view name) {
  for (const auto& [v, n] : kTasks)
    if (n == name) return v;
  return std::nullopt;
}

bool Model::has_capability(ModelCapability c) const {
  for (auto x : capabilities)
    if (x == c) return true;
  return false;
}

json capabilities_to_json(const std::vector<ModelCapability>& caps) {
  // Starts as an array and not as a default json value, which is null, so an empty list is written
  // as [].
  json a = json::array();
  for (auto c : caps) a.push_back(std::string(capability_name(c)));
  return a;
}

json to_json(const ModelFile& f) {
  json j = json::object();
  j["id"] = nullable(f.id);
  j["model_id"] = f.model_id;
  j["filename"] = f.filename;
  j["remote_url"] = f.remote_url;
  j["sha256_hash"] = f.sha256_hash;
  j["size_bytes"] = f.size_bytes;
  j["is_downloaded"] = f.is_downloaded;
  j["local_path"] = nullable(f.local_path);
  j["verified_at"] = nullable(f.verified_at);
  return j;
}

json to_json(const Model& m) {
  json j = json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = nullable(m.description);
  j["provider"] = m.provider;
  j["repo_id"] = m.repo_id;
  j["version"] = m.version;
  j["size_bytes"] = m.size_bytes;
  j["capabilities"] = capabilities_to_json(m.capabilities);
  j["min_ram_gb"] = m.min_ram_gb;
  j["recommended_ram_gb"] = m.recommended_ram_gb;
  j["is_downloaded"] = m.is_downloaded;
  j["download_path"] = nullable(m.download_path);
  j["downloaded_at"] = nullable(m.downloaded_at);
  j["catalog_updated_at"] = m.catalog_updated_at;
  // Built apart so that a model without files still carries "files": [] and readers can loop over
  // it without a null check.
  json files = json::array();
  for (const auto& f : m.files) files.push_back(to_json(f));
  j["files"] = std::move(files);
  return j;
}

json to_json(const std::vector<Model>& models) {
  json a = json::array();
  for (const auto& m : models) a.push_back(to_json(m));
  return a;
}

json to_json(const DownloadProgress& p) {
  json j = json::object();
  j["model_id"] = p.model_id;
  j["file_id"] = nullable(p.file_id);
  j["bytes_downloaded"] = p.bytes_downloaded;
  j["total_bytes"] = p.total_bytes;
  j["status"] = std::string(download_status_name(p.status));
  j["error_message"] = nullable(p.error_message);
  j["started_at"] = nullable(p.started_at);
  j["updated_at"] = nullable(p.updated_at);
  return j;
}

json to_json(const ModelStatus& s) {
  json j = json::object();
  j["model"] = to_json(s.model);
  // Both branches of the conditional must have the type json, hence the explicit json(nullptr).
  j["download_progress"] = s.download_progress ? to_json(*s.download_progress) : json(nullptr);
  j["is_assigned"] = s.is_assigned;
  j["assigned_tasks"] = s.assigned_tasks;
  return j;
}

std::vector<ModelFile> read_model_file_rows(db::Statement& st) {
  std::vector<ModelFile> out;
  for (;;) {
    auto has = st.step();
    // The end of the rows and a failing step leave the loop the same way, so the caller gets the
    // rows read up to then and no sign of which one it was.
    if (!has || !*has) break;
    if (auto f = read_model_file(st)) out.push_back(std::move(*f));
  }
  return out;
}

Result<DownloadProgress> read_download_progress_row(const db::Statement& st) {
  DownloadProgress p;
  QM_TRY_ASSIGN(p.model_id, st.text(0));
  QM_TRY_ASSIGN(p.file_id, st.opt_i64(1));
  QM_TRY_ASSIGN(p.bytes_downloaded, st.i64(2));
  QM_TRY_ASSIGN(p.total_bytes, st.i64(3));
  QM_TRY_ASSIGN(auto status, st.text(4));
  QM_TRY_ASSIGN(p.error_message, st.opt_text(5));
  QM_TRY_ASSIGN(p.started_at, st.opt_text(6));
  QM_TRY_ASSIGN(p.updated_at, st.opt_text(7));
  // Only an unknown name falls back to pending. A status column that does not read as text has
  // already failed the row above.
  p.status = parse_download_status(status).value_or(DownloadStatus::Pending);
  return p;
}

Result<std::vector<Model>> list_models(db::Connection& conn) {
  QM_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT id, name, description, provider, repo_id, version, size_bytes, capabilities, min_ram_gb, "
      "recommended_ram_gb, is_downloaded, download_path, downloaded_at, catalog_updated_at FROM models "
      "ORDER BY name"));
  // All model rows are collected before the first file query is prepared, so no query runs while
  // the model rows are still being stepped through.
  std::vector<Model> models;
  QM_TRY(st.each_row([&](db::Statement& row) -> VoidResult {
    QM_TRY_ASSIGN(auto m, read_model_row(row));
    models.push_back(std::move(m));
    return {};
  }));
  // Using the shared column list keeps this query in step with read_model_file. The text is built
  // once and prepared again for each model, so 12 models cost 13 queries.
  const std::string files_sql =
      fmt::format("SELECT {} FROM model_files WHERE model_id = ?1 ORDER BY filename", kModelFileColumns);
  for (auto& m : models) {
    // Failing to prepare or bind fails the whole listing, unlike a single file row that does not
    // read.
    QM_TRY_ASSIGN(auto fs, conn.prepare(files_sql));
    QM_TRY(fs.bind_all({m.id}));
    m.files = read_model_file_rows(fs);
  }
  return models;
}

Result<ModelStatus> read_model_status(db::Connection& conn, const std::string& model_id) {
  // The whole list is read to find one model, so this costs as much as list_models, and an error
  // from it ends the call even when another model caused it.
  QM_TRY_ASSIGN(auto models, list_models(conn));
  ModelStatus status;
  bool found = false;
  for (auto& m : models) {
    if (m.id == model_id) {
      // Moving the entry out of the list is fine because the loop stops here and the list is not
      // used again.
      status.model = std::move(m);
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected(AppError::not_found(fmt::format("Model not found: {}", model_id)));

  // Progress is informative only: a missing or unreadable row reports null.
  auto progress = conn.query_row(
      "SELECT model_id, file_id, bytes_downloaded, total_bytes, status, error_message, started_at, updated_at "
      "FROM download_progress WHERE model_id = ?1",
      {model_id}, [](db::Statement& st) { return read_download_progress_row(st); });
  if (progress) status.download_progress = std::move(*progress);

  QM_TRY_ASSIGN(auto st, conn.prepare("SELECT task FROM model_assignments WHERE model_id = ?1"));
  QM_TRY(st.bind_all({model_id}));
  // A failing step ends the list with the tasks found so far. The names are taken as stored,
  // without parse_task, so one that is not in kTasks is reported as well.
  for (;;) {
    auto has = st.step();
    if (!has || !*has) break;
    if (auto task = st.text(0)) status.assigned_tasks.push_back(std::move(*task));
  }
  // Derived from the list, so the flag and the tasks cannot disagree.
  status.is_assigned = !status.assigned_tasks.empty();
  return status;
}

}  // namespace qm::models
