/*
 * Turns a command name into a direct call of the matching function on the library's state, and
 * folds its result into an Answer: true with the value, or false with the error as JSON. Tests
 * pass that Answer to ok for the value, or compare its value with what err builds.
 */
#pragma once
// Calls a library command by name with JSON arguments, as the page does, and
// waits for its answer.

#include "commands/documents.h"
#include "commands/folders.h"
#include "support/headless_shell.h"
#include "support/library.h"

#include <gtest/gtest.h>

namespace qm::test {

// A missing key and a null both mean no value; a value that is not a string throws. The key is
// checked first because reading a missing key of a const json is not allowed.
inline std::optional<std::string> opt_str(const json& a, const char* k) {
  if (!a.contains(k) || a[k].is_null()) return std::nullopt;
  return a[k].get<std::string>();
}

inline Answer call(Library& lib, const std::string& cmd, const json& a = json::object()) {
  const AppState& s = lib.state();
  // Called on the spot, so that each branch can return its own result type, converted to
  // CommandResult.
  commands::CommandResult r = [&]() -> commands::CommandResult {
    if (cmd == "get_folders") {
      std::optional<bool> counts;
      if (a.contains("includeCounts") && !a["includeCounts"].is_null()) counts = a["includeCounts"].get<bool>();
      return commands::get_folders(opt_str(a, "parentId"), counts, s);
    }
    if (cmd == "create_folder") {
      // This command alone nests its arguments under "request" and spells the key parent_id.
      const json& req = a["request"];
      return commands::create_folder({req["name"].get<std::string>(), opt_str(req, "parent_id")}, s);
    }
    if (cmd == "rename_folder") return commands::rename_folder(a["id"], a["name"], s);
    if (cmd == "delete_folder") return commands::delete_folder(a["id"], s);
    if (cmd == "move_folder") return commands::move_folder(a["id"], opt_str(a, "parentId"), s);
    if (cmd == "get_folder_path") return commands::get_folder_path(a["id"], s);
    if (cmd == "get_documents") {
      std::optional<uint32_t> offset, limit;
      // Unlike the optional strings, a null here throws: leave the key out for no value.
      if (a.contains("offset")) offset = a["offset"].get<uint32_t>();
      if (a.contains("limit")) limit = a["limit"].get<uint32_t>();
      return commands::get_documents(opt_str(a, "folderId"), opt_str(a, "status"), opt_str(a, "sortBy"),
                                     opt_str(a, "sortOrder"), offset, limit, s);
    }
    if (cmd == "get_document") return commands::get_document(a["id"], s);
    if (cmd == "move_document") return commands::move_document(a["id"], a["folderId"], s);
    if (cmd == "delete_document") return commands::delete_document(a["id"], s);
    // Marks the test failed but does not stop it; the caller gets a successful null answer.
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
