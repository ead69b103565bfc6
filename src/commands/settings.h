#pragma once
// Settings and update commands, and the factory reset.

#include "dispatch/args.h"
#include "dispatch/command.h"
#include "db/settings_rows.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {
class CommandTable;
}

namespace qm::commands {

// The argument of update_settings: every preference optional (not given when
// absent or null).
struct PartialSettings {
  std::optional<std::string> network_mode;
  std::optional<std::string> update_channel;
  std::optional<bool> telemetry_enabled;
  std::optional<std::string> theme;
  std::optional<int32_t> sidebar_width;
  std::optional<std::string> default_folder;
  std::optional<bool> ai_idle_enabled;
  std::optional<int32_t> ai_idle_minutes;

  static constexpr std::string_view kName = "PartialSettings";
  static constexpr FieldSpec kFields[] = {
      {"network_mode", FieldType::OptText},   {"update_channel", FieldType::OptText},
      {"telemetry_enabled", FieldType::OptBool}, {"theme", FieldType::OptText},
      {"sidebar_width", FieldType::OptI32},   {"default_folder", FieldType::OptText},
      {"ai_idle_enabled", FieldType::OptBool}, {"ai_idle_minutes", FieldType::OptI32},
  };
  static PartialSettings from(const RecordValues& v) {
    return {v.opt_text(0), v.opt_text(1), v.opt_bool(2), v.opt_text(3),
            v.opt_i32(4),  v.opt_text(5), v.opt_bool(6), v.opt_i32(7)};
  }
};

// The body of get_settings: the stored settings under the read hold of
// AppState.db and the connection mutex. The update check awaits it too.
std::expected<db::AppSettings, ApiError> load_settings(const AppState& state);

CommandResult get_settings(const AppState& state);
CommandResult update_settings(PartialSettings settings, const AppState& state);
CommandResult check_for_updates(const App& app, const AppState& state);
CommandResult download_update(const App& app, const AppState& state);
CommandResult install_update(const AppState& state);
CommandResult reset_to_factory(const AppState& state);

void register_settings(CommandTable& t);

}  // namespace qm::commands
