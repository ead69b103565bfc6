// quillmere-bridge: runs the application core exactly as the desktop program
// does, with a headless shell that serves the command bridge on 127.0.0.1.
// A test tool: built with the project, never installed.

#include "bridge_shell.h"
#include "lib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
// Does not return, so the option parsing can call it in the middle of a check and the code after
// it may rely on a valid value.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quillmere-bridge --port N --ready-file PATH [--test-commands]\n"
               "         [--main-engine-port N] [--embeddings-port N]   engine ports (0: a free one; default 8080, 8081)\n"
               "         [--probe-attempts N] [--probe-interval-ms N]   embeddings probe (default 20, 500)\n");
  std::exit(2);
}

// Takes a whole decimal number from 0 to max and ends the program with the usage text otherwise.
// Text without digits leaves end at its start, and 80x leaves end at the x. A number too large for
// long comes back as LONG_MAX, which is above the limits used here.
long number(const char* text, long max) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || end == text || *end != '\0' || v < 0 || v > max) usage();
  return v;
}

// A port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // sin_port stays 0, which makes bind choose an unused port; getsockname then reads back which
  // one it was.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // Closed before the port is returned, so that the engine can bind it. The result of the calls is
  // already kept in ok.
  if (fd >= 0) ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "quillmere-bridge: no free port\n");
    std::exit(1);
  }
  return ntohs(addr.sin_port);
}
}  // namespace

int main(int argc, char** argv) {
  if (!qm::prepare_runtime()) return EXIT_FAILURE;
  qm::bridge::Options o;
  bool have_port = false;
  qm::EngineSettings engines;
  // Starts from the engine settings' defaults. The values stay long until the options are read,
  // because 0 is a request for a free port and not a port to store.
  long engine_port = engines.main_port;
  long embeddings_port = engines.dedicated_embeddings_port;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A value option needs an argument after it. When it comes last, the test fails, no other
    // branch matches and the usage text is printed.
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
    } else if (a == "--main-engine-port" && i + 1 < argc) {
      engine_port = number(argv[++i], 65535);
    } else if (a == "--embeddings-port" && i + 1 < argc) {
      embeddings_port = number(argv[++i], 65535);
    } else if (a == "--probe-attempts" && i + 1 < argc) {
      engines.embeddings_probe_attempts = static_cast<int>(number(argv[++i], 1000));
    } else if (a == "--probe-interval-ms" && i + 1 < argc) {
      engines.embeddings_probe_interval = std::chrono::milliseconds(number(argv[++i], 60'000));
    } else {
      usage();
    }
  }
  // Port 0 is a valid value, so a flag and not the number tells whether --port was given.
  if (!have_port || o.ready_file.empty()) usage();
  // Settled before the embeddings port, which is compared with it below.
  engines.main_port = engine_port == 0 ? free_port() : static_cast<uint16_t>(engine_port);
  // Two calls of free_port can return the same port, as the first one is already released, so a
  // chosen embeddings port is drawn again until it differs. A port given by number is taken as it
  // is and the loop runs once.
  do {
    engines.dedicated_embeddings_port = embeddings_port == 0 ? free_port() : static_cast<uint16_t>(embeddings_port);
  } while (embeddings_port == 0 && engines.dedicated_embeddings_port == engines.main_port);
  qm::bridge::BridgeShellBuilder builder(std::move(o));
  qm::run(builder, engines);
}
