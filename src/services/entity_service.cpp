#include "services/entity_service.h"

namespace qm {

Result<uint32_t> store_entities_basic(db::Connection&, const std::string&, const std::string&,
                                      const std::vector<std::string>&, const std::vector<std::string>&,
                                      const std::vector<std::string>&, const std::vector<std::string>&) {
  return std::unexpected(AppError::internal("Not implemented yet"));
}

}  // namespace qm
