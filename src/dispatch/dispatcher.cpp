/*
 * Keeps command wrappers in a map ordered by name.
 */
#include "dispatch/dispatcher.h"

namespace qm {

// Adding a name again replaces its wrapper.
void CommandTable::add(std::string name, CommandWrapper wrapper) { wrappers_[std::move(name)] = std::move(wrapper); }

// The pointer leads into the map and is null for an unknown name.
const CommandWrapper* CommandTable::find(std::string_view name) const {
  auto it = wrappers_.find(name);
  return it == wrappers_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : wrappers_) out.push_back(k);
  return out;
}

}  // namespace qm
