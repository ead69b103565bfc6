#pragma once
// Calls a library command by name with JSON arguments, as the page does, and
// waits for its answer.

#include "commands/documents.h"
#include "commands/folders.h"
#include "support/headless_shell.h"
#include "support/library.h"

#include <gtest/gtest.h>

namespace qm::test {

inline std::optional<std::string> opt_str(const json& a, const char* k) {
  if (!a.contains(k) || a[k].is_null()) return std::nullopt;
  return a[k].get<std::string>();
}

inline Answer call(Library& lib, const std::string& cmd, const json& a = json::object()) {
  const AppState& s = lib.state();
  commands::CommandResult r = [&]() -> commands::CommandResult {
    if (cmd == "get_folders") {
      std::optional<bool> counts;
      if (a.contains("includeCounts") && !a["includeCounts"].is_null()) counts = a["includeCounts"].get<bool>();
      return commands::get_folders(s, opt_str(a, "parentId"), counts);
    }
    if (cmd == "create_folder") {
      const json& req = a["request"];
      return commands::create_folder(s, {req["name"].get<std::string>(), opt_str(req, "parent_id")});
    }
    if (cmd == "rename_folder") return commands::rename_folder(s, a["id"], a["name"]);
    if (cmd == "delete_folder") return commands::delete_folder(s, a["id"]);
    if (cmd == "move_folder") return commands::move_folder(s, a["id"], opt_str(a, "parentId"));
    if (cmd == "get_folder_path") return commands::get_folder_path(s, a["id"]);
    if (cmd == "get_documents") {
      commands::GetDocumentsArgs g;
      g.folder_id = opt_str(a, "folderId");
      g.status = opt_str(a, "status");
      if (a.contains("offset")) g.offset = a["offset"].get<uint32_t>();
      if (a.contains("limit")) g.limit = a["limit"].get<uint32_t>();
      return commands::get_documents(s, g);
    }
    if (cmd == "get_document") return commands::get_document(s, a["id"]);
    if (cmd == "move_document") return commands::move_document(s, a["id"], a["folderId"]);
    if (cmd == "delete_document") return commands::delete_document(s, a["id"]);
    ADD_FAILURE() << "unknown command " << cmd;
    return json(nullptr);
  }();
  if (r) return {true, *r};
  return {false, r.error().to_json()};
}

// The value of a successful answer; a failed one fails the test.
inline json ok(const Answer& a) {
  EXPECT_TRUE(a.ok) << a.value.dump();
  return a.value;
}

inline json err(const std::string& code, const std::string& message) {
  return json{{"code", code}, {"message", message}};
}

}  // namespace qm::test
