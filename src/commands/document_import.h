#pragma once
// The single-file import command and reprocessing.

#include "commands/command.h"
#include "state.h"

#include <optional>
#include <string>

namespace qm::commands {

struct ImportDocumentRequest {
  std::string source_path;
  std::optional<std::string> folder_id;
};

// Imports and processes one file; answers the processed Document.
CommandResult import_document(const AppState& state, const ImportDocumentRequest& request);

// Extracts the text of a document again; answers the processed Document.
CommandResult reprocess_document(const AppState& state, const std::string& id);

}  // namespace qm::commands
