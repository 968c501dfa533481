#!/usr/bin/env bash
# README's example host as a reader takes it: app/CMakeLists.txt and
# app/main.cpp cut from README.md, then built and run by README's commands
# for the system: on Linux against the unpacked tarball; for Windows
# cross-built with mingw-w64 against the unzipped package and run under
# Wine. Only places change: the packages this test made for the
# build/PRESET/packages README names, a folder of its own for /tmp, this
# source tree's cmake/ for $PWD/cmake/, the 64-bit names for the 64-bit
# package, and wine in the build's prefix.
#   readme_host_test.sh README SOURCE PACKAGES WORK linux|windows-x86|windows-x64 [-- EMULATOR...]
set -euo pipefail
readme=$1 source=$2 packages=$3 work=$4 kind=$5
shift 5
[ "${1:-}" = -- ] && shift
emulator=("$@")

# The fenced block after the line "<!-- example: NAME -->".
example() {
  awk -v marker="<!-- example: $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}

rm -rf "$work"
mkdir -p "$work/app" "$work/tmp"
example app/CMakeLists.txt >"$work/app/CMakeLists.txt"
example app/main.cpp >"$work/app/main.cpp"
case $kind in
  linux) commands=$(example linux) ;;
  windows-x86) commands=$(example windows) ;;
  windows-x64) commands=$(example windows | sed 's/win32/win64/g; s/i686/x86_64/g; s/windows-x86/windows-x64/g') ;;
  *) echo "unknown kind $kind"; exit 2 ;;
esac
for file in app/CMakeLists.txt app/main.cpp; do
  [ -s "$work/$file" ] || { echo "FAIL: README has no example $file"; exit 1; }
done
[ -n "$commands" ] || { echo "FAIL: README has no commands for $kind"; exit 1; }
# /tmp first: the folders put in after it may lie below /tmp themselves.
commands=$(sed -e "s#\(^\|[ =]\)/tmp#\1$work/tmp#g" -e "s|build/[a-z0-9-]*/packages/|$packages/|g" \
               -e "s|\$PWD/cmake/|$source/cmake/|g" <<<"$commands")
echo "README's commands, in $work:"
printf '%s\n' "$commands" | sed 's/^/  /'

# wine, as README calls it, is the build's: its prefix, its environment.
prelude=$(printf 'wine() { %s "$@"; }' "$(printf '%q ' "${emulator[@]}")")
status=0
(cd "$work" && bash -euo pipefail -c "$prelude"$'\n'"$commands") >"$work/run.log" 2>&1 || status=$?
if [ $status -eq 0 ] && grep -q '^cpu -\?[0-9]*%, memory [0-9]*%' "$work/run.log"; then
  grep -E '^(cpu|[0-9]+ processes)' "$work/run.log"
  echo "README's example host builds and runs ($kind)"
else
  cat "$work/run.log"
  echo "FAIL: README's example host ($kind): status $status"
  exit 1
fi
