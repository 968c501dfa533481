#!/usr/bin/env bash
# Builds the C host against an unpacked package and runs it: on Linux
# through pkg-config and libtavrel.so, for Windows through libtavrel.dll.a
# with tavrel.dll beside the program.
#   c_host_test.sh SOURCE PACKAGE OUTPUT CC "CFLAGS" [-- EMULATOR...]
set -euo pipefail
source=$1 package=$2 output=$3 cc=$4 cflags=$5
shift 5
[ "${1:-}" = -- ] && shift
emulator=("$@")
read -ra flags <<<"$cflags"
rm -rf "$output"
mkdir -p "$output"

if [ -f "$package/bin/tavrel.dll" ]; then
  "$cc" -std=c99 -Wall -Wextra -pedantic -Werror ${flags[@]+"${flags[@]}"} "$source" \
    -I"$package/include" "$package/lib/libtavrel.dll.a" -o "$output/c_host.exe"
  cp "$package/bin/tavrel.dll" "$output/"
  "${emulator[@]}" "$output/c_host.exe" | tr -d '\r'
  exit "${PIPESTATUS[0]}"
fi

export PKG_CONFIG_PATH=$package/lib/pkgconfig
read -ra tavrel <<<"$(pkg-config --cflags --libs tavrel)"
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror ${flags[@]+"${flags[@]}"} "$source" \
  "${tavrel[@]}" -o "$output/c_host"
# The package is not installed where the dynamic loader looks.
LD_LIBRARY_PATH=$package/lib "$output/c_host"
