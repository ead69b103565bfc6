#include "platform/shell.h"

namespace qm {

Responder::~Responder() {
  if (send_) {
    auto send = std::move(send_);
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
