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
# Starts Xvfb (1400x900, 24 bits) on a display of its own and exports
# DISPLAY, and WEBKIT_SKIA_ENABLE_CPU_RENDERING as the window harness sets it
# (the display has no GPU, and the software rasteriser crashed the page's GL
# painting workers now and then); XPID is the server's process. The numbers
# and their lock files are the window harness's
# (tests/support/desktop_window.cpp): a number is taken only under its lock,
# which the server inherits and so holds until it has ended, and the display
# is used once the server has written its number on descriptor 3. Taking
# the first number without a socket raced with tests doing the same beside
# us: two took one number, and one ran on the other's display until that
# went. -noreset: a server that resets when its last client leaves (an
# xdotool poll, a program that ended) drops the clients connecting meanwhile
# ("cannot open display").
start_display() { # folder for the server's files
  local n lock ready="$1/display-ready"
  for n in $(seq 200 999); do
    exec {lock}>>"/tmp/quillmere-test-display-$n.lock" || continue
    if ! flock -n "$lock"; then
      exec {lock}>&-
      continue
    fi
    : >"$ready"
    Xvfb ":$n" -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -noreset 3>"$ready" >>"$1/xvfb.out" 2>&1 &
    XPID=$!
    exec {lock}>&-
    wait_for "grep -qx '$n' '$ready' || ! kill -0 $XPID 2>/dev/null" 20 || return 1
    if grep -qx "$n" "$ready"; then
      export DISPLAY=":$n" WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
      return 0
    fi
    # Refused: another server has this number.
    wait "$XPID" 2>/dev/null
    XPID=
  done
  return 1
}
