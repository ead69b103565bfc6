#!/usr/bin/env bash
# A second copy of the desktop program started on the library of a running
# one: a dialog says why it does not start, and once it is dismissed the copy
# exits non-zero, having opened nothing; the first one runs on.
set -u
. "$(dirname "$0")/lib.sh"
APP="$1"
T=$(mktemp -d)
cleanup() {
  for p in "${SECOND:-}" "${FIRST:-}"; do [ -n "$p" ] && kill -9 "$p" 2>/dev/null; done
  [ -n "${XPID:-}" ] && kill "$XPID" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

start_display "$T" || fail "Xvfb did not start"
export HOME="$T/home" NO_COLOR=1 XDG_DATA_HOME="$T/xdg" XDG_CACHE_HOME="$T/xdgc"
mkdir -p "$HOME"

"$APP" >"$T/out1" 2>"$T/err1" &
FIRST=$!
wait_for "grep -q 'Application setup complete' '$T/out1'" 30 || fail "the first copy did not start"

TITLE="Quillmere Desktop is already running"
"$APP" >"$T/out2" 2>"$T/err2" &
SECOND=$!
wait_for "xdotool search --onlyvisible --name '^$TITLE\$' >/dev/null 2>&1" 30 || {
  cat "$T/out2" "$T/err2" >&2
  fail "no dialog from the second copy"
}
expect_contains "$T/out2" \
  "ERROR quillmere_desktop_lib: Another copy of Quillmere Desktop is running with the library in $HOME/Quillmere; this one does not start"
for untouched in "Database initialized" "marked as" "Starting llama-server" "Application setup"; do
  ! grep -qF "$untouched" "$T/out2" || fail "the second copy went on to: $untouched"
done
kill -0 "$SECOND" 2>/dev/null || fail "the second copy did not wait for its dialog to be seen"

# No window manager: the dialog gets the keyboard focus from us, then Escape.
WID=$(xdotool search --onlyvisible --name "^$TITLE\$" | head -1)
xdotool windowfocus --sync "$WID" sleep 0.3 key Escape
wait_for "! kill -0 $SECOND 2>/dev/null" 20 || fail "the second copy did not end with its dialog"
wait "$SECOND"; rc=$?
SECOND=
[ "$rc" -ne 0 ] || fail "the second copy exited with status 0"
expect_contains "$T/err2" "Another copy of Quillmere Desktop is using the library in $HOME/Quillmere."

kill -0 "$FIRST" 2>/dev/null || fail "the first copy ended"
xdotool search --onlyvisible --name '^Quillmere$' >/dev/null 2>&1 || fail "the first copy's window is gone"
kill -TERM "$FIRST"
wait "$FIRST"; rc=$?
FIRST=
[ "$rc" -eq 0 ] || fail "the first copy's SIGTERM exit status $rc"
echo "second copy: ok"
