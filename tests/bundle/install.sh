#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the bundle: the
# executable with its helpers beside it, the .desktop file (valid, its icon in
# hicolor, its Exec and StartupWMClass those of the installed program).
set -u
BUILD="$1"
. "$2"
T=$(mktemp -d)
cleanup() { [ -n "${PID:-}" ] && kill -9 "$PID" 2>/dev/null; [ -n "${XPID:-}" ] && kill "$XPID" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
P="$T/prefix"

cmake --install "$BUILD" --prefix "$P" >"$T/install.out" 2>&1 || { cat "$T/install.out" >&2; fail "cmake --install failed"; }
for exe in quillmere-desktop quillmere-pdf-text llama-server; do
  [ -x "$P/bin/$exe" ] || fail "bin/$exe missing"
done
[ ! -e "$P/bin/quillmere-bridge" ] || fail "the bridge test tool was installed"

desktop=$(ls "$P"/share/applications/*.desktop 2>/dev/null)
[ "$(echo "$desktop" | wc -l)" -eq 1 ] && [ -f "$desktop" ] || fail "expected one .desktop file, got: $desktop"
desktop-file-validate "$desktop" >"$T/validate.out" 2>&1 || { cat "$T/validate.out" >&2; fail "desktop-file-validate"; }
[ ! -s "$T/validate.out" ] || { cat "$T/validate.out" >&2; fail "desktop-file-validate warned"; }
key() { sed -n "s/^$1=//p" "$desktop"; }
id=$(basename "$desktop" .desktop)
[ "${#id}" -eq 22 ] || fail "application identifier '$id' is not 22 characters"
[ "$(key Name)" = "Quillmere" ] || fail "Name is '$(key Name)'"
[ "$(key Exec)" = "$P/bin/quillmere-desktop" ] || fail "Exec is '$(key Exec)'"
[ "$(key Icon)" = "$id" ] || fail "Icon is '$(key Icon)'"
[ "$(key StartupWMClass)" = "$id" ] || fail "StartupWMClass is '$(key StartupWMClass)'"

# The icon in the hicolor theme, at each size its folder names.
for size in 32 128 256; do
  png="$P/share/icons/hicolor/${size}x${size}/apps/$(key Icon).png"
  [ -f "$png" ] || fail "icon $png missing"
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "icon $png is $dims"
done

# The installed program finds its sidecar beside itself, and its window's
# WM_CLASS is the .desktop file's StartupWMClass.
start_display "$T" || fail "Xvfb did not start"
mkdir -p "$T/home"
HOME="$T/home" NO_COLOR=1 XDG_DATA_HOME="$T/xdg" XDG_CACHE_HOME="$T/xdgc" \
  "$(key Exec)" >"$T/out" 2>&1 &
PID=$!
wait_for "xdotool search --onlyvisible --name '^Quillmere$' >/dev/null 2>&1" 60 || { cat "$T/out" >&2; fail "window not visible"; }
expect_contains "$T/out" "Found llama-server at production path: $P/bin/llama-server"
win=$(xdotool search --onlyvisible --name '^Quillmere$' | head -1)
class=$(xprop -id "$win" WM_CLASS)
[ "$class" = "WM_CLASS(STRING) = \"$id\", \"$id\"" ] || fail "window class: $class"
kill -TERM "$PID"
wait "$PID"; rc=$?
PID=
[ "$rc" -eq 0 ] || fail "SIGTERM exit status $rc"
echo "bundle: ok"
