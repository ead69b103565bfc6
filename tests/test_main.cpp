// The main of every GoogleTest executable: GoogleTest with the watchdog that
// turns a test running out of its ctest TIMEOUT into a report of what it was
// waiting for (tests/support/time_limits.h).

#include "support/time_limits.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qm::test::start_watchdog();
  return RUN_ALL_TESTS();
}
