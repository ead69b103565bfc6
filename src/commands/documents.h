/*
 * Declares the document commands and the two request records that the import commands receive. A
 * record describes itself to the argument reader: kFields names the expected JSON fields with
 * their types, and from builds the struct out of the values read. The handlers are then called
 * with a finished struct and the application state.
 */
#pragma once
// Import and document commands.

#include "dispatch/args.h"
#include "dispatch/command.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {
class CommandTable;
}

namespace qm::commands {

struct ImportDocumentRequest {
  std::string source_path;
  std::optional<std::string> folder_id;

  static constexpr std::string_view kName = "ImportDocumentRequest";
  // from addresses values by their position in this array: source_path is 0 and folder_id is 1.
  // Adding or reordering a field means changing both, and the accessor used there must suit the
  // FieldType given here.
  static constexpr FieldSpec kFields[] = {{"source_path", FieldType::Text}, {"folder_id", FieldType::OptText}};
  static ImportDocumentRequest from(const RecordValues& v) { return {v.text(0), v.opt_text(1)}; }
};

struct ImportDocumentsBatchRequest {
  std::vector<std::string> source_paths;
  std::optional<std::string> folder_id;

  // Same pairing by position as above, with a list of texts at 0.
  static constexpr std::string_view kName = "ImportDocumentsBatchRequest";
  static constexpr FieldSpec kFields[] = {{"source_paths", FieldType::TextList}, {"folder_id", FieldType::OptText}};
  static ImportDocumentsBatchRequest from(const RecordValues& v) { return {v.text_list(0), v.opt_text(1)}; }
};

CommandResult import_document(ImportDocumentRequest request, const AppState& state);
CommandResult import_documents_batch(ImportDocumentsBatchRequest request, const App& app, const AppState& state);
// sort_by and sort_order are accepted but have no effect on the order.
CommandResult get_documents(std::optional<std::string> folder_id, std::optional<std::string> status,
                            std::optional<std::string> sort_by, std::optional<std::string> sort_order,
                            std::optional<uint32_t> offset, std::optional<uint32_t> limit,
                            std::optional<std::string> filename_contains, const AppState& state);
CommandResult get_document(std::string id, const AppState& state);
CommandResult delete_document(std::string id, const AppState& state);
// An empty folder_id moves the document out of its folder.
CommandResult move_document(std::string id, std::string folder_id, const AppState& state);
CommandResult reprocess_document(std::string id, const AppState& state);

void register_documents(CommandTable& t);

}  // namespace qm::commands
