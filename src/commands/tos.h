/*
 * Declares the terms-of-service commands with the request they read and the status they return.
 * Both types convert themselves: the request from the decoded argument record, the status to JSON.
 */
#pragma once
// Terms-of-service commands.

#include "dispatch/args.h"
#include "dispatch/command.h"
#include "services/tos_content.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {
class CommandTable;
}

namespace qm::commands {

// The application version recorded with each acceptance.
inline constexpr std::string_view TOS_APP_VERSION = "0.1.0";

// A default-built status means that nothing has been accepted yet; only current_version is filled
// in.
struct TosStatus {
  bool accepted = false;
  std::optional<std::string> accepted_version;
  std::string current_version{CURRENT_TOS_VERSION};
  // True only when an acceptance exists for another version than the current one.
  bool requires_reacceptance = false;
  std::optional<std::string> accepted_at;

  // Every member present; absent values as null.
  json to_json() const;
};

struct AcceptTosRequest {
  std::string version;
  std::string checksum;

  static constexpr std::string_view kName = "AcceptTosRequest";
  // The indices in from() follow this order, so both have to change together. Both fields are
  // text, so a swap would still compile.
  static constexpr FieldSpec kFields[] = {{"version", FieldType::Text}, {"checksum", FieldType::Text}};
  static AcceptTosRequest from(const RecordValues& v) { return {v.text(0), v.text(1)}; }
};

CommandResult get_tos_status(const AppState& state);
CommandResult get_tos_content();
CommandResult accept_tos(AcceptTosRequest request, const AppState& state);

void register_tos(CommandTable& t);

}  // namespace qm::commands
