#include "commands/models.h"

#include "commands/ai_engine_commands.h"
#include "commands/wrapper.h"

namespace qm::commands {

void register_models(CommandTable& t) {
  // Their envelope carries every outcome: they always succeed.
  add_command(t, "get_ai_status", keys(), [](const App& app) -> CommandResult { return get_ai_status(*app.state); });
  add_command(t, "start_ai_engine", keys(), [](const App& app) -> CommandResult { return start_ai_engine(*app.state); });
  add_command(t, "stop_ai_engine", keys(), [](const App& app) -> CommandResult { return stop_ai_engine(*app.state); });

  add_command(t, "get_model_catalog", keys(), [](const App& app) { return get_model_catalog(*app.state); });
  add_command(t, "refresh_model_catalog", keys(), [](const App& app) { return refresh_model_catalog(*app.state); });
  add_command(t, "download_model", keys(arg::Text{"modelId"}),
              [](std::string model_id, const App& app) { return download_model(std::move(model_id), app, *app.state); });
  add_command(t, "pause_download", keys(arg::Text{"modelId"}),
              [](std::string model_id, const App& app) { return pause_download(std::move(model_id), *app.state); });
  add_command(t, "cancel_download", keys(arg::Text{"modelId"}),
              [](std::string model_id, const App& app) { return cancel_download(std::move(model_id), *app.state); });
  add_command(t, "delete_model", keys(arg::Text{"modelId"}),
              [](std::string model_id, const App& app) { return delete_model(std::move(model_id), *app.state); });
  add_command(t, "get_downloaded_models", keys(), [](const App& app) { return get_downloaded_models(*app.state); });
  add_command(t, "get_model_status", keys(arg::Text{"modelId"}),
              [](std::string model_id, const App& app) { return get_model_status(std::move(model_id), *app.state); });
  add_command(t, "verify_model", keys(arg::Text{"modelId"}),
              [](std::string model_id, const App& app) { return verify_model(std::move(model_id), app, *app.state); });
  add_command(t, "get_model_assignments", keys(), [](const App& app) { return get_model_assignments(*app.state); });
  add_command(t, "set_model_for_task", keys(arg::Text{"task"}, arg::OptText{"modelId"}),
              [](std::string task, std::optional<std::string> model_id, const App& app) {
                return set_model_for_task(std::move(task), std::move(model_id), *app.state);
              });
  add_command(t, "check_model_readiness", keys(), [](const App& app) { return check_model_readiness(*app.state); });
}

}  // namespace qm::commands
