#pragma once
// The page side of the command bridge, injected into the top frame before any
// page script runs.

#include <string>

namespace qm {
// `token` is random per run: only the script we inject knows it.
std::string bridge_user_script(const std::string& handler_name, const std::string& token);
// JavaScript that delivers one batch (a JSON array text) to the page.
std::string bridge_delivery_call(const std::string& batch_json);
}  // namespace qm
