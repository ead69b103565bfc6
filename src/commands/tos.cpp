/*
 * Serves the terms of service, reports whether their current version has been accepted, and
 * records an acceptance. The page fetches the content first and sends its version and checksum
 * back with the acceptance, which is refused unless both match the current content. An acceptance
 * is kept as one current row, which the status command reads, and as a line in a history table.
 */
#include "commands/tos.h"

#include "dispatch/wrapper.h"
#include "platform/system_info.h"
#include "support/log.h"
#include "support/time.h"

namespace qm::commands {
namespace {
constexpr std::string_view kTarget = kTosLogTarget;
}

json TosStatus::to_json() const {
  json j = json::object();
  j["accepted"] = accepted;
  j["accepted_version"] = nullable(accepted_version);
  j["current_version"] = current_version;
  j["requires_reacceptance"] = requires_reacceptance;
  j["accepted_at"] = nullable(accepted_at);
  return j;
}

// Needs neither the state nor the database, so the terms can be shown even when the database is
// unavailable.
CommandResult get_tos_content() {
  QM_DEBUG(kTarget, "Getting ToS content");
  return current_tos_content().to_json();
}

CommandResult get_tos_status(const AppState& state) {
  QM_DEBUG(kTarget, "Getting ToS status");
  return with_connection(state, ErrorCode::DatabaseError, [](db::Connection& conn) -> CommandResult {
    TosStatus status;
    // No row, a missing table or an unreadable column: not accepted, no error.
    auto row = conn.query_row("SELECT tos_version, accepted_at FROM tos_acceptance WHERE id = 1", {},
                              [](db::Statement& st) -> Result<std::pair<std::string, std::string>> {
                                QM_TRY_ASSIGN(auto version, st.text(0));
                                QM_TRY_ASSIGN(auto at, st.text(1));
                                return std::pair{std::move(version), std::move(at)};
                              });
    if (row) {
      // With a stored version "1" and a current version "2", accepted is false and
      // requires_reacceptance is true. Without a row both stay false, which tells a first
      // acceptance from a renewed one.
      status.accepted = row->first == CURRENT_TOS_VERSION;
      status.requires_reacceptance = !status.accepted;
      // Moved out only after the comparison above, which still needs the stored text.
      status.accepted_version = std::move(row->first);
      status.accepted_at = std::move(row->second);
    }
    return status.to_json();
  });
}

CommandResult accept_tos(AcceptTosRequest request, const AppState& state) {
  QM_INFO(kTarget, "Accepting ToS version: {}", request.version);
  // Checked before the checksum, so that a page holding older terms gets the version message and
  // not the one about changed content.
  if (request.version != CURRENT_TOS_VERSION) {
    return std::unexpected(ApiError(ErrorCode::ValidationError, fmt::format("ToS version mismatch. Expected {}, got {}",
                                                                            CURRENT_TOS_VERSION, request.version)));
  }
  // Ties the acceptance to the exact text, which the version alone would not do if the content
  // changed under the same number.
  if (request.checksum != current_tos_content().checksum) {
    return std::unexpected(
        ApiError(ErrorCode::ValidationError, "ToS checksum mismatch. Content may have been tampered with."));
  }
  return with_database(state, ErrorCode::DatabaseError, [&](db::Database& db) -> CommandResult {
    // The device and system details are gathered before the connection is locked, which keeps that
    // hold down to the two writes.
    const std::string device_id = sysinfo::read_device_id();
    const std::string os_version = sysinfo::read_os_version();
    const std::string app_version(TOS_APP_VERSION);
    const std::string accepted_at = time::now_rfc3339();
    {
      auto conn = db.lock();
      if (!conn) return command_failure(conn.error());
      db::Connection& c = **conn;
      // Both rows or neither: a current acceptance without its history line
      // would be a record nobody can account for.
      auto written = db::with_transaction(c, [&]() -> VoidResult {
        // The fixed id makes a later acceptance replace the earlier one, so this table has at most
        // one row from here.
        QM_TRY(c.execute(
            "INSERT OR REPLACE INTO tos_acceptance (id, tos_version, accepted_at, app_version, device_id, os_version, "
            "checksum) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)",
            {request.version, accepted_at, app_version, device_id, os_version, request.checksum}));
        // A plain insert, so earlier acceptances remain. The history line carries the same time
        // and device details as the current row, but no checksum.
        QM_TRY(c.execute(
            "INSERT INTO tos_acceptance_history (tos_version, accepted_at, app_version, device_id, os_version) "
            "VALUES (?1, ?2, ?3, ?4, ?5)",
            {request.version, accepted_at, app_version, device_id, os_version}));
        return {};
      });
      if (!written) return command_failure(written.error());
    }
    QM_INFO(kTarget, "ToS version {} accepted successfully", request.version);
    TosStatus status;
    // requires_reacceptance keeps its default of false, since the version was just found equal to
    // the current one.
    status.accepted = true;
    status.accepted_version = request.version;
    status.accepted_at = time::now_rfc3339();
    json reply = json::object();
    reply["success"] = true;
    reply["status"] = status.to_json();
    return reply;
  });
}

void register_tos(CommandTable& t) {
  add_command(t, "get_tos_status", keys(), [](const App& app) { return get_tos_status(*app.state); });
  add_command(t, "get_tos_content", keys(), [](const App&) { return get_tos_content(); });
  add_command(t, "accept_tos", keys(arg::Record<AcceptTosRequest>{"request"}),
              [](AcceptTosRequest request, const App& app) { return accept_tos(std::move(request), *app.state); });
}

}  // namespace qm::commands
