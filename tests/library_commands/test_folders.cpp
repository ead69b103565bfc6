/*
 * Drives the folder commands through the test library and checks the JSON replies together with
 * the rows left in the folders and documents tables. Each test opens its own library, so no state
 * passes between tests, but inside a test the order of calls matters: later moves, renames and
 * deletes rely on the tree that earlier calls built. Small helpers create folders and reduce a
 * listing to its names. The tests go from creation and naming rules through moves, damaged parent
 * links, deletion and listing to a library whose database is absent or poisoned.
 */
#include "support/library.h"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::test;

namespace {

// Returns the reply's value whether the call succeeded or not, so a test can compare it with an
// expected error. Without a parent it sends an explicit null, which creates the folder at the
// root.
json create(Library& lib, const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
  json req = {{"name", name}, {"parent_id", parent ? json(*parent) : json(nullptr)}};
  return lib.call("create_folder", {{"request", req}}).value;
}

// For folders that must be created. A refusal is recorded as a test failure with the reply's text,
// yet the test runs on with an empty id, so later failures in the same test may only follow from
// the first one.
std::string make(Library& lib, const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
  json f = create(lib, name, parent);
  EXPECT_TRUE(f.contains("id")) << f.dump();
  return f.value("id", "");
}

// Keeps the order of the list, so comparing the result checks sorting or path order as well as
// content.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f["name"]);
  return out;
}

}  // namespace

TEST(Folders, TwelveLevelsDeepAndThePathFromRootToLeaf) {
  Library lib;
  std::optional<std::string> parent;
  std::vector<std::string> ids;
  for (int level = 1; level <= 12; ++level) {
    ids.push_back(make(lib, "level " + std::to_string(level), parent));
    parent = ids.back();
  }
  // Asked for the deepest folder, the path still starts at the root: path[0] is level 1 with a
  // null parent, and path[11] is level 12 with ids[10] as its parent.
  json path = ok(lib.call("get_folder_path", {{"id", ids.back()}}));
  ASSERT_EQ(path.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(path[i]["id"], ids[i]);
    EXPECT_EQ(path[i]["parent_id"], i == 0 ? json(nullptr) : json(ids[i - 1]));
    // A path entry carries the count field but leaves it null, unlike the reply to a creation,
    // which gives 0.
    EXPECT_TRUE(path[i]["document_count"].is_null());
  }
  EXPECT_EQ(ok(lib.call("get_folder_path", {{"id", ids[0]}})).size(), 1u);
  EXPECT_EQ(lib.call("get_folder_path", {{"id", "nope"}}).value, err("DOC_NOT_FOUND", "Folder nope not found"));
}

TEST(Folders, CreateReplyAndStoredRow) {
  Library lib;
  // Trimming covers Unicode white space too: the ideographic space U+3000 at the end goes, as do
  // the blank and the tab in front.
  json f = create(lib, " \t Reports \u3000");
  std::vector<std::string> keys;
  for (const auto& [k, _] : f.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "parent_id", "document_count", "created_at"}));
  EXPECT_EQ(f["name"], "Reports");
  EXPECT_TRUE(f["parent_id"].is_null());
  EXPECT_EQ(f["document_count"], 0);
  std::string id = f["id"];
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character text form of a UUID, 8 digits, a dash, 4 digits and another dash fill
  // positions 0 to 13, so position 14 is the version digit.
  EXPECT_EQ(id[14], '4');
  // The reply must carry the very time that was stored, and a new folder's updated_at starts out
  // equal to its created_at.
  EXPECT_EQ(lib.text("SELECT created_at FROM folders WHERE id = ?", {id}), f["created_at"].get<std::string>());
  EXPECT_EQ(lib.text("SELECT updated_at FROM folders WHERE id = ?", {id}), f["created_at"].get<std::string>());
  EXPECT_EQ(lib.text("SELECT name FROM folders WHERE id = ?", {id}), "Reports");
}

// Two limits in different units meet here: the command rejects names over 255 bytes, and the
// table's CHECK rejects names over 100 characters. Which one is hit decides the error code.
TEST(Folders, NameRules) {
  const std::string two_byte = "\xc3\xa9";  // é
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> code;  // none: accepted
    std::string message;
  };
  // The two-byte rows tell characters from bytes: 100 of them make 200 bytes and are accepted,
  // while 101 make 202 bytes, pass the byte test and fail in the table. Plain "a" 256 times is
  // stopped earlier, with a validation error.
  std::vector<Case> cases = {
      {"empty", "", "VALIDATION_ERROR", "Folder name cannot be empty"},
      {"only white space", " \u00a0\u2003 ", "VALIDATION_ERROR", "Folder name cannot be empty"},
      {"255 bytes passes the byte test, fails the table", repeat("a", 255), "DATABASE_ERROR",
       "Database error: CHECK constraint failed: length(name) <= 100"},
      {"256 bytes", repeat("a", 256), "VALIDATION_ERROR", "Folder name is too long"},
      {"100 two-byte characters", repeat(two_byte, 100), std::nullopt, ""},
      {"101 characters", repeat("b", 101), "DATABASE_ERROR",
       "Database error: CHECK constraint failed: length(name) <= 100"},
      {"101 two-byte characters", repeat(two_byte, 101), "DATABASE_ERROR",
       "Database error: CHECK constraint failed: length(name) <= 100"},
  };
  Library lib;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted afresh in each round, because the accepted case adds a row and a count taken once
    // before the loop would be wrong from then on.
    int64_t before = lib.count("SELECT COUNT(*) FROM folders");
    // The request leaves parent_id out altogether, where the create helper sends null; both forms
    // are valid.
    Answer a = lib.call("create_folder", {{"request", {{"name", c.name}}}});
    if (!c.code) {
      EXPECT_TRUE(a.ok) << a.value.dump();
      continue;
    }
    EXPECT_EQ(a.value, err(*c.code, c.message));
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM folders"), before);
  }
}

TEST(Folders, SiblingNamesAreUniqueAndCaseSensitive) {
  Library lib;
  std::string reports = make(lib, "Reports");
  std::string other = make(lib, "Other");
  EXPECT_EQ(create(lib, "Reports"), err("VALIDATION_ERROR", "Folder 'Reports' already exists in this location"));
  // The name is trimmed before the search for duplicates, and the message quotes the trimmed form.
  EXPECT_EQ(create(lib, "  Reports "), err("VALIDATION_ERROR", "Folder 'Reports' already exists in this location"));
  // Differs from "Reports" only in case, so both may stand at the root. The next folder repeats
  // "Reports" exactly, which is allowed because it has another parent.
  std::string lower = make(lib, "reports");
  std::string nested = make(lib, "Reports", other);
  make(lib, "Inner", other);

  // Renaming: its own name, a sibling's name, a name used elsewhere.
  EXPECT_EQ(ok(lib.call("rename_folder", {{"id", reports}, {"name", " Reports "}}))["name"], "Reports");
  EXPECT_EQ(lib.call("rename_folder", {{"id", lower}, {"name", "Reports"}}).value,
            err("VALIDATION_ERROR", "Folder 'Reports' already exists in this location"));
  // "Other" is taken at the root, but this folder lies inside Other, where the name is free. A
  // folder may therefore bear its parent's name.
  json renamed = ok(lib.call("rename_folder", {{"id", nested}, {"name", "Other"}}));
  EXPECT_EQ(renamed["parent_id"], other);
  EXPECT_TRUE(renamed["document_count"].is_null());
  EXPECT_EQ(lib.call("rename_folder", {{"id", nested}, {"name", "Inner"}}).value,
            err("VALIDATION_ERROR", "Folder 'Inner' already exists in this location"));
}

TEST(Folders, ErrorTable) {
  Library lib;
  std::string a = make(lib, "A");
  std::string b = make(lib, "B", a);
  std::string c = make(lib, "C", b);
  // Gives C a child named "A", so moving the top A into C would also clash by name. The table
  // expects the descendant error there, which fixes the order of the two checks.
  make(lib, "A", c);
  struct Case {
    const char* cmd;
    json args;
    json reply;
  };
  // Several rows fix which check comes first: a blank name is reported even when the folder to
  // rename does not exist. The descendant rule is tried at one level (A into B, B into C) and at
  // two (A into C). An empty id is looked up like another, hence the two blanks in "Folder  not
  // found".
  std::vector<Case> cases = {
      {"create_folder", {{"request", {{"name", "X"}, {"parent_id", "ghost"}}}},
       err("DOC_NOT_FOUND", "Parent folder ghost not found")},
      {"rename_folder", {{"id", "ghost"}, {"name", "X"}}, err("DOC_NOT_FOUND", "Folder ghost not found")},
      {"rename_folder", {{"id", "ghost"}, {"name", "  "}}, err("VALIDATION_ERROR", "Folder name cannot be empty")},
      {"rename_folder", {{"id", a}, {"name", std::string(101, 'r')}}, err("DATABASE_ERROR",
       "Database error: CHECK constraint failed: length(name) <= 100")},
      {"delete_folder", {{"id", "ghost"}}, err("DOC_NOT_FOUND", "Folder ghost not found")},
      {"delete_folder", {{"id", ""}}, err("DOC_NOT_FOUND", "Folder  not found")},
      {"move_folder", {{"id", "ghost"}, {"parentId", a}}, err("DOC_NOT_FOUND", "Folder ghost not found")},
      {"move_folder", {{"id", a}, {"parentId", "ghost"}}, err("DOC_NOT_FOUND", "Target folder ghost not found")},
      {"move_folder", {{"id", a}, {"parentId", a}}, err("VALIDATION_ERROR", "Cannot move folder into itself")},
      {"move_folder", {{"id", a}, {"parentId", c}}, err("VALIDATION_ERROR", "Cannot move folder into its own descendant")},
      {"move_folder", {{"id", a}, {"parentId", b}}, err("VALIDATION_ERROR", "Cannot move folder into its own descendant")},
      {"move_folder", {{"id", b}, {"parentId", c}}, err("VALIDATION_ERROR", "Cannot move folder into its own descendant")},
      {"get_folder_path", {{"id", "ghost"}}, err("DOC_NOT_FOUND", "Folder ghost not found")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.cmd) + " " + k.args.dump());
    Answer r = lib.call(k.cmd, k.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, k.reply);
  }
  // Nothing of the tree changed.
  EXPECT_EQ(lib.text("SELECT parent_id FROM folders WHERE id = ?", {a}), std::nullopt);
  EXPECT_EQ(lib.text("SELECT parent_id FROM folders WHERE id = ?", {b}), a);
  EXPECT_EQ(lib.text("SELECT name FROM folders WHERE id = ?", {a}), "A");
}

TEST(Folders, Moves) {
  Library lib;
  std::string a = make(lib, "A");
  std::string b = make(lib, "B", a);
  std::string c = make(lib, "C", b);
  std::string d = make(lib, "D");
  make(lib, "C", d);

  // Leaving parentId out moves the folder to the root; an explicit null, used further down, means
  // the same.
  json root = ok(lib.call("move_folder", {{"id", c}}));
  EXPECT_TRUE(root["parent_id"].is_null());
  EXPECT_TRUE(root["document_count"].is_null());
  EXPECT_EQ(lib.text("SELECT parent_id FROM folders WHERE id = ?", {c}), std::nullopt);

  // D already holds a "C", so the move is refused and c stays at the root until the next call puts
  // it back under B.
  EXPECT_EQ(lib.call("move_folder", {{"id", c}, {"parentId", d}}).value,
            err("VALIDATION_ERROR", "Folder 'C' already exists in the target location"));
  EXPECT_EQ(ok(lib.call("move_folder", {{"id", c}, {"parentId", b}}))["parent_id"], b);
  // To the parent it already has: succeeds, changes nothing.
  EXPECT_EQ(ok(lib.call("move_folder", {{"id", c}, {"parentId", b}}))["parent_id"], b);
  // A root folder beside a root of the same name.
  std::string a2 = make(lib, "A", d);
  // The root still holds the first "A" at this point, so names are checked among root folders as
  // well, where the parent is null.
  EXPECT_EQ(lib.call("move_folder", {{"id", a2}, {"parentId", nullptr}}).value,
            err("VALIDATION_ERROR", "Folder 'A' already exists in the target location"));
  EXPECT_EQ(lib.text("SELECT parent_id FROM folders WHERE id = ?", {a2}), d);
  // Has to go before the next move, since its name would block the first A from entering D.
  ok(lib.call("delete_folder", {{"id", a2}}));
  // Only A's own parent changes; B and C come along because their links still lead up to A, which
  // gives the path D, A, B, C.
  EXPECT_EQ(ok(lib.call("move_folder", {{"id", a}, {"parentId", d}}))["parent_id"], d);
  json path = ok(lib.call("get_folder_path", {{"id", c}}));
  EXPECT_EQ(names(path), (std::vector<std::string>{"D", "A", "B", "C"}));
}

// Rows changed behind the program's back (foreign keys off): the parent walks
// must neither loop forever nor let a folder hang below itself.
TEST(Folders, BrokenParentChains) {
  Library lib;
  std::string a = make(lib, "A");
  std::string b = make(lib, "B", a);
  std::string c = make(lib, "C", b);
  std::string x = make(lib, "X");
  lib.exec("PRAGMA foreign_keys = OFF");

  // An ancestor whose parent cannot be read: the move is refused, not let through.
  lib.exec("UPDATE folders SET parent_id = X'00ff' WHERE id = ?", {b});
  // The walk up from C reaches B and stops at a parent that is not readable text, so it cannot
  // tell whether A lies above. Only the code is compared, not the wording.
  Answer refused = lib.call("move_folder", {{"id", a}, {"parentId", c}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "DATABASE_ERROR");
  EXPECT_EQ(lib.text("SELECT parent_id FROM folders WHERE id = ?", {a}), std::nullopt);

  // A cycle A -> B -> A.
  lib.exec("UPDATE folders SET parent_id = ? WHERE id = ?", {a, b});
  lib.exec("UPDATE folders SET parent_id = ? WHERE id = ?", {b, a});
  // From C the walk meets B, then A, then B again, where it must end. Turned round, the folders
  // met give A, B, C, each listed once.
  json path = ok(lib.call("get_folder_path", {{"id", c}}));
  EXPECT_EQ(names(path), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(lib.call("move_folder", {{"id", a}, {"parentId", c}}).value,
            err("VALIDATION_ERROR", "Cannot move folder into its own descendant"));
  // X is not in the chain above C, so the search for it runs into the cycle without a match. It
  // has to end there and allow the move.
  EXPECT_EQ(ok(lib.call("move_folder", {{"id", x}, {"parentId", c}}))["parent_id"], c);
}

// Only the first level is lifted: Child goes to the root and keeps Grandchild below it. The
// documents d3 and d4 stay in their folders, so documents_moved is 2, not 4.
TEST(Folders, DeleteMovesOwnDocumentsAndDirectChildrenToRoot) {
  Library lib;
  std::string f = make(lib, "F");
  std::string child = make(lib, "Child", f);
  std::string grandchild = make(lib, "Grandchild", child);
  std::string empty = make(lib, "Empty");
  lib.add_document("d1", "2024-01-01T00:00:01+00:00", f);
  lib.add_document("d2", "2024-01-01T00:00:02+00:00", f);
  lib.add_document("d3", "2024-01-01T00:00:03+00:00", child);
  lib.add_document("d4", "2024-01-01T00:00:04+00:00", grandchild);

  json r = ok(lib.call("delete_folder", {{"id", f}}));
  EXPECT_EQ(r, json({{"deleted", true}, {"documents_moved", 2}}));
  EXPECT_EQ(r.begin().key(), "deleted");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM folders WHERE id = ?", {f}), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM documents WHERE folder_id IS NULL"), 2);
  EXPECT_EQ(lib.text("SELECT folder_id FROM documents WHERE id = 'd3'"), child);
  EXPECT_EQ(lib.text("SELECT folder_id FROM documents WHERE id = 'd4'"), grandchild);

  // Sorted by name, so index 0 is Child, now without a parent, and index 2 is Grandchild, still
  // under Child.
  json all = ok(lib.call("get_folders"));
  EXPECT_EQ(names(all), (std::vector<std::string>{"Child", "Empty", "Grandchild"}));
  EXPECT_TRUE(all[0]["parent_id"].is_null());
  EXPECT_EQ(all[2]["parent_id"], child);

  EXPECT_EQ(ok(lib.call("delete_folder", {{"id", empty}}))["documents_moved"], 0);
  // Deleting the same folder twice is an error the second time, not a silent success.
  EXPECT_EQ(lib.call("delete_folder", {{"id", empty}}).value, err("DOC_NOT_FOUND", "Folder " + empty + " not found"));
}

TEST(Folders, Listing) {
  Library lib;
  std::string b = make(lib, "beta");
  std::string a = make(lib, "Alpha");
  std::string z = make(lib, "zeta", b);
  make(lib, "Beta", z);
  lib.add_document("d1", "2024-01-01T00:00:01+00:00", b);
  lib.add_document("d2", "2024-01-01T00:00:02+00:00", b);
  lib.add_document("d3", "2024-01-01T00:00:03+00:00", z);

  // No parent: every folder, nested ones too, as one list in byte order.
  json all = ok(lib.call("get_folders"));
  // Capitals sort before small letters in byte order, so "Beta" precedes "beta" although it lies
  // two levels below it.
  EXPECT_EQ(names(all), (std::vector<std::string>{"Alpha", "Beta", "beta", "zeta"}));
  EXPECT_EQ(all[0]["document_count"], 0);
  EXPECT_EQ(all[2]["document_count"], 2);  // documents of sub-folders not counted
  EXPECT_EQ(all[3]["document_count"], 1);

  for (const auto& f : ok(lib.call("get_folders", {{"includeCounts", false}})))
    EXPECT_TRUE(f["document_count"].is_null());
  // A null includeCounts acts as if it were left out: the counts are filled in.
  EXPECT_EQ(ok(lib.call("get_folders", {{"includeCounts", nullptr}}))[2]["document_count"], 2);

  // With a parent given, only direct children are listed: "Beta", inside zeta, is missing.
  json children = ok(lib.call("get_folders", {{"parentId", b}}));
  EXPECT_EQ(names(children), (std::vector<std::string>{"zeta"}));
  // An unknown parent yields an empty list here, while creating a folder under one is an error.
  EXPECT_EQ(ok(lib.call("get_folders", {{"parentId", "ghost"}})), json::array());
  (void)a;
}

TEST(Folders, WithoutDatabase) {
  Library lib(false);
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"get_folders", json::object()},
           {"create_folder", {{"request", {{"name", "X"}}}}},
           {"rename_folder", {{"id", "x"}, {"name", "X"}}},
           {"delete_folder", {{"id", "x"}}},
           {"move_folder", {{"id", "x"}}},
           {"get_folder_path", {{"id", "x"}}},
       }) {
    SCOPED_TRACE(cmd);
    // The folder commands report a missing database as INTERNAL_ERROR, whereas the entity commands
    // use DATABASE_ERROR with the same message.
    EXPECT_EQ(lib.call(cmd, args).value, err("INTERNAL_ERROR", "Database not initialized"));
  }
}

TEST(Folders, PoisonedConnection) {
  Library lib;
  lib.poison();
  // The library holds no folder or document x, so this error, rather than one about a missing id,
  // shows that the connection fails before the lookup has a result.
  const json poisoned = err("DATABASE_ERROR", "Database error: Execute returned results - did you mean to call query?");
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"get_folders", json::object()},
           {"create_folder", {{"request", {{"name", "X"}}}}},
           {"get_folder_path", {{"id", "x"}}},
           {"get_documents", json::object()},
           {"delete_document", {{"id", "x"}}},
       }) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(lib.call(cmd, args).value, poisoned);
  }
  // The detail read fails at its first hold of the connection, before any read.
  EXPECT_EQ(lib.call("get_document", {{"id", "x"}}).value, poisoned);
}
