#include "commands/registry.h"

#include "dispatcher.h"
#include "context.h"

namespace qm::commands {

void register_all(CommandTable& t) {
  // Answered at once, without a task and without the state.
  t.add("get_app_info", [](const App&, Invocation& inv) {
    PackageInfo p;
    json j = json::object();
    j["description"] = p.description;
    j["name"] = p.name;
    j["version"] = p.version;
    inv.responder->resolve(std::move(j));
  });
}

}  // namespace qm::commands
