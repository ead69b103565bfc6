#include "db/idle_settings.h"

#include <limits>

namespace qm::db {

bool parse_idle_enabled(std::string_view value) { return value != "false"; }

uint64_t parse_idle_minutes(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return kDefaultIdleMinutes;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : value) {
    if (c < '0' || c > '9') return kDefaultIdleMinutes;
    auto digit = static_cast<uint64_t>(c - '0');
    if (n > (kMax - digit) / 10) return kDefaultIdleMinutes;
    n = n * 10 + digit;
  }
  if (n < static_cast<uint64_t>(kMinIdleMinutes) || n > static_cast<uint64_t>(kMaxIdleMinutes)) return kDefaultIdleMinutes;
  return n;
}

Result<std::pair<bool, uint64_t>> load_idle_settings(Database& db) {
  auto conn = db.lock();
  QM_TRY(conn);
  auto st = (*conn)->prepare(
      "SELECT key, value FROM settings WHERE key IN ('ai_idle_enabled', 'ai_idle_minutes')");
  QM_TRY(st);
  bool enabled = kDefaultIdleEnabled;
  uint64_t minutes = kDefaultIdleMinutes;
  while (true) {
    auto row = st->step();
    QM_TRY(row);
    if (!*row) break;
    auto key = st->text(0);
    QM_TRY(key);
    auto value = st->text(1);
    QM_TRY(value);
    if (*key == "ai_idle_enabled") enabled = parse_idle_enabled(*value);
    else if (*key == "ai_idle_minutes") minutes = parse_idle_minutes(*value);
  }
  return std::pair{enabled, minutes};
}

}  // namespace qm::db
