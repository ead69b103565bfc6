#pragma once
// Every command group registers its wrappers here.

#include "support/json.h"

namespace qm {
class CommandTable;
}

namespace qm::commands {
void register_all(CommandTable& table);
// The fixed reply of get_app_info.
json app_info_json();
}  // namespace qm::commands
