/*
 * Formats system clock times as RFC 3339 text in UTC by first splitting them into calendar fields
 * and a nanosecond remainder, on which both output forms are built.
 */
#include "support/time.h"

#include <fmt/format.h>

#include <ctime>

namespace qm::time {
namespace {
struct Parts {
  std::tm tm{};
  long long nanos = 0;
};
Parts split(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  long long secs = ns / 1000000000LL;
  long long rem = ns % 1000000000LL;
  // Integer division truncates toward zero, so a time before 1970 can leave a negative remainder.
  // Borrowing one second keeps nanos in 0..999999999: -1 ns starts as 0 s and -1 ns and becomes -1
  // s and 999999999 ns.
  if (rem < 0) {
    rem += 1000000000LL;
    secs -= 1;
  }
  Parts p;
  std::time_t t = static_cast<std::time_t>(secs);
  gmtime_r(&t, &p.tm);
  p.nanos = rem;
  return p;
}
}  // namespace

std::string now_rfc3339_micros() {
  Parts p = split(std::chrono::system_clock::now());
  // Dividing cuts rather than rounds: 999999999 ns prints .999999 and needs no carry into the
  // seconds.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.nanos / 1000);
}

std::string to_rfc3339(std::chrono::system_clock::time_point tp) {
  Parts p = split(tp);
  // The fraction has the fewest of 3, 6 or 9 digits that are exact, and is
  // left out for a whole second.
  std::string frac;
  // Coarsest unit first: 120000000 ns gives .120, 120000 ns gives .000120 and 120 ns gives
  // .000000120.
  if (p.nanos % 1000000 == 0 && p.nanos != 0) frac = fmt::format(".{:03}", p.nanos / 1000000);
  else if (p.nanos % 1000 == 0 && p.nanos != 0) frac = fmt::format(".{:06}", p.nanos / 1000);
  else if (p.nanos != 0) frac = fmt::format(".{:09}", p.nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, frac);
}

std::string now_rfc3339() { return to_rfc3339(std::chrono::system_clock::now()); }
}  // namespace qm::time
