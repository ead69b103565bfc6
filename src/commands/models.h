#pragma once
// Bodies of the model commands: catalog, listing, status and readiness.

#include "commands/command.h"
#include "commands/model_catalog.h"
#include "state.h"

#include <string>
#include <string_view>

namespace qm::commands {

CommandResult get_model_catalog(const AppState& state,
                                std::string_view catalog_text = models::builtin_catalog_text());
CommandResult refresh_model_catalog(const AppState& state,
                                    std::string_view catalog_text = models::builtin_catalog_text());
CommandResult get_model_status(const AppState& state, const std::string& model_id);
CommandResult get_downloaded_models(const AppState& state);
CommandResult check_model_readiness(const AppState& state);

}  // namespace qm::commands
