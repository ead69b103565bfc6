#pragma once
// The application handle: what a command or a background task needs to reach
// the state and to talk to the page.

#include "app/state.h"
#include "platform/shell.h"

namespace qm {

struct App {
  Shell* shell = nullptr;  // owns the event loop; lives until the process ends
  AppState* state = nullptr;

  void emit(const std::string& event, const json& payload) const {
    if (shell) shell->emit(event, payload);
  }
};

}  // namespace qm
