#pragma once
// Storage of entities without any matching: the fallback when resolution
// fails as a whole.

#include "db/sqlite.h"
#include "support/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

// Stores and links every name of the four lists; the number of entities stored.
Result<uint32_t> store_entities_basic(db::Connection& conn, const std::string& timestamp,
                                      const std::string& document_id, const std::vector<std::string>& people,
                                      const std::vector<std::string>& organizations,
                                      const std::vector<std::string>& dates,
                                      const std::vector<std::string>& amounts);

}  // namespace qm
