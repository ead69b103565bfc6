/*
 * Registers the two search commands, whose bodies log the query at debug level and answer with the
 * not-implemented error. The remaining arguments are still declared as keys, so the wrappers read
 * them before the body runs.
 */
#include "commands/search.h"

#include "dispatch/wrapper.h"
#include "support/log.h"

namespace qm::commands {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::search";
}

CommandResult search(std::string query, std::optional<std::string>, std::optional<std::vector<std::string>>,
                     std::optional<uint32_t>, std::optional<uint32_t>, const AppState&) {
  // The query is the user's words: it stays out of the default log.
  QM_DEBUG(kTarget, "Searching for: {}", query);
  return not_implemented();
}

CommandResult search_suggestions(std::string query, std::optional<uint32_t>, const AppState&) {
  // Debug level for the same reason as in search: this text is typed by the user too.
  QM_DEBUG(kTarget, "Getting suggestions for: {}", query);
  return not_implemented();
}

void register_search(CommandTable& t) {
  // The values reach the lambda in the order of these keys. Its parameters are auto, so a
  // reordering shows up only where the types passed to search no longer fit, and offset and limit
  // share one type.
  add_command(t, "search",
              keys(arg::Text{"query"}, arg::OptText{"folderId"}, arg::OptTextList{"fileTypes"}, arg::OptU32{"offset"},
                   arg::OptU32{"limit"}),
              [](auto query, auto folder_id, auto file_types, auto offset, auto limit, const App& app) {
                return search(std::move(query), std::move(folder_id), std::move(file_types), offset, limit, *app.state);
              });
  add_command(t, "search_suggestions", keys(arg::Text{"query"}, arg::OptU32{"limit"}),
              [](std::string query, std::optional<uint32_t> limit, const App& app) {
                return search_suggestions(std::move(query), limit, *app.state);
              });
}

}  // namespace qm::commands
