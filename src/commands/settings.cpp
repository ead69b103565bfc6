#include "commands/settings.h"

#include "commands/wrapper.h"

namespace qm::commands {

void register_settings(CommandTable& t) {
  add_command(t, "get_settings", keys(), [](const App& app) { return get_settings(*app.state); });
  add_command(t, "update_settings", keys(arg::Record<PartialSettings>{"settings"}),
              [](PartialSettings settings, const App& app) { return update_settings(std::move(settings), *app.state); });
  add_command(t, "check_for_updates", keys(), [](const App& app) { return check_for_updates(app, *app.state); });
  add_command(t, "download_update", keys(), [](const App& app) { return download_update(app, *app.state); });
  add_command(t, "install_update", keys(), [](const App& app) { return install_update(*app.state); });
  add_command(t, "reset_to_factory", keys(), [](const App& app) { return reset_to_factory(*app.state); });
}

}  // namespace qm::commands
