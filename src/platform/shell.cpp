/*
 * Words shell refusals and answers a command call through a stored callback that is cleared before
 * it runs, so only the first answer is sent.
 */
#include "platform/shell.h"

#include <fmt/format.h>

namespace qm {

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_call_text(std::string_view reason) { return fmt::format("Invalid command call: {}", reason); }

Responder::~Responder() {
  if (send_) {
    auto send = std::move(send_);
    // A moved-from std::function may still test as set.
    send_ = nullptr;
    send(false, json("Command ended without a reply"));
  }
}

void Responder::resolve(json value) {
  if (!send_) return;
  auto send = std::move(send_);
  send_ = nullptr;
  send(true, std::move(value));
}

void Responder::reject(json value) {
  if (!send_) return;
  auto send = std::move(send_);
  send_ = nullptr;
  send(false, std::move(value));
}

}  // namespace qm
