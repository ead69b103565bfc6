#include "commands/entities.h"

#include "commands/wrapper.h"

namespace qm::commands {

void register_entities(CommandTable& t) {
  add_command(t, "get_document_entities", keys(arg::Text{"documentId"}),
              [](std::string document_id, const App& app) {
                return get_document_entities(std::move(document_id), *app.state);
              });
  add_command(t, "get_related_documents", keys(arg::Text{"documentId"}, arg::OptU64{"limit"}),
              [](std::string document_id, std::optional<uint64_t> limit, const App& app) {
                return get_related_documents(std::move(document_id), limit, *app.state);
              });
  add_command(t, "get_entity_network", keys(arg::Text{"documentId"}, arg::OptU64{"limit"}),
              [](std::string document_id, std::optional<uint64_t> limit, const App& app) {
                return get_entity_network(std::move(document_id), limit, *app.state);
              });
  add_command(t, "get_entity_stats", keys(), [](const App& app) { return get_entity_stats(*app.state); });
}

}  // namespace qm::commands
