/*
 * Answers the page's questions about entities: those of one document, the documents related to it,
 * its entity network and overall statistics. The handlers run one query under the connection and
 * hand its result to a shared template that converts it to JSON and wraps it in an ApiResponse.
 * The document and chat commands return their data bare, so the page has to unwrap these replies
 * differently.
 */
#include "commands/entities.h"

#include "dispatch/wrapper.h"
#include "services/entity_queries.h"

namespace qm::commands {
namespace {

// For a query with a single result. Only success is wrapped; an error leaves through
// command_failure without the envelope.
template <class T>
CommandResult envelope(const Result<T>& r) {
  if (!r) return command_failure(r.error());
  return ApiResponse::ok(to_json(*r)).to_json();
}

// The same for a vector, converted item by item. No rows give an ok envelope around an empty
// array, not an error.
template <class T>
CommandResult list_envelope(const Result<std::vector<T>>& r) {
  if (!r) return command_failure(r.error());
  json items = json::array();
  for (const auto& item : *r) items.push_back(to_json(item));
  return ApiResponse::ok(std::move(items)).to_json();
}

}  // namespace

CommandResult get_document_entities(std::string document_id, const AppState& state) {
  return with_connection(state, ErrorCode::DatabaseError, [&](db::Connection& conn) -> CommandResult {
    return list_envelope(query_document_entities(conn, document_id));
  });
}

// A missing limit takes the shared default. A given one is passed to the query unchanged, 0
// included, with no upper cap applied here.
CommandResult get_related_documents(std::string document_id, std::optional<uint64_t> limit, const AppState& state) {
  return with_connection(state, ErrorCode::DatabaseError, [&](db::Connection& conn) -> CommandResult {
    return list_envelope(query_related_documents(conn, document_id, limit.value_or(DEFAULT_RELATED_LIMIT)));
  });
}

// Uses the same default as get_related_documents, so both cover the same number of documents when
// the page gives no limit.
CommandResult get_entity_network(std::string document_id, std::optional<uint64_t> limit, const AppState& state) {
  return with_connection(state, ErrorCode::DatabaseError, [&](db::Connection& conn) -> CommandResult {
    return envelope(build_entity_network(conn, document_id, limit.value_or(DEFAULT_RELATED_LIMIT)));
  });
}

CommandResult get_entity_stats(const AppState& state) {
  return with_connection(state, ErrorCode::DatabaseError,
                         [&](db::Connection& conn) -> CommandResult { return envelope(query_entity_stats(conn)); });
}

void register_entities(CommandTable& t) {
  add_command(t, "get_document_entities", keys(arg::Text{"documentId"}),
              [](std::string document_id, const App& app) {
                return get_document_entities(std::move(document_id), *app.state);
              });
  add_command(t, "get_related_documents", keys(arg::Text{"documentId"}, arg::OptU64{"limit"}),
              [](std::string document_id, std::optional<uint64_t> limit, const App& app) {
                return get_related_documents(std::move(document_id), limit, *app.state);
              });
  add_command(t, "get_entity_network", keys(arg::Text{"documentId"}, arg::OptU64{"limit"}),
              [](std::string document_id, std::optional<uint64_t> limit, const App& app) {
                return get_entity_network(std::move(document_id), limit, *app.state);
              });
  // Takes no arguments, so the key list is empty and the handler receives app alone.
  add_command(t, "get_entity_stats", keys(), [](const App& app) { return get_entity_stats(*app.state); });
}

}  // namespace qm::commands
