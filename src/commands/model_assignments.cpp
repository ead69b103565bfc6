// Which downloaded model serves which task: reading and changing the
// assignments, and applying them to the engines after a change.

#include "commands/models.h"

#include "state.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/time.h"

#include <array>

namespace qm::commands {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::models";
// This list is both the check on incoming task names and the key set of the reply in
// get_model_assignments, so adding a name here changes both.
constexpr std::array<std::string_view, 3> kTasks = {"processing", "chat", "embeddings"};
}  // namespace

CommandResult set_model_for_task(std::string task, std::optional<std::string> model_id, const AppState& state) {
  QM_INFO(kTarget, "Setting model for task {}: {}", task, debug::opt(model_id));
  // The task is checked before the database is touched, so an unknown name leaves no row behind.
  if (std::find(kTasks.begin(), kTasks.end(), task) == kTasks.end()) {
    return std::unexpected(ApiError(ErrorCode::ValidationError, fmt::format("Invalid task: {}", task)));
  }
  CommandResult stored = with_db(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    // Without a model id both checks are skipped and null is written below, which clears the
    // task's assignment.
    if (model_id) {
      auto downloaded = conn.query_row("SELECT is_downloaded FROM models WHERE id = ?1", {*model_id},
                                       [](db::Statement& st) { return st.i64(0); });
      // Any failure of the lookup is answered as a missing model, not just the absence of a row.
      if (!downloaded) {
        return std::unexpected(ApiError(ErrorCode::DocNotFound, fmt::format("Model not found: {}", *model_id)));
      }
      if (*downloaded == 0) {
        return std::unexpected(
            ApiError(ErrorCode::ValidationError, fmt::format("Model {} is not downloaded", *model_id)));
      }
    }
    // The conflict on task makes this an upsert: assigning chat twice leaves one chat row holding
    // the second model and its time.
    auto written = conn.execute(
        "INSERT INTO model_assignments (task, model_id, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(task) DO UPDATE SET model_id = excluded.model_id, updated_at = excluded.updated_at",
        {task, model_id ? db::Value(*model_id) : db::Value(nullptr), time::now_rfc3339()});
    if (!written) return std::unexpected(ApiError(ErrorCode::DatabaseError, written.error().display()));
    return json(nullptr);
  });
  if (!stored) return stored;
  // Applied after the database is released: the engine work can take a minute.
  if (auto r = state.apply_model_assignments(); !r) {
    // A failure here is only logged. The assignment is already stored, so the command still
    // answers success.
    QM_WARN(kTarget, "Failed to apply model assignments after update: {}", r.error().display());
  }
  return json(nullptr);
}

CommandResult get_model_assignments(const AppState& state) {
  QM_DEBUG(kTarget, "Getting model assignments");
  return with_db(state, ErrorCode::InternalError, [](db::Connection& conn) -> CommandResult {
    json reply = json::object();
    // Each known task starts as null, so a task without a row still appears in the reply.
    for (std::string_view task : kTasks) reply[std::string(task)] = nullptr;
    auto fail = [](const AppError& e) { return std::unexpected(ApiError(ErrorCode::DatabaseError, e.display())); };
    auto st = conn.prepare("SELECT task, model_id FROM model_assignments");
    if (!st) return fail(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      // A step that yields false marks the end of the rows; an error was handled just above.
      if (!*row) break;
      auto task = st->text(0);
      if (!task) return fail(task.error());
      auto model = st->opt_text(1);
      if (!model) return fail(model.error());
      // Rows for tasks outside kTasks are passed over, which keeps the reply to the known keys.
      if (std::find(kTasks.begin(), kTasks.end(), *task) == kTasks.end()) continue;
      reply[*task] = nullable(*model);
    }
    return reply;
  });
}

}  // namespace qm::commands
