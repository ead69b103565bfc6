# Shared helpers of the start-up checks.
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_contains() { # file text
  grep -qF -- "$2" "$1" || { echo "--- $1:" >&2; cat "$1" >&2; fail "expected '$2' in $1"; }
}
# Waits up to $2 seconds, times the suite's time factor, for a condition command ($1).
wait_for() {
  local cond="$1" factor="${QUILLMERE_TEST_TIME_FACTOR:-1}"
  case "$factor" in '' | *[!0-9]*) factor=1 ;; esac
  local end=$((SECONDS + $2 * factor))
  while ! eval "$cond"; do
    [ "$SECONDS" -ge "$end" ] && { echo "timed out after $(($2 * factor)) s waiting for: $cond" >&2; return 1; }
    sleep 0.1
  done
}
