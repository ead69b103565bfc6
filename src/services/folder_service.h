#pragma once
// The folder operations of the library. It holds no data: every operation
// works on the locked connection it is given.

namespace qm {

class FolderService {};

}  // namespace qm
