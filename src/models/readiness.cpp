/*
 * Works out which tasks can run from the model assigned to each task and the models already
 * downloaded. compute_model_readiness() reads the assignments from the database and passes them to
 * readiness_for(), which uses nothing but its arguments. The to_json() overloads turn the result
 * into JSON.
 */
#include "models/readiness.h"

namespace qm::models {

namespace {

// The pointer refers into models, so it holds only while that list is unchanged. No assignment, an
// unknown id and a model not downloaded all give null.
const Model* downloaded_model(const std::vector<Model>& models, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& m : models)
    if (m.id == *id) return m.is_downloaded ? &m : nullptr;
  return nullptr;
}

// The first downloaded model with the capability; with `any_fallback`, else the
// first model with it whether downloaded or not.
std::optional<std::string> suggestion(const std::vector<Model>& models, ModelCapability c, bool any_fallback) {
  for (const auto& m : models)
    if (m.is_downloaded && m.has_capability(c)) return m.id;
  if (any_fallback) {
    for (const auto& m : models)
      if (m.has_capability(c)) return m.id;
  }
  return std::nullopt;
}

}  // namespace

std::string_view priority_name(RecommendationPriority p) {
  switch (p) {
    case RecommendationPriority::Required: return "required";
    case RecommendationPriority::Recommended: return "recommended";
    case RecommendationPriority::Optional: return "optional";
  }
  // Reached only by a value outside the enumeration.
  return "required";
}

json to_json(const ModelRecommendation& r) {
  json j = json::object();
  j["task"] = r.task;
  j["message"] = r.message;
  j["suggested_model_id"] = nullable(r.suggested_model_id);
  j["priority"] = std::string(priority_name(r.priority));
  return j;
}

json to_json(const ModelReadiness& r) {
  json j = json::object();
  j["can_import"] = r.can_import;
  j["processing_ready"] = r.processing_ready;
  j["chat_ready"] = r.chat_ready;
  j["embeddings_ready"] = r.embeddings_ready;
  j["missing_assignments"] = r.missing_assignments;
  // Made an array at once, so that no recommendations gives an empty array.
  json recs = json::array();
  for (const auto& x : r.recommendations) recs.push_back(to_json(x));
  j["recommendations"] = std::move(recs);
  return j;
}

Result<TaskAssignments> read_task_assignments(db::Connection& conn) {
  QM_TRY_ASSIGN(auto st, conn.prepare("SELECT task, model_id FROM model_assignments"));
  TaskAssignments a;
  for (;;) {
    auto has = st.step();
    if (!has || !*has) break;
    auto task = st.text(0);
    auto model_id = st.opt_text(1);
    if (!task || !model_id) continue;
    auto t = parse_task(*task);
    // Rows with a task name that parse_task() does not know are skipped.
    if (!t) continue;
    switch (*t) {
      case ModelTask::Processing: a.processing = std::move(*model_id); break;
      case ModelTask::Chat: a.chat = std::move(*model_id); break;
      case ModelTask::Embeddings: a.embeddings = std::move(*model_id); break;
    }
  }
  return a;
}

// A downloaded processing model that can chat also serves for embeddings. With only such a model
// assigned, embeddings_ready and can_import are true, while chat_ready stays false because it
// looks at the chat assignment alone.
ModelReadiness readiness_for(const TaskAssignments& assigned, const std::vector<Model>& models) {
  ModelReadiness r;
  const Model* processing = downloaded_model(models, assigned.processing);
  const bool processing_chats = processing && processing->has_capability(ModelCapability::Chat);
  r.processing_ready = processing != nullptr;
  r.chat_ready = downloaded_model(models, assigned.chat) != nullptr;
  r.embeddings_ready = downloaded_model(models, assigned.embeddings) != nullptr || processing_chats;
  r.can_import = r.processing_ready && r.embeddings_ready;

  if (!r.processing_ready) {
    r.missing_assignments.push_back(assigned.processing ? "Processing model assigned but not downloaded"
                                                        : "Processing model not assigned");
    // The fallback is on because this asks for a download: with no vision model on disk, the first
    // one in the list is suggested.
    r.recommendations.push_back({"processing", "Download and assign a vision model for document processing",
                                 suggestion(models, ModelCapability::Vision, true),
                                 RecommendationPriority::Required});
  }
  if (!r.embeddings_ready) {
    // An assigned model that is not downloaded comes first; the two other messages differ in
    // whether a processing model is ready.
    if (assigned.embeddings) r.missing_assignments.push_back("Embeddings model assigned but not downloaded");
    else if (r.processing_ready) r.missing_assignments.push_back("Embeddings model not assigned");
    else r.missing_assignments.push_back("Embeddings model not assigned (and no processing model with chat capability)");
    r.recommendations.push_back(
        {"embeddings", "Download an embeddings model for better entity resolution (recommended: Nomic Embed, only 548 MB)",
         suggestion(models, ModelCapability::Embeddings, true), RecommendationPriority::Required});
  }
  // A processing model that chats makes this advice needless. The fallback is off because the
  // message asks to assign, not to download, so with no downloaded chat model the suggestion is
  // empty.
  if (!assigned.chat && !processing_chats) {
    r.recommendations.push_back({"chat", "Assign a chat model for document Q&A (vision models typically include chat)",
                                 suggestion(models, ModelCapability::Chat, false),
                                 RecommendationPriority::Recommended});
  }
  return r;
}

// If reading the assignments fails, that error is returned and no readiness is computed.
Result<ModelReadiness> compute_model_readiness(db::Connection& conn, const std::vector<Model>& models) {
  QM_TRY_ASSIGN(auto assigned, read_task_assignments(conn));
  return readiness_for(assigned, models);
}

}  // namespace qm::models
