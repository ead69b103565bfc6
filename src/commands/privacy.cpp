/*
 * Reports the privacy counters held in memory and registers the three privacy commands. Each
 * wrapper passes the shared state on from the app; only the statistics command reads it, while the
 * other two log the call and answer with the not-implemented error.
 */
#include "commands/privacy.h"

#include "dispatch/wrapper.h"
#include "support/log.h"
#include "support/time.h"

namespace qm::commands {
namespace {
constexpr std::string_view kTarget = "quillmere_desktop_lib::commands::privacy";
}

json privacy_stats_json(const PrivacyStats& s) {
  json j = json::object();
  j["bytes_sent"] = s.bytes_sent;
  j["bytes_received"] = s.bytes_received;
  j["connections_today"] = s.connections_today;
  j["documents_processed"] = s.documents_processed;
  j["ai_queries"] = s.ai_queries;
  // The key is left out, not written as null, when no check has taken place, so a reader has to
  // test for its presence.
  if (s.last_network_check) j["last_network_check"] = time::to_rfc3339(*s.last_network_check);
  return j;
}

CommandResult get_privacy_stats(const AppState& state) {
  QM_DEBUG(kTarget, "Getting privacy stats");
  // The result of read() stays in a local until the JSON has been built from it, so the reference
  // passed on is valid throughout.
  auto stats = state.stats->read();
  return privacy_stats_json(*stats);
}

CommandResult get_network_log(std::optional<std::string>, std::optional<uint32_t>, std::optional<uint32_t>,
                              const AppState&) {
  QM_DEBUG(kTarget, "Getting network log");
  return not_implemented();
}

CommandResult export_privacy_report(std::string format, std::string destination, const AppState&) {
  QM_INFO(kTarget, "Exporting privacy report to: {} (format: {})", destination, format);
  return not_implemented();
}

void register_privacy(CommandTable& t) {
  add_command(t, "get_privacy_stats", keys(), [](const App& app) { return get_privacy_stats(*app.state); });
  // Offset and limit have the same type, so the order of the keys has to match the lambda's
  // parameters; the compiler would not notice a swap.
  add_command(t, "get_network_log", keys(arg::OptText{"since"}, arg::OptU32{"offset"}, arg::OptU32{"limit"}),
              [](std::optional<std::string> since, std::optional<uint32_t> offset, std::optional<uint32_t> limit,
                 const App& app) { return get_network_log(std::move(since), offset, limit, *app.state); });
  add_command(t, "export_privacy_report", keys(arg::Text{"format"}, arg::named(arg::Text{"destination"})),
              [](std::string format, std::string destination, const App& app) {
                return export_privacy_report(std::move(format), std::move(destination), *app.state);
              });
}

}  // namespace qm::commands
