/*
 * Keeps one row per task in model_assignments, naming the model that serves it. Storing first
 * checks the model against the models table. Reading comes in two forms: a JSON object covering
 * the known tasks, which reports database errors, and single lookups, which turn the same errors
 * into no model.
 */
#include "models/assignments.h"

#include "support/time.h"

#include <fmt/format.h>

#include <algorithm>

namespace qm::models {
namespace {

// The model of one task; no row, a NULL model or any database error is none.
std::optional<std::string> assigned_model(db::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto id = st->opt_text(0);
  // Two layers: the outer one is a failed read, the inner one a NULL column. Returning the inner
  // value passes NULL on as none.
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

bool is_task(std::string_view task) { return std::find(kTasks.begin(), kTasks.end(), task) != kTasks.end(); }

std::expected<void, ApiError> store_assignment(db::Connection& conn, const std::string& task,
                                               const std::optional<std::string>& model_id) {
  if (model_id) {
    auto downloaded = conn.query_row("SELECT is_downloaded FROM models WHERE id = ?1", {*model_id},
                                     [](db::Statement& st) { return st.i64(0); });
    // A failed query ends here just like a missing row, and both are answered as not found.
    if (!downloaded) {
      return std::unexpected(ApiError(ErrorCode::DocNotFound, fmt::format("Model not found: {}", *model_id)));
    }
    if (*downloaded == 0) {
      return std::unexpected(ApiError(ErrorCode::ValidationError, fmt::format("Model {} is not downloaded", *model_id)));
    }
  }
  // The task is the conflict key, so a second assignment replaces the first. Clearing a task keeps
  // its row and sets model_id to NULL.
  auto written = conn.execute(
      "INSERT INTO model_assignments (task, model_id, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(task) DO UPDATE SET model_id = excluded.model_id, updated_at = excluded.updated_at",
      {task, model_id ? db::Value(*model_id) : db::Value(nullptr), time::now_rfc3339()});
  if (!written) return std::unexpected(database_failure(written.error()));
  return {};
}

std::expected<json, ApiError> read_assignments(db::Connection& conn) {
  json reply = json::object();
  // Filled with null first, so a task without a row still appears in the reply.
  for (std::string_view task : kTasks) reply[std::string(task)] = nullptr;
  auto st = conn.prepare("SELECT task, model_id FROM model_assignments");
  if (!st) return std::unexpected(database_failure(st.error()));
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(database_failure(row.error()));
    if (!*row) break;
    auto task = st->text(0);
    if (!task) return std::unexpected(database_failure(task.error()));
    auto model = st->opt_text(1);
    if (!model) return std::unexpected(database_failure(model.error()));
    // Without this check a row of an unknown task would add a key of its own to the reply.
    if (!is_task(*task)) continue;
    reply[*task] = nullable(*model);
  }
  return reply;
}

std::optional<std::string> assigned_processing_model(db::Connection& conn) {
  return assigned_model(conn, "SELECT model_id FROM model_assignments WHERE task = 'processing'");
}

std::optional<std::string> assigned_embeddings_model(db::Connection& conn) {
  return assigned_model(conn, "SELECT model_id FROM model_assignments WHERE task = 'embeddings'");
}

}  // namespace qm::models
