#pragma once
// The capability of the window "main": which of the shell's own operations
// ("plugin:" calls) the page may reach, and those operations themselves. The
// program's commands are not subject to it. Both shells consult it before the
// dispatcher.
//
// Decision order: a name without "plugin:" is a program command; a denied
// grant that matches the caller refuses; otherwise a grant whose origin and
// window pattern match the caller must exist ("Command {} not allowed by
// ACL"); the operation then runs within its scopes.

#include "platform/shell.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct CallSource {
  std::string_view window = "main";  // the calling window's label
  bool local_origin = true;          // the call comes from our own origin
};

// None when the capability lets the caller run `cmd` (a "plugin:" name), else
// the refusal text.
std::optional<std::string> acl_refusal(std::string_view cmd, const CallSource& source);

// Answers a "plugin:" call (a refusal, an argument error or the operation's
// result) and returns true; returns false for a program command. Main thread.
bool handle_plugin_call(Shell& shell, Invocation& inv, const CallSource& source = {});

// The shell component's address check: "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+".
bool shell_open_allowed(std::string_view address);
// The opener's scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

}  // namespace qm
