#pragma once
// What a downloaded model's folder holds, and the vectors a model makes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace qm::models {

// The model folder's files for a model: (model file, projector) or none.
// Files are "*.gguf"; one whose name has "mmproj" or "vision" is the projector.
std::optional<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> find_model_files(
    const std::filesystem::path& models_dir, const std::string& model_id);

// The vector length a model produces: 768 for the nomic-embed family, else 4096.
size_t embedding_dimension_for(const std::string& model_id);

}  // namespace qm::models
