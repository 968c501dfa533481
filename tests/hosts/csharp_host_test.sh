#!/usr/bin/env bash
# Compiles a C# host with Mono's mcs and runs it with mono against the
# unpacked package's libtavrel.so; under AddressSanitizer when PRELOAD names
# its run-time, which an instrumented module needs loaded first.
#   [PRELOAD=LIBASAN] csharp_host_test.sh MCS MONO OUTPUT.exe LIBRARY_FOLDER SOURCE...
set -euo pipefail
mcs=$1 mono=$2 output=$3 libraries=$4
shift 4
"$mcs" -warnaserror -out:"$output" "$@"
# DllImport("tavrel") finds libtavrel.so where the dynamic loader looks.
LD_LIBRARY_PATH=$libraries LD_PRELOAD=${PRELOAD:-} "$mono" "$output"
