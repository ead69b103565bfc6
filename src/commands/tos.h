#pragma once
// Terms-of-service commands.

#include "commands/args.h"
#include "commands/command.h"

#include <string>

namespace qm {
class CommandTable;
}

namespace qm::commands {

struct AcceptTosRequest {
  std::string version;
  std::string checksum;

  static constexpr std::string_view kName = "AcceptTosRequest";
  static constexpr FieldSpec kFields[] = {{"version", FieldType::Text}, {"checksum", FieldType::Text}};
  static AcceptTosRequest from(const RecordValues& v) { return {v.text(0), v.text(1)}; }
};

CommandResult get_tos_status(const AppState& state);
CommandResult get_tos_content();
CommandResult accept_tos(AcceptTosRequest request, const AppState& state);

void register_tos(CommandTable& t);

}  // namespace qm::commands
