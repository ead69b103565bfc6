/*
 * Joins the command groups into one table and hands each call to the wrapper registered under its
 * name. The first lookup builds the table through register_all, and later lookups reuse it as a
 * constant.
 */
#include "commands/registry.h"

#include "commands/chat.h"
#include "commands/documents.h"
#include "commands/entities.h"
#include "commands/folders.h"
#include "commands/insights.h"
#include "commands/models.h"
#include "commands/privacy.h"
#include "commands/search.h"
#include "commands/settings.h"
#include "commands/tos.h"
#include "dispatch/dispatcher.h"
#include "platform/context.h"

namespace qm {

const CommandTable& command_table() {
  // A function-local static is initialised once, even when several threads make the first call
  // together; the others wait until the table is complete.
  static const CommandTable table = [] {
    CommandTable t;
    commands::register_all(t);
    return t;
  }();
  return table;
}

bool invoke_handler(const App& app, Invocation& inv) {
  const CommandWrapper* w = command_table().find(inv.cmd);
  // An unknown name returns before the responder is touched, so answering that call is left to the
  // caller.
  if (!w) return false;
  (*w)(app, inv);
  return true;
}

}  // namespace qm

namespace qm::commands {

json app_info_json() {
  // Members in key order.
  PackageInfo p;
  json j = json::object();
  j["description"] = p.description;
  j["name"] = p.name;
  j["version"] = p.version;
  return j;
}

void register_all(CommandTable& t) {
  register_documents(t);
  register_folders(t);
  register_search(t);
  register_chat(t);
  register_privacy(t);
  register_settings(t);
  // Answered at once, without a task and without the state.
  t.add("get_app_info", [](const App&, Invocation& inv) { inv.responder->resolve(app_info_json()); });
  register_models(t);
  register_insights(t);
  register_entities(t);
  register_tos(t);
}

}  // namespace qm::commands
