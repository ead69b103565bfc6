#include "services/entity_resolution.h"

namespace qm {

Result<ResolutionStats> resolve_document_entities(db::Connection&, const EmbeddingsService&, const std::string&,
                                                  const std::vector<std::string>&, const std::vector<std::string>&,
                                                  const std::vector<std::string>&, const std::vector<std::string>&,
                                                  const std::string&) {
  return std::unexpected(AppError::internal("Not implemented yet"));
}

}  // namespace qm
