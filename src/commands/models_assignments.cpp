// The assignment commands: reading and changing which model serves which
// task, and applying the assignments to the engines after a change.

#include "commands/models.h"

#include "app/state.h"
#include "models/assignments.h"
#include "support/debug.h"
#include "support/log.h"

namespace qm::commands {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::models";
}  // namespace

CommandResult set_model_for_task(std::string task, std::optional<std::string> model_id, const AppState& state) {
  QM_INFO(kTarget, "Setting model for task {}: {}", task, debug::opt(model_id));
  if (!models::is_task(task)) {
    return std::unexpected(ApiError(ErrorCode::ValidationError, fmt::format("Invalid task: {}", task)));
  }
  CommandResult stored = with_connection(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    QM_TRY(models::store_assignment(conn, task, model_id));
    return json(nullptr);
  });
  if (!stored) return stored;
  // Applied after the database is released: the engine work can take a minute.
  if (auto r = state.apply_model_assignments(); !r) {
    QM_WARN(kTarget, "Failed to apply model assignments after update: {}", r.error().display());
  }
  return json(nullptr);
}

CommandResult get_model_assignments(const AppState& state) {
  QM_DEBUG(kTarget, "Getting model assignments");
  return with_connection(state, ErrorCode::InternalError, [](db::Connection& conn) -> CommandResult {
    return models::read_assignments(conn);
  });
}

}  // namespace qm::commands
