/*
 * Finds a model's files by their names alone, without opening them, and tells a model's vector
 * length from its id.
 */
#include "models/files.h"

#include "support/path_exists.h"
#include "support/utf8.h"

#include <system_error>

namespace qm::models {
namespace fs = std::filesystem;

std::optional<std::pair<fs::path, std::optional<fs::path>>> find_model_files(const fs::path& models_dir,
                                                                             const std::string& model_id) {
  fs::path folder = models_dir / model_id;
  if (!path_exists(folder)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> model;
  std::optional<fs::path> projector;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!utf8::is_valid(name) || !name.ends_with(".gguf")) continue;
    // The test is case-sensitive. If several projectors exist the last one listed is kept, but for
    // models the first; directory order is unspecified.
    if (name.find("mmproj") != std::string::npos || name.find("vision") != std::string::npos) {
      projector = it->path();
    } else if (!model) {
      model = it->path();
    }
  }
  // A folder with only a projector counts as having no model.
  if (!model) return std::nullopt;
  return std::pair{*model, projector};
}

size_t embedding_dimension_for(const std::string& model_id) {
  // Matches anywhere in the id, so "nomic-embed-text-v1.5" gives 768.
  return model_id.find("nomic-embed") != std::string::npos ? 768 : 4096;
}

}  // namespace qm::models
