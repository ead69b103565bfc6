#pragma once
// The import progress protocol and the background task that analyses each
// imported document after the import command has replied.

#include "app/app.h"
#include "services/insights_pipeline.h"
#include "support/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One document handed over by the import command.
struct QueuedDocument {
  std::string document_id;
  std::string filename;
};

// The payload of "document:processing-started" and "document:processing-progress".
json processing_progress_payload(const std::string& document_id, float progress, std::string_view stage,
                                 const std::optional<std::string>& filename);
// The payload of the three insights events.
json insights_event_payload(const std::string& document_id, std::string_view status,
                            const std::optional<std::string>& error);

// Overall progress, in percent, of a pipeline report: the step's slice of the
// 50..90 range, computed in single precision in this order.
float overall_progress(InsightsStep step, float fraction);

// Analyses the documents one after another on a task of its own; nobody waits for it.
void start_background_processing(const App& app, std::vector<QueuedDocument> documents, const AppState& state);
// The task's body, run on the calling thread (the task and tests use it).
void background_processing_task(const App& app, const std::vector<QueuedDocument>& documents,
                                const AppState& state);

}  // namespace qm
