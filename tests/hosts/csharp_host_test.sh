#!/usr/bin/env bash
# Compiles the C# host with Mono's mcs and runs it with mono against the
# unpacked package's libtavrel.so.
#   csharp_host_test.sh MCS MONO OUTPUT.exe LIBRARY_FOLDER SOURCE...
set -euo pipefail
mcs=$1 mono=$2 output=$3 libraries=$4
shift 4
"$mcs" -warnaserror -out:"$output" "$@"
# DllImport("tavrel") finds libtavrel.so where the dynamic loader looks.
LD_LIBRARY_PATH=$libraries "$mono" "$output"
