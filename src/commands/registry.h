#pragma once
// Every command group registers its wrappers here.

namespace qm {
class CommandTable;
}

namespace qm::commands {
void register_all(CommandTable& table);
}  // namespace qm::commands
