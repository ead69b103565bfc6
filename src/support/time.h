#pragma once
#include <chrono>
#include <string>

namespace qm::time {
// RFC 3339 in UTC with microseconds, e.g. "2026-01-02T03:04:05.123456Z" (log lines).
std::string now_rfc3339_micros();
// RFC 3339 in UTC and "+00:00", the form stored in rows: whole seconds, then a
// fraction of 3, 6 or 9 digits (the fewest that are exact) unless it is zero.
std::string now_rfc3339();
std::string to_rfc3339(std::chrono::system_clock::time_point tp);
}  // namespace qm::time
