#pragma once
#include <string>

namespace qm::uuid {
// A random (version 4) UUID in lower-case hyphenated form.
std::string new_v4();
}
