#pragma once
// What every command wrapper shares: the body's result type and the
// run-as-a-task step. A body holds the database and its connection through
// with_database and with_connection (app/database_access.h).

#include "app/app.h"
#include "app/database_access.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "support/error.h"
#include "support/log.h"

#include <exception>
#include <expected>
#include <string>

namespace qm::commands {

// A command body answers with a JSON value or an ApiError.
using CommandResult = std::expected<json, ApiError>;

// A body's failure as its answer: the ApiError that the error's kind maps to.
inline std::unexpected<ApiError> command_failure(AppError e) {
  return std::unexpected(ApiError::from_app_error(std::move(e)));
}

// Runs `body` as a task and answers the call with its result: the value, or the
// ApiError's JSON object as the rejection. A body that throws is logged and its
// call answered with an INTERNAL_ERROR (a connection guard it held marks the
// database mutex poisoned on the way out); a task no worker can be had for is
// answered so at once.
template <class Body>
void spawn_command(Invocation& inv, Body body) {
  std::shared_ptr<Responder> responder = std::move(inv.responder);
  std::string name = inv.cmd;
  auto task = [responder, name, body = std::move(body)]() mutable {
    auto failed = [&](const std::string& message) {
      QM_ERROR("quillmere_desktop_lib", "{}", message);
      if (responder) responder->reject(ApiError(ErrorCode::InternalError, message).to_json());
    };
    try {
      CommandResult r = body();
      if (r) responder->resolve(std::move(*r));
      else responder->reject(r.error().to_json());
    } catch (const std::exception& e) {
      failed("Command " + name + " failed: " + e.what());
    } catch (...) {
      failed("Command " + name + " failed");
    }
    // Dropped here, on the task's thread: one left unanswered rejects the call now.
    responder.reset();
  };
  if (inv.caller_runs_body) {
    responder.reset();
    runtime::run_here(name, std::move(task));
    return;
  }
  auto spawned = runtime::spawn(name, std::move(task));
  if (!spawned) {
    std::string message = "Command " + name + " could not be started: " + spawned.error();
    QM_ERROR("quillmere_desktop_lib", "{}", message);
    if (responder) responder->reject(ApiError(ErrorCode::InternalError, std::move(message)).to_json());
  }
}

// What a command answers whose body does not exist yet (and the placeholders
// that never do anything else).
inline CommandResult not_implemented() {
  return std::unexpected(ApiError(ErrorCode::InternalError, "Not implemented yet"));
}

// Rejects a call whose arguments did not read, with the shell's plain text.
inline void reject_args(Invocation& inv, const std::string& text) {
  if (inv.responder) inv.responder->reject(json(text));
}

}  // namespace qm::commands
