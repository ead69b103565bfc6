#include "lib.h"
#include "platform/shell_gtk.h"

#include <cstdlib>
#include <string_view>

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  if (!qm::prepare_runtime()) return EXIT_FAILURE;
  qm::GtkShellBuilder builder;
#ifdef QUILLMERE_ALLOW_AUTOMATION
  // Test builds only: WebKitWebDriver starts the program with --automation;
  // QUILLMERE_AUTOMATION=1 does the same for a program started otherwise.
  const char* env = std::getenv("QUILLMERE_AUTOMATION");
  bool automation = env && std::string_view(env) == "1";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;
  if (automation) builder.allow_automation();
#endif
  qm::run(builder);
}
