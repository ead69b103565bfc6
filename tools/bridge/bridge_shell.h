#pragma once
// The headless shell of the quillmere-bridge test tool: the same core and
// command bridge as the window, served over loopback HTTP.
//
//   POST /invoke  {"cmd": NAME, "args": {...}} -> {"ok":true,"value":V} | {"ok":false,"error":E}
//   GET  /events  server-sent events, one `data: {"event":NAME,"payload":P}` each
//   POST /close   the window-close path, then exit 0 (SIGTERM does the same)
// Every request needs `Authorization: Bearer TOKEN`; the token is random per run.

#include "platform/shell.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::bridge {

struct Options {
  int port = 0;  // 0: a free port
  std::filesystem::path ready_file;
  // Adds the test commands that hold and release the database connection.
  bool test_commands = false;
};

class BridgeShellBuilder : public ShellBuilder {
 public:
  explicit BridgeShellBuilder(Options o) : options_(std::move(o)) {}
  void add_component(const std::string&) override {}
  void manage(AppState* state) override;
  // A test tool: it reads the test settings of the configuration file as an automated run does.
  bool automation() const override { return true; }
  std::expected<std::unique_ptr<Shell>, std::string> build(const AppContext& context, ShellHooks hooks) override;

 private:
  Options options_;
  AppState* state_ = nullptr;
};

}  // namespace qm::bridge
