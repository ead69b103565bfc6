#!/usr/bin/env bash
# The start-up failures that must end the process with their exact messages.
set -u
. "$(dirname "$0")/lib.sh"
APP="$1"
T=$(mktemp -d); trap 'rm -rf "$T"' EXIT

# No HOME and no home directory in the user database (a uid without an entry).
env -u HOME NO_COLOR=1 setpriv --reuid=54321 --regid=54321 --clear-groups "$APP" >"$T/out1" 2>"$T/err1"
rc=$?
[ "$rc" -ne 0 ] || fail "no home: exit status 0"
expect_contains "$T/out1" "ERROR quillmere_desktop_lib: Failed to initialize app paths: Configuration error: Cannot determine home directory"
expect_contains "$T/err1" "Cannot start without data directory: Configuration error: Cannot determine home directory"

# HOME set but empty falls back to the user database (root's home here), so no fatal line about the home.
# (Checked in unit tests against fixture environments; here only that the variable is read as unset.)

# A plain file where a data folder must go.
mkdir -p "$T/home/Quillmere"
echo x > "$T/home/Quillmere/data"
HOME="$T/home" NO_COLOR=1 "$APP" >"$T/out2" 2>"$T/err2"
rc=$?
[ "$rc" -ne 0 ] || fail "plain file: exit status 0"
expect_contains "$T/out2" "Failed to initialize app paths: IO error: Not a directory (os error 20)"
expect_contains "$T/err2" "Cannot start without data directory: IO error: Not a directory (os error 20)"
echo "fatal start-up paths: ok"
