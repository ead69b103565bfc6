#include "lib.h"
#include "platform/shell_gtk.h"

#ifdef QUILLMERE_ALLOW_AUTOMATION
#include "engine_options.h"

#include <cstdio>
#endif

#include <cstdlib>
#include <string_view>

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  if (!qm::prepare_runtime()) return EXIT_FAILURE;
  qm::GtkShellBuilder builder;
  qm::EngineSettings engines;
#ifdef QUILLMERE_ALLOW_AUTOMATION
  // Test builds only: WebKitWebDriver starts the program with --automation;
  // QUILLMERE_AUTOMATION=1 does the same for a program started otherwise. The
  // engine options let window tests with an engine run side by side.
  const char* env = std::getenv("QUILLMERE_AUTOMATION");
  bool automation = env && std::string_view(env) == "1";
  qm::EngineOptions engine_options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      automation = true;
    } else if (engine_options.read(argc, argv, i) == qm::EngineOptions::Read::Invalid) {
      std::fprintf(stderr, "usage: quillmere-desktop [--automation]\n%.*s",
                   static_cast<int>(qm::kEngineOptionsUsage.size()), qm::kEngineOptionsUsage.data());
      return 2;
    }
  }
  if (!engine_options.resolve(engines)) {
    std::fprintf(stderr, "quillmere-desktop: no free port\n");
    return EXIT_FAILURE;
  }
  if (automation) builder.allow_automation();
#endif
  qm::run(builder, engines);
}
