#pragma once
// Bodies of the commands that show and control the main inference server.
// Each answers with the reply envelope {"success":true,"data":{"status":{...}}};
// a failed start shows only in the status and in the log.

#include "support/json.h"

namespace qm {
struct AppState;
}

namespace qm::commands {

json get_ai_status(AppState& state);
json start_ai_engine(AppState& state);
json stop_ai_engine(AppState& state);

}  // namespace qm::commands
