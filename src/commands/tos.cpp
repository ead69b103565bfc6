#include "commands/tos.h"

#include "commands/wrapper.h"

namespace qm::commands {

void register_tos(CommandTable& t) {
  add_command(t, "get_tos_status", keys(), [](const App& app) { return get_tos_status(*app.state); });
  add_command(t, "get_tos_content", keys(), [](const App&) { return get_tos_content(); });
  add_command(t, "accept_tos", keys(arg::Record<AcceptTosRequest>{"request"}),
              [](AcceptTosRequest request, const App& app) { return accept_tos(std::move(request), *app.state); });
}

}  // namespace qm::commands
