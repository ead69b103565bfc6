#!/usr/bin/env bash
# ./scripts/run with the set-up and cmake replaced by recorders (a real
# release tree takes many minutes to build): it sets up without building the
# test tree, configures a release build (QUILLMERE_TEST_BUILD=OFF) in a folder
# of its own, builds the program there and starts that program. What such a
# build refuses is checked on the release program itself, which the test
# build makes with the same CMake functions (test_release_window.cpp,
# test_release_core.cpp).
set -u
. "$(dirname "$0")/../startup/lib.sh"
SRC="$1"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
ROOT="$T/root"
mkdir -p "$ROOT/scripts" "$T/bin"
cp "$SRC/scripts/run" "$ROOT/scripts/run"
export LOG="$T/log"
cat > "$ROOT/scripts/setup" <<'EOS'
#!/usr/bin/env bash
echo "setup QUILLMERE_SETUP_NO_BUILD=${QUILLMERE_SETUP_NO_BUILD:-}" >> "$LOG"
EOS
# A configure creates its build folder; a build leaves there a program that
# records that it was started.
cat > "$T/bin/cmake" <<'EOS'
#!/usr/bin/env bash
echo "cmake $*" >> "$LOG"
prev=
for a in "$@"; do
  [ "$prev" = "-B" ] && mkdir -p "$a"
  prev="$a"
done
if [ "$1" = "--build" ]; then
  printf '#!/bin/sh\necho "started $0" >> "$LOG"\n' > "$2/quillmere-desktop"
  chmod +x "$2/quillmere-desktop"
fi
EOS
chmod +x "$ROOT/scripts/run" "$ROOT/scripts/setup" "$T/bin/cmake"

PATH="$T/bin:$PATH" "$ROOT/scripts/run" >"$T/out" 2>&1
rc=$?
cat "$LOG" >&2
[ "$rc" -eq 0 ] || { cat "$T/out" >&2; fail "scripts/run exit status $rc"; }

expect_contains "$LOG" "setup QUILLMERE_SETUP_NO_BUILD=1"
configure=$(grep '^cmake -S ' "$LOG")
[ "$(printf '%s\n' "$configure" | wc -l)" -eq 1 ] || fail "not one configure: $configure"
dir=$(printf '%s\n' "$configure" | sed -n 's/.* -B \([^ ]*\).*/\1/p')
[ -n "$dir" ] || fail "no build folder in: $configure"
[ "$dir" != "$ROOT/build" ] || fail "the release build went into the test build's folder"
case " $configure " in
  *" -DQUILLMERE_TEST_BUILD=OFF "*) ;;
  *) fail "not a release build: $configure" ;;
esac
expect_contains "$LOG" "cmake --build $dir"
expect_contains "$LOG" "started $dir/quillmere-desktop"
[ ! -e "$ROOT/build" ] || fail "the test build's folder was touched"
echo "scripts/run: ok"
