#include "commands/insights.h"

#include "commands/wrapper.h"

namespace qm::commands {

void register_insights(CommandTable& t) {
  add_command(t, "get_document_insights", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return get_document_insights(std::move(id), *app.state); });
  add_command(t, "generate_document_insights", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return generate_document_insights(std::move(id), *app.state); });
  add_command(t, "skip_document_insights", keys(arg::Text{"id"}),
              [](std::string id, const App& app) { return skip_document_insights(std::move(id), *app.state); });
}

}  // namespace qm::commands
