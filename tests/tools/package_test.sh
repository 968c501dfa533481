#!/usr/bin/env bash
# The installed package: installs a build tree into a fresh prefix, then
# configures and builds the host project in linked_host/ against it with
# find_package(tavrel), and runs the host.
#   package_test.sh BUILD_DIR WORK_DIR [CMAKE_OPTION...] [-- EMULATOR...]
# The CMake options configure the host project (compiler, flags, toolchain);
# the emulator runs its program (Wine for the DLL).
set -euo pipefail
build=$1 work=$2
shift 2
options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  options+=("$1")
  shift
done
[ $# -gt 0 ] && shift
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
echo "installed:"
(cd "$prefix" && find . -type f | sort | sed 's/^\.\//  /')
for file in include/tavrel.h lib/cmake/tavrel/tavrelConfig.cmake \
            lib/cmake/tavrel/tavrelConfigVersion.cmake lib/cmake/tavrel/tavrelTargets.cmake; do
  [ -f "$prefix/$file" ] || { echo "FAIL: $file is not installed"; exit 1; }
done

cmake -S "$here/linked_host" -B "$work/host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" "${options[@]}" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/host" >"$work/build.log" || { cat "$work/build.log"; exit 1; }

program=$work/host/linked_host
[ -f "$program.exe" ] && program=$program.exe
# It runs from elsewhere than the build tree: the installed module is found
# through the program's run path, or beside it on Windows.
cd "$work"
${emulator[@]+"${emulator[@]}"} "$program"
