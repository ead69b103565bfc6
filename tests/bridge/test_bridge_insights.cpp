// The analysis hook of the bridge tool, as outside checks call it.

#include "support/bridge_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace qm;

// Without an embeddings service (no engine could start here) the run is
// refused as the background task refuses it, before any text is read.
TEST(BridgeInsights, RunNeedsTheEmbeddingsService) {
  test::TempDir home;
  test::BridgeProcess bridge(home.path(), {"--test-commands"});
  ASSERT_TRUE(bridge.ready()) << bridge.output();
  ASSERT_EQ(dump_json(bridge.invoke("test_open_database")), R"({"ok":true,"value":null})");
  EXPECT_EQ(dump_json(bridge.invoke("test_run_insights", {{"id", "doc-1"}})),
            R"({"ok":false,"error":"Internal error: Embeddings service not initialized"})");
  EXPECT_EQ(bridge.invoke("test_run_insights")["ok"], false);
}
