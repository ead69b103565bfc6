#pragma once
// The engine options of the test tools and of test builds of the desktop
// program: move the engines off their fixed ports and shorten the embeddings
// probe, so that tests with an engine run side by side.
//
//   --main-engine-port N   --embeddings-port N   (0: a free port; default 8080, 8081)
//   --probe-attempts N     --probe-interval-ms N (default 20, 500)

#include "app/state.h"

#include <string_view>

namespace qm {

// The usage lines of the options above, for a tool's own usage text.
inline constexpr std::string_view kEngineOptionsUsage =
    "         [--main-engine-port N] [--embeddings-port N]   engine ports (0: a free one; default 8080, 8081)\n"
    "         [--probe-attempts N] [--probe-interval-ms N]   embeddings probe (default 20, 500)\n";

class EngineOptions {
 public:
  enum class Read { NotOurs, Taken, Invalid };
  // Takes the option at argv[i] and its value (advancing i past it).
  Read read(int argc, char** argv, int& i);
  // The settings, with a free port for each port given as 0 (the two differ).
  // False when no free port can be found.
  bool resolve(EngineSettings& out) const;

 private:
  EngineSettings settings_;
  long main_port_ = MAIN_ENGINE_PORT;
  long embeddings_port_ = DEDICATED_EMBEDDINGS_PORT;
};

// A port on 127.0.0.1 that nothing listened on a moment ago; 0 when none.
uint16_t free_loopback_port();

}  // namespace qm
