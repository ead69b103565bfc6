#pragma once
// Model download, verification, pausing, cancelling and deletion: the pieces
// beyond the command bodies of commands/models.h.

#include "app.h"
#include "dispatch/command.h"
#include "commands/models.h"
#include "services/model_download.h"

#include <optional>
#include <string>

namespace qm::commands {

// Event payloads (members in the order the interface reads them; optional
// members are present and null when empty).
json download_progress_payload(const std::string& model_id, int32_t file_index, int32_t total_files,
                               const std::string& filename, int64_t bytes_downloaded, int64_t file_bytes,
                               int64_t total_bytes, int64_t total_downloaded);
json download_complete_payload(const std::string& model_id, bool success, const std::optional<std::string>& error);
json verification_complete_payload(const std::string& model_id, bool verified,
                                   const std::optional<std::string>& hash_mismatch);

void emit_download_complete(const App& app, const std::string& model_id, bool success,
                            const std::optional<std::string>& error);
void emit_verification_complete(const App& app, const std::string& model_id, bool verified,
                                const std::optional<std::string>& hash_mismatch);

// The download settings of the user's configuration (allowed hosts, extra CA).
downloads::DownloadSettings download_settings_from_config();

// download_model with explicit settings (hosts, trusted authorities, time-outs).
// The command bodies themselves are declared with the other model commands.
CommandResult download_model_with(std::string model_id, const App& app, const AppState& state,
                                  const downloads::DownloadSettings& settings);

}  // namespace qm::commands
