// quillmere-bridge: runs the application core exactly as the desktop program
// does, with a headless shell that serves the command bridge on 127.0.0.1.
// A test tool: built with the project, never installed.

#include "bridge_shell.h"
#include "engine_options.h"
#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: quillmere-bridge --port N --ready-file PATH [--test-commands]\n%.*s",
               static_cast<int>(qm::kEngineOptionsUsage.size()), qm::kEngineOptionsUsage.data());
  std::exit(2);
}
}  // namespace

int main(int argc, char** argv) {
  if (!qm::prepare_runtime()) return EXIT_FAILURE;
  qm::bridge::Options o;
  bool have_port = false;
  qm::EngineOptions engine_options;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || p < 0 || p > 65535) usage();
      o.port = static_cast<int>(p);
      have_port = true;
    } else if (a == "--ready-file" && i + 1 < argc) {
      o.ready_file = argv[++i];
    } else if (a == "--test-commands") {
      o.test_commands = true;
    } else if (auto r = engine_options.read(argc, argv, i); r != qm::EngineOptions::Read::NotOurs) {
      if (r == qm::EngineOptions::Read::Invalid) usage();
    } else {
      usage();
    }
  }
  if (!have_port || o.ready_file.empty()) usage();
  qm::EngineSettings engines;
  if (!engine_options.resolve(engines)) {
    std::fprintf(stderr, "quillmere-bridge: no free port\n");
    return 1;
  }
  qm::bridge::BridgeShellBuilder builder(std::move(o));
  qm::run(builder, engines);
}
