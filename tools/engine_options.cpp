/*
 * Turns engine command-line options into engine settings in two stages. The caller's argument loop
 * offers each position to read, which checks and stores one option at a time. Once parsing ends,
 * resolve copies the stored values out and replaces any port still 0 with one the kernel picks.
 */
#include "engine_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace qm {
namespace {
// A whole decimal number from 0 to max, or -1.
long number(const char* text, long max) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Empty text leaves end at text, "80x" leaves it on the x, and an overflowing number saturates
  // at LONG_MAX, above max.
  if (!end || end == text || *end != '\0' || v < 0 || v > max) return -1;
  return v;
}
}  // namespace

uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding with sin_port still 0 makes the kernel choose a port; getsockname then reads it back
  // into addr.
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

EngineOptions::Read EngineOptions::read(int argc, char** argv, int& i) {
  std::string_view a = argv[i];
  long* target = nullptr;
  long max = 65535;
  if (a == "--main-engine-port") target = &main_port_;
  else if (a == "--embeddings-port") target = &embeddings_port_;
  else if (a != "--probe-attempts" && a != "--probe-interval-ms") return Read::NotOurs;
  // A recognised option without a value is Invalid, and i stays put.
  if (i + 1 >= argc) return Read::Invalid;
  if (a == "--probe-attempts") max = 1000;
  if (a == "--probe-interval-ms") max = 60'000;
  long v = number(argv[++i], max);
  if (v < 0) return Read::Invalid;
  if (target) *target = v;
  else if (a == "--probe-attempts") settings_.embeddings_probe_attempts = static_cast<int>(v);
  else settings_.embeddings_probe_interval = std::chrono::milliseconds(v);
  return Read::Taken;
}

bool EngineOptions::resolve(EngineSettings& out) const {
  out = settings_;
  out.main_port = main_port_ == 0 ? free_loopback_port() : static_cast<uint16_t>(main_port_);
  if (out.main_port == 0) return false;
  // The first port is already released, so the kernel may offer it again; only a picked embeddings
  // port is redrawn.
  do {
    out.dedicated_embeddings_port =
        embeddings_port_ == 0 ? free_loopback_port() : static_cast<uint16_t>(embeddings_port_);
    if (out.dedicated_embeddings_port == 0) return false;
  } while (embeddings_port_ == 0 && out.dedicated_embeddings_port == out.main_port);
  return true;
}

}  // namespace qm
