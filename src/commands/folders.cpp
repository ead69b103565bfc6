/*
 * Turns folder requests into calls on FolderService and shapes the outcome as a JSON reply or an
 * API error. A command logs its input, then hands a lambda to run or run_logged, which supplies
 * the connection, calls the lambda and converts a failure. Listing and creating go through
 * run_logged, the other commands through run. register_folders ties the command names to argument
 * readers and to small handlers that move the values on and pass the state held by App.
 */
#include "commands/folders.h"

#include "dispatch/wrapper.h"
#include "services/folder_service.h"
#include "support/debug.h"
#include "support/log.h"

namespace qm::commands {

namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::folders";

// Runs `fn` on the connection; the result becomes the reply.
template <class F>
CommandResult run(const AppState& state, F&& fn) {
  // Both outcomes of fn pass through here: an error goes to command_failure and a value to
  // to_json, so fn may return a Result of any type that to_json accepts. The explicit return type
  // lets the error and the JSON value share one lambda.
  return with_connection(state, ErrorCode::InternalError, [&](db::Connection& conn) -> CommandResult {
    auto r = fn(conn);
    if (!r) return command_failure(r.error());
    return to_json(*r);
  });
}

// As run, for the two commands that also log their failures at ERROR, a
// missing database and a poisoned connection included.
template <class F>
CommandResult run_logged(const AppState& state, std::string_view cmd, std::string_view failure, F&& fn) {
  // This read guard lives until the function returns, so fn runs while the database slot is still
  // held for reading.
  auto db = state.db->read();
  if (!*db) {
    QM_ERROR(kTarget, "{}: Database not initialized", cmd);
    return std::unexpected(ApiError(ErrorCode::InternalError, kDatabaseNotInitialized));
  }
  // The inner lambda gives QM_TRY_ASSIGN something to return from: a failed lock lands in r
  // instead of leaving run_logged, and so reaches the log below. The connection guard ends with
  // the lambda, so the logging happens after the connection is released.
  Result<json> r = [&]() -> Result<json> {
    QM_TRY_ASSIGN(auto conn, (*db)->lock());
    return fn(*conn);
  }();
  if (!r) {
    QM_ERROR(kTarget, "{}: {}: {}", cmd, failure, r.error().debug());
    return command_failure(r.error());
  }
  return std::move(*r);
}
}  // namespace

CommandResult get_folders(std::optional<std::string> parent_id, std::optional<bool> include_counts,
                          const AppState& state) {
  QM_INFO(kTarget, "get_folders called, parent_id: {}, include_counts: {}", debug::opt(parent_id),
          debug::opt(include_counts));
  return run_logged(state, "get_folders", "Error listing folders", [&](db::Connection& conn) -> Result<json> {
    // An absent include_counts means that counts are wanted; only an explicit false turns them
    // off.
    QM_TRY_ASSIGN(auto folders, FolderService::list_folders(conn, parent_id, include_counts.value_or(true)));
    QM_INFO(kTarget, "get_folders: returning {} folders", folders.size());
    return to_json(folders);
  });
}

CommandResult create_folder(CreateFolderRequest request, const AppState& state) {
  QM_INFO(kTarget, "create_folder: Creating folder '{}', parent: {}", request.name, debug::opt(request.parent_id));
  // Capturing request by reference works because run_logged calls the lambda before it returns.
  return run_logged(state, "create_folder", "Error creating folder", [&](db::Connection& conn) -> Result<json> {
    QM_TRY_ASSIGN(auto f, FolderService::create_folder(conn, request.name, request.parent_id));
    QM_INFO(kTarget, "create_folder: Successfully created folder '{}' with id '{}'", f.name, f.id);
    return to_json(f);
  });
}

CommandResult rename_folder(std::string id, std::string name, const AppState& state) {
  QM_INFO(kTarget, "Renaming folder {} to {}", id, name);
  return run(state, [&](db::Connection& conn) { return FolderService::rename_folder(conn, id, name); });
}

CommandResult delete_folder(std::string id, const AppState& state) {
  QM_INFO(kTarget, "Deleting folder: {}", id);
  return run(state, [&](db::Connection& conn) -> Result<DeleteFolderResult> {
    // A failure leaves the lambda here and becomes an error reply, so the result built below has
    // true as its first field whenever it is sent.
    QM_TRY_ASSIGN(auto moved, FolderService::delete_folder(conn, id));
    return DeleteFolderResult{true, moved};
  });
}

CommandResult move_folder(std::string id, std::optional<std::string> parent_id, const AppState& state) {
  QM_INFO(kTarget, "Moving folder {} to parent {}", id, debug::opt(parent_id));
  // The parent stays an optional all the way to the service, so no parent and an empty string
  // remain distinct at this level.
  return run(state, [&](db::Connection& conn) { return FolderService::move_folder(conn, id, parent_id); });
}

CommandResult get_folder_path(std::string id, const AppState& state) {
  QM_DEBUG(kTarget, "Getting folder path for: {}", id);
  return run(state, [&](db::Connection& conn) { return FolderService::get_folder_path(conn, id); });
}

void register_folders(CommandTable& t) {
  add_command(t, "get_folders", keys(arg::OptText{"parentId"}, arg::OptBool{"includeCounts"}),
              [](std::optional<std::string> parent_id, std::optional<bool> include_counts, const App& app) {
                return get_folders(std::move(parent_id), include_counts, *app.state);
              });
  // The members of the record are read by CreateFolderRequest::kFields, so the nested key is
  // parent_id, while the commands that take the parent directly use parentId.
  add_command(t, "create_folder", keys(arg::named(arg::Record<CreateFolderRequest>{"request"})),
              [](CreateFolderRequest request, const App& app) { return create_folder(std::move(request), *app.state); });
  // The readers stand in the order of the handler's parameters. Both are text here, so swapping
  // them would still compile and would exchange id and name.
  add_command(t, "rename_folder", keys(arg::Text{"id"}, arg::named(arg::Text{"name"})),
              [](std::string id, std::string name, const App& app) {
                return rename_folder(std::move(id), std::move(name), *app.state);
              });
  add_command(t, "delete_folder", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return delete_folder(std::move(id), *app.state); });
  add_command(t, "move_folder", keys(arg::Text{"id"}, arg::OptText{"parentId"}),
              [](std::string id, std::optional<std::string> parent_id, const App& app) {
                return move_folder(std::move(id), std::move(parent_id), *app.state);
              });
  add_command(t, "get_folder_path", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return get_folder_path(std::move(id), *app.state); });
}

}  // namespace qm::commands
