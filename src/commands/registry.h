#pragma once
// Every command group registers its wrappers here, in the one table that the
// shell hands each call to.

#include "dispatch/dispatcher.h"
#include "support/json.h"

namespace qm {

// The table with every registered command.
const CommandTable& command_table();

// Matches the name exactly; hands the call to its wrapper and returns true, or
// returns false for an unknown name.
bool invoke_handler(const App& app, Invocation& inv);

}  // namespace qm

namespace qm::commands {
void register_all(CommandTable& table);
// The fixed reply of get_app_info.
json app_info_json();
}  // namespace qm::commands
