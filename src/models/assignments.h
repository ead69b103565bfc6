#pragma once
// Which downloaded model serves which task: the rows of model_assignments.
// Every function taking a Connection expects its caller to hold the
// connection mutex.

#include "db/sqlite.h"
#include "support/error.h"
#include "support/json.h"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::models {

// The tasks a model can be assigned to, in the order replies list them.
inline constexpr std::array<std::string_view, 3> kTasks = {"processing", "chat", "embeddings"};

bool is_task(std::string_view task);

// Assigns `model_id` (none: no model) to the task, after checking that the
// model is there and downloaded. Failures as the command answers them.
std::expected<void, ApiError> store_assignment(db::Connection& conn, const std::string& task,
                                               const std::optional<std::string>& model_id);

// Every task with its model or null; rows of other tasks are left out.
std::expected<json, ApiError> read_assignments(db::Connection& conn);

// The models assigned to the processing and the embeddings task; no row, a
// NULL model or any database error is none.
std::optional<std::string> assigned_processing_model(db::Connection& conn);
std::optional<std::string> assigned_embeddings_model(db::Connection& conn);

}  // namespace qm::models
