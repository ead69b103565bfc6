#pragma once
// Whether the assigned models allow documents to be imported, what is missing
// and what the user could do next. Reads only.

#include "db/sqlite.h"
#include "models/store.h"
#include "support/error.h"
#include "support/json.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::models {

enum class RecommendationPriority { Required, Recommended, Optional };

std::string_view priority_name(RecommendationPriority p);

struct ModelRecommendation {
  std::string task;
  std::string message;
  std::optional<std::string> suggested_model_id;
  RecommendationPriority priority = RecommendationPriority::Required;
};

struct ModelReadiness {
  bool can_import = false;
  bool processing_ready = false;
  bool chat_ready = false;
  bool embeddings_ready = false;
  std::vector<std::string> missing_assignments;
  std::vector<ModelRecommendation> recommendations;
};

json to_json(const ModelRecommendation& r);
json to_json(const ModelReadiness& r);

// The model named for each task; none when the task has no row or a NULL model.
struct TaskAssignments {
  std::optional<std::string> processing;
  std::optional<std::string> chat;
  std::optional<std::string> embeddings;
};

// Reads model_assignments; unreadable rows and unknown tasks are ignored.
// Fails only when the query cannot be prepared.
Result<TaskAssignments> read_task_assignments(db::Connection& conn);

// The readiness for these assignments over `models` (in list_models order).
ModelReadiness readiness_for(const TaskAssignments& assigned, const std::vector<Model>& models);

// Reads the assignments and computes the readiness; `models` must have been
// listed on this connection under the same hold of its mutex.
Result<ModelReadiness> compute_model_readiness(db::Connection& conn, const std::vector<Model>& models);

}  // namespace qm::models
