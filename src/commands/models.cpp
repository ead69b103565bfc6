/*
 * Answers the interface's catalog, status and readiness queries from the database, and binds the
 * model and AI-engine commands to the names they are called by. A catalog document is parsed first
 * and written into rows, and the models returned are then read back from those rows, so download
 * state comes along with the catalog data. Connections are held only for the database work, and
 * the JSON is built after they are released. Failures travel back as the error side of the
 * CommandResult.
 */
#include "commands/models.h"

#include "commands/ai_engine_commands.h"
#include "models/catalog.h"
#include "models/readiness.h"
#include "models/store.h"
#include "dispatch/wrapper.h"
#include "support/log.h"

namespace qm::commands {

using models::kTarget;

// Uses with_database rather than with_connection because the body takes the connection itself:
// twice when the stored catalog is current, three times when it must be synced.
CommandResult get_model_catalog(const AppState& state, std::string_view catalog_text) {
  QM_DEBUG(kTarget, "Getting model catalog");
  return with_database(state, ErrorCode::InternalError, [&](db::Database& db) -> CommandResult {
    // Parsed before the first lock, so an unreadable document fails without touching a row.
    QM_TRY_ASSIGN(auto catalog, models::parse_builtin_catalog(catalog_text));

    // The decision, the sync and the listing each take the connection on their
    // own; a concurrent second sync only repeats the same upserts.
    bool needed = false;
    {
      // The inner braces release this connection before the sync or the listing asks for it again;
      // without them this thread would request it while still holding it.
      auto conn = db.lock();
      if (!conn) return std::unexpected(database_failure(conn.error()));
      // The first star unwraps the result of lock(), the second the handle inside it.
      needed = models::catalog_sync_needed(**conn, catalog);
    }
    if (needed) {
      QM_INFO(kTarget, "Syncing model catalog (version: {})", catalog.version);
      auto conn = db.lock();
      if (!conn) return std::unexpected(database_failure(conn.error()));
      if (auto s = models::sync_catalog(**conn, catalog); !s) return std::unexpected(database_failure(s.error()));
    }
    // The lambda gives QM_TRY_ASSIGN something to return from, so a failed lock and a failed query
    // both land in `list` and are converted once below.
    Result<std::vector<models::Model>> list = [&]() -> Result<std::vector<models::Model>> {
      QM_TRY_ASSIGN(auto conn, db.lock());
      return models::list_models(*conn);
    }();
    if (!list) return std::unexpected(database_failure(list.error()));
    return models::to_json(*list);
  });
}

CommandResult get_model_catalog(const AppState& state) {
  return get_model_catalog(state, models::builtin_catalog_text());
}

// Unlike get_model_catalog, this never asks whether a sync is needed: it clears and syncs on every
// call.
CommandResult refresh_model_catalog(const AppState& state, std::string_view catalog_text) {
  QM_INFO(kTarget, "Refreshing model catalog - clearing non-downloaded models and resyncing");
  // Must precede the removal: a document that does not parse leaves the stored entries as they
  // were.
  QM_TRY_ASSIGN(auto catalog, models::parse_builtin_catalog(catalog_text));
  QM_TRY_ASSIGN(auto list, with_connection(state, ErrorCode::InternalError,
                                           [&](db::Connection& conn) -> Result<std::vector<models::Model>> {
                                             // Removal, sync and listing share one hold of the
                                             // connection, and the first failure skips the steps
                                             // after it.
                                             QM_TRY(models::remove_undownloaded_entries(conn, catalog));
                                             QM_TRY(models::sync_catalog(conn, catalog));
                                             return models::list_models(conn);
                                           }));
  return models::to_json(list);
}

CommandResult refresh_model_catalog(const AppState& state) {
  return refresh_model_catalog(state, models::builtin_catalog_text());
}

CommandResult get_model_status(std::string model_id, const AppState& state) {
  QM_DEBUG(kTarget, "Getting status for model: {}", model_id);
  QM_TRY_ASSIGN(auto status, with_connection(state, ErrorCode::InternalError, [&](db::Connection& conn) {
                  return models::read_model_status(conn, model_id);
                }));
  return models::to_json(status);
}

CommandResult get_downloaded_models(const AppState& state) {
  QM_DEBUG(kTarget, "Getting downloaded models");
  QM_TRY_ASSIGN(auto list, with_connection(state, ErrorCode::InternalError,
                                           [](db::Connection& conn) { return models::list_models(conn); }));
  // Starts as an array so that no downloaded models gives [] and not null; three listed models
  // with one downloaded give a single element, in list order.
  json out = json::array();
  for (const auto& m : list)
    if (m.is_downloaded) out.push_back(models::to_json(m));
  return out;
}

CommandResult check_model_readiness(const AppState& state) {
  QM_DEBUG(kTarget, "Checking model readiness");
  // The list and the readiness derived from it are read under one hold, so no other holder of the
  // connection can change rows between them.
  QM_TRY_ASSIGN(auto readiness, with_connection(state, ErrorCode::InternalError,
                                                [](db::Connection& conn) -> Result<models::ModelReadiness> {
                                                  QM_TRY_ASSIGN(auto list, models::list_models(conn));
                                                  return models::compute_model_readiness(conn, list);
                                                }));
  return models::to_json(readiness);
}

// The keys of a command stand in the order of its handler's parameters, with the App last;
// reordering one side alone would mix up arguments.
void register_models(CommandTable& t) {
  // Their envelope carries every outcome: they always succeed.
  add_command(t, "get_ai_status", keys(), [](const App& app) -> CommandResult { return get_ai_status(*app.state); });
  add_command(t, "start_ai_engine", keys(), [](const App& app) -> CommandResult { return start_ai_engine(*app.state); });
  add_command(t, "stop_ai_engine", keys(), [](const App& app) -> CommandResult { return stop_ai_engine(*app.state); });

  add_command(t, "get_model_catalog", keys(), [](const App& app) { return get_model_catalog(*app.state); });
  add_command(t, "refresh_model_catalog", keys(), [](const App& app) { return refresh_model_catalog(*app.state); });
  // Downloading and verifying also take the App, through which verify_model emits its completion
  // event; the other model commands need only the state.
  add_command(t, "download_model", keys(arg::named(arg::Text{"modelId"})),
              [](std::string model_id, const App& app) { return download_model(std::move(model_id), app, *app.state); });
  // Pausing only marks the rows, while cancelling and deleting first cancel the running download
  // and then remove its folder.
  add_command(t, "pause_download", keys(arg::named(arg::Text{"modelId"})),
              [](std::string model_id, const App& app) { return pause_download(std::move(model_id), *app.state); });
  add_command(t, "cancel_download", keys(arg::named(arg::Text{"modelId"})),
              [](std::string model_id, const App& app) { return cancel_download(std::move(model_id), *app.state); });
  add_command(t, "delete_model", keys(arg::named(arg::Text{"modelId"})),
              [](std::string model_id, const App& app) { return delete_model(std::move(model_id), *app.state); });
  add_command(t, "get_downloaded_models", keys(), [](const App& app) { return get_downloaded_models(*app.state); });
  add_command(t, "get_model_status", keys(arg::named(arg::Text{"modelId"})),
              [](std::string model_id, const App& app) { return get_model_status(std::move(model_id), *app.state); });
  add_command(t, "verify_model", keys(arg::named(arg::Text{"modelId"})),
              [](std::string model_id, const App& app) { return verify_model(std::move(model_id), app, *app.state); });
  add_command(t, "get_model_assignments", keys(), [](const App& app) { return get_model_assignments(*app.state); });
  // The model id may be empty here: set_model_for_task passes nullopt on to the stored assignment
  // just as it does an id, after checking the task name itself.
  add_command(t, "set_model_for_task", keys(arg::Text{"task"}, arg::named(arg::OptText{"modelId"})),
              [](std::string task, std::optional<std::string> model_id, const App& app) {
                return set_model_for_task(std::move(task), std::move(model_id), *app.state);
              });
  add_command(t, "check_model_readiness", keys(), [](const App& app) { return check_model_readiness(*app.state); });
}

}  // namespace qm::commands
