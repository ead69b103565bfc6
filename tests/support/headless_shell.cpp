/*
 * Stores what the program asks of its shell under one mutex, so that a test can read copies from
 * another thread. PendingAnswer::make() ties an invocation to a shared slot, which the responder
 * fills and wait() blocks on.
 */
#include "support/headless_shell.h"

#include <chrono>

namespace qm::test {

void RecordingShell::emit(const std::string& event, const json& payload) {
  std::lock_guard l(mutex_);
  events_.push_back({event, payload});
}

bool RecordingShell::show_main_window() {
  std::lock_guard l(mutex_);
  shown_ = true;
  return true;
}

void RecordingShell::exit(int code) {
  std::lock_guard l(mutex_);
  exit_code_ = code;
}

std::vector<RecordedEvent> RecordingShell::events() const {
  std::lock_guard l(mutex_);
  return events_;
}

bool RecordingShell::window_shown() const {
  std::lock_guard l(mutex_);
  return shown_;
}

std::optional<int> RecordingShell::exit_code() const {
  std::lock_guard l(mutex_);
  return exit_code_;
}

Invocation PendingAnswer::make(std::string cmd, std::optional<json> args) {
  Invocation inv;
  inv.cmd = std::move(cmd);
  inv.args = std::move(args);
  // The responder shares ownership of the slot, so an answer arriving after the PendingAnswer is
  // gone still has somewhere to land.
  auto slot = slot_;
  inv.responder = std::make_unique<Responder>([slot](bool ok, json v) {
    std::lock_guard l(slot->mutex);
    slot->answer = Answer{ok, std::move(v)};
    slot->cv.notify_all();
  });
  return inv;
}

std::optional<Answer> PendingAnswer::wait(double seconds) {
  std::unique_lock l(slot_->mutex);
  // An answer given before the wait returns at once; a time-out gives nullopt.
  slot_->cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return slot_->answer.has_value(); });
  return slot_->answer;
}

}  // namespace qm::test
