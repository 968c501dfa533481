#!/usr/bin/env bash
# The C# binding as a host developer builds it: Tavrel.dll from its project
# file, with xbuild (Debian's mono-devel), out of the source tree; then the
# C# host and the binding's test compiled against it and run with the
# library of the unpacked package under its SONAME alone, as the runtime
# package installs it (Tavrel.dll.config maps the name); and, with no
# library anywhere, the error.
#   csharp_package_test.sh SOURCE WORK LIBRARY VERSION XBUILD MCS MONO   (LIBRARY: the unpacked libtavrel.so.N)
set -euo pipefail
source=$1 work=$2 library=$3 version=$4 xbuild=$5 mcs=$6 mono=$7
fail=0
failed() { echo "FAIL: $*"; fail=1; }

rm -rf "$work"
mkdir -p "$work/runtime"
# The library alone, under its SONAME: no libtavrel.so link beside it.
cp -L "$library" "$work/runtime/"
soname=$(basename "$library")

bin=$work/bin
"$xbuild" /nologo /verbosity:minimal /p:OutputPath="$bin/" /p:BaseIntermediateOutputPath="$work/obj/" \
  "$source/bindings/csharp/Tavrel.csproj" >"$work/xbuild.log" 2>&1 ||
  { cat "$work/xbuild.log"; failed "xbuild Tavrel.csproj"; exit 1; }
for file in Tavrel.dll Tavrel.dll.config; do
  [ -f "$bin/$file" ] || failed "the project made no $file"
done
"$mcs" -warnaserror -out:"$bin/csharp_host.exe" -r:"$bin/Tavrel.dll" "$source/tests/hosts/CSharpHost.cs"
"$mcs" -warnaserror -out:"$bin/binding_test.exe" -r:"$bin/Tavrel.dll" \
  "$source/tests/hosts/CSharpBindingTest.cs"

LD_LIBRARY_PATH=$work/runtime "$mono" "$bin/csharp_host.exe" || failed "the C# host against Tavrel.dll"
LD_LIBRARY_PATH=$work/runtime "$mono" "$bin/binding_test.exe" "$version" || failed "the binding's test"
if ldconfig -p | grep -qF "$soname "; then
  echo "the system's loader has $soname: no test of a missing library"
else
  env -u LD_LIBRARY_PATH "$mono" "$bin/binding_test.exe" missing || failed "a missing library"
fi
exit $fail
