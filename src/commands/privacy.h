#pragma once
// Privacy commands: the in-memory privacy statistics, and the network log and
// privacy report, which accept their arguments and fail with "Not implemented yet".

#include "dispatch/command.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {
class CommandTable;
}

namespace qm::commands {

CommandResult get_privacy_stats(const AppState& state);
CommandResult get_network_log(std::optional<std::string> since, std::optional<uint32_t> offset,
                              std::optional<uint32_t> limit, const AppState& state);
CommandResult export_privacy_report(std::string format, std::string destination, const AppState& state);

// The JSON form of the statistics: the five counters, then "last_network_check"
// only when there was one.
json privacy_stats_json(const PrivacyStats& stats);

void register_privacy(CommandTable& t);

}  // namespace qm::commands
