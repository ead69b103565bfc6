#!/usr/bin/env bash
# A normal start under Xvfb: the log lines, the folders, a visible window
# titled "Quillmere"; and a start with the standard descriptors closed.
set -u
. "$(dirname "$0")/lib.sh"
APP="$1"
T=$(mktemp -d)
cleanup() { [ -n "${PID:-}" ] && kill -9 "$PID" 2>/dev/null; [ -n "${XPID:-}" ] && kill "$XPID" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT

start_display "$T" || fail "Xvfb did not start"

mkdir -p "$T/home"
HOME="$T/home" NO_COLOR=1 XDG_DATA_HOME="$T/xdg" XDG_CACHE_HOME="$T/xdgc" "$APP" >"$T/out" 2>"$T/err" &
PID=$!
wait_for "grep -q 'Application setup complete' '$T/out'" 30 || fail "no setup line"
wait_for "xdotool search --onlyvisible --name '^Quillmere$' >/dev/null 2>&1" 20 || fail "window not visible"
expect_contains "$T/out" "INFO quillmere_desktop_lib: Starting Quillmere Desktop v0.1.0"
expect_contains "$T/out" "INFO quillmere_desktop_lib: Data directory: $T/home/Quillmere"
for d in data/documents data/search_index data/vector_index cache cache/thumbnails logs backups models; do
  [ -d "$T/home/Quillmere/$d" ] || fail "missing folder $d"
done
kill -TERM "$PID"
wait "$PID"; rc=$?
PID=
[ "$rc" -eq 0 ] || fail "SIGTERM exit status $rc"

# Standard input, output and error closed at start: the process still starts.
rm -rf "$T/home2"; mkdir -p "$T/home2"
HOME="$T/home2" XDG_DATA_HOME="$T/xdg" XDG_CACHE_HOME="$T/xdgc" "$APP" <&- >&- 2>&- &
PID=$!
wait_for "xdotool search --onlyvisible --name '^Quillmere$' >/dev/null 2>&1" 30 || fail "closed descriptors: window not visible"
[ -d "$T/home2/Quillmere/models" ] || fail "closed descriptors: folders missing"
kill -TERM "$PID"
wait "$PID"; rc=$?
PID=
[ "$rc" -eq 0 ] || fail "closed descriptors: exit status $rc"
echo "window start-up: ok"
