// The main of every GoogleTest executable: GoogleTest with the watchdog that
// turns a test running out of its ctest TIMEOUT into a report of what it was
// waiting for (tests/support/time_limits.h).

#include "support/time_limits.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The suite runs beside itself: its engines (and those of the programs it
  // starts) all take the busy machine's threads, whatever a moment's load
  // says. The tests of the load-following itself set the load they need.
  ::setenv("QUILLMERE_ENGINE_LOAD", "busy", 0);
  qm::test::start_watchdog();
  return RUN_ALL_TESTS();
}
