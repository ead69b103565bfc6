#include "lib.h"
#include "platform/shell_gtk.h"

#include <cstdlib>

int main() {
  if (!qm::prepare_runtime()) return EXIT_FAILURE;
  qm::GtkShellBuilder builder;
  qm::run(builder);
}
