#pragma once
// Pass 3 of the analysis: every entity name of a document is matched against
// the entities the library already knows (exact name, alias, embedding
// similarity, first word) or becomes a new entity, and is linked to the
// document.

#include "db/sqlite.h"
#include "error.h"
#include "services/embeddings_service.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

struct ResolutionStats {
  uint32_t matched = 0;
  uint32_t exact = 0;
  uint32_t vector = 0;
  uint32_t fuzzy = 0;
  uint32_t created = 0;
  uint32_t failed = 0;
};

// The four lists of a document's extracted entities, in the order they are
// resolved. The caller holds the connection for the whole call.
Result<ResolutionStats> resolve_document_entities(db::Connection& conn, const EmbeddingsService& embeddings,
                                                  const std::string& document_id,
                                                  const std::vector<std::string>& people,
                                                  const std::vector<std::string>& organizations,
                                                  const std::vector<std::string>& dates,
                                                  const std::vector<std::string>& amounts,
                                                  const std::string& context_text);

}  // namespace qm
