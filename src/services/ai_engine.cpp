#include "services/ai_engine.h"

namespace qm {

std::expected<AiEngine, std::string> AiEngine::create(std::filesystem::path llama_server_path,
                                                      std::filesystem::path model_path,
                                                      std::optional<std::filesystem::path> mmproj_path,
                                                      uint16_t port) {
  auto client = HttpClient::create(std::chrono::duration_cast<std::chrono::milliseconds>(kEngineRequestTimeout));
  if (!client) return std::unexpected(client.error());
  AiEngine e(std::move(*client), port);
  e.llama_server_path = std::move(llama_server_path);
  e.model_path = std::move(model_path);
  e.mmproj_path = std::move(mmproj_path);
  return e;
}

void AiEngine::record_activity() const {
  std::lock_guard l(activity_->mutex);
  activity_->at = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> AiEngine::last_activity() const {
  std::lock_guard l(activity_->mutex);
  return activity_->at;
}

}  // namespace qm
