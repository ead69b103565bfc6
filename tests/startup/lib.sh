# Shared helpers of the start-up checks.
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_contains() { # file text
  grep -qF -- "$2" "$1" || { echo "--- $1:" >&2; cat "$1" >&2; fail "expected '$2' in $1"; }
}
# Waits up to $2 seconds for a condition command ($1).
wait_for() {
  local cond="$1" limit="$2" i=0
  while ! eval "$cond"; do
    i=$((i + 1))
    [ "$i" -gt $((limit * 10)) ] && return 1
    sleep 0.1
  done
}
