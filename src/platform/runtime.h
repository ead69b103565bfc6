#pragma once
// Tasks run each on a thread of their own: a fixed pool would deadlock once a
// few commands wait behind a long analysis or an engine start.

#include <functional>
#include <string>

namespace qm::runtime {
// Starts `fn` on a new detached thread named `name` (at most 15 bytes shown).
void spawn(const std::string& name, std::function<void()> fn);
}  // namespace qm::runtime
