#pragma once
// Model commands, and the registration of the AI-engine commands.

#include "dispatch/command.h"
#include "models/download_fetch.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {
class CommandTable;
}

namespace qm::commands {

// The AI-engine commands' bodies are in commands/ai_engine_commands.h.
CommandResult get_model_catalog(const AppState& state);
CommandResult refresh_model_catalog(const AppState& state);
// The same over a given catalog document in place of the built-in one.
CommandResult get_model_catalog(const AppState& state, std::string_view catalog_text);
CommandResult refresh_model_catalog(const AppState& state, std::string_view catalog_text);
CommandResult download_model(std::string model_id, const App& app, const AppState& state);
// download_model with explicit settings (hosts, trusted authorities, time-outs).
CommandResult download_model_with(std::string model_id, const App& app, const AppState& state,
                                  const downloads::DownloadSettings& settings);
CommandResult pause_download(std::string model_id, const AppState& state);
CommandResult cancel_download(std::string model_id, const AppState& state);
CommandResult delete_model(std::string model_id, const AppState& state);
// Stops every running model download as cancel_download does, once the
// network mode is no longer "full"; a download whose model was already marked
// downloaded stays. Whatever cannot be removed is logged.
void stop_model_downloads(const AppState& state);
CommandResult get_downloaded_models(const AppState& state);
CommandResult get_model_status(std::string model_id, const AppState& state);
CommandResult verify_model(std::string model_id, const App& app, const AppState& state);
CommandResult get_model_assignments(const AppState& state);
CommandResult set_model_for_task(std::string task, std::optional<std::string> model_id, const AppState& state);
CommandResult check_model_readiness(const AppState& state);

void register_models(CommandTable& t);

}  // namespace qm::commands
