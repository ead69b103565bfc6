#pragma once
// The desktop shell: one GTK window "main" with a WebKitGTK view that serves
// the embedded interface from our own scheme and carries the command bridge.

#include "platform/shell.h"

#include <string>
#include <vector>

namespace qm {

class GtkShellBuilder : public ShellBuilder {
 public:
  void add_component(const std::string& name) override { components_.push_back(name); }
  std::expected<std::unique_ptr<Shell>, std::string> build(const AppContext& context, ShellHooks hooks) override;
  // Lets WebKitWebDriver drive the window. Honoured only in test builds.
  void allow_automation() { automation_ = true; }
  bool automation() const override { return automation_; }
  // A modal error dialog; nothing when no display can be opened.
  void show_start_refusal(const std::string& title, const std::string& message) override;

 private:
  std::vector<std::string> components_;
  bool automation_ = false;
};

}  // namespace qm
