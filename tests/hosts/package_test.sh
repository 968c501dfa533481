#!/usr/bin/env bash
# The packages a host developer downloads: makes them with cpack from a built
# tree and checks what each holds. The archive is left unpacked in
# WORK/unpacked, where the host tests link against it as a user would.
#   package_test.sh BUILD WORK VERSION CONFIG DEF linux
#   package_test.sh BUILD WORK VERSION CONFIG DEF windows LLVM_NM LLVM_READOBJ FILE_VERSION_EXE \
#                   CLANG LLD_LINK MSVC_HOST_SOURCE -- EMULATOR...
set -euo pipefail
build=$1 work=$2 version=$3 config=$4 def=$5 kind=$6
shift 6

rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
exports=$(sed -n '/^EXPORTS/,$p' "$def" | sed 1d | awk 'NF {print $1}')
fail=0
failed() { echo "FAIL: $*"; fail=1; }

# Every file and link below a folder, relative to it, sorted.
contents() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort); }
expect_contents() {  # FOLDER WHAT EXPECTED...
  local folder=$1 what=$2
  shift 2
  local found expected
  found=$(contents "$folder")
  expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
  echo "$what:"
  printf '%s\n' "$found" | sed 's/^/  /'
  [ "$found" = "$expected" ] || failed "$what holds other files than these: $(echo $expected)"
}
cmake_package=(lib/cmake/tavrel/tavrelConfig.cmake lib/cmake/tavrel/tavrelConfigVersion.cmake
               lib/cmake/tavrel/tavrelTargets.cmake "lib/cmake/tavrel/tavrelTargets-$config.cmake")

if [ "$kind" = windows ]; then
  nm=$1 readobj=$2 file_version=$3 clang=$4 lld_link=$5 msvc_host=$6
  shift 6
  [ "${1:-}" = -- ] && shift
  emulator=("$@")
  zip=$(ls "$work"/tavrel-"$version"-win*.zip)
  name=$(basename "$zip" .zip)
  cmake -E chdir "$work" cmake -E tar xf "$zip"
  ln -s "$name" "$work/unpacked"
  expect_contents "$work/unpacked" "$(basename "$zip")" README.txt bin/tavrel.dll include/tavrel.h \
    lib/tavrel.lib lib/libtavrel.dll.a "${cmake_package[@]}"

  # Both import libraries import every export by its plain name. On x86 the
  # C symbols carry a leading underscore, which the loader must not see.
  case $name in *-win32) underscore=_ name_type=noprefix ;; *) underscore= name_type=name ;; esac
  for library in tavrel.lib libtavrel.dll.a; do
    symbols=$("$nm" "$work/unpacked/lib/$library" 2>/dev/null | awk '{print $NF}')
    for export in $exports; do
      grep -qx "__imp_$underscore$export" <<<"$symbols" || failed "$library lacks __imp_$underscore$export"
    done
  done
  members=$("$readobj" "$work/unpacked/lib/tavrel.lib")
  for export in $exports; do
    grep -A6 "Symbol: __imp_$underscore$export\$" <<<"$members" >/dev/null ||
      failed "tavrel.lib has no import of $export"
  done
  types=$(awk '/Name type:/ {print $3}' <<<"$members" | sort -u)
  [ "$types" = "$name_type" ] || failed "tavrel.lib imports by name type $types, not $name_type"
  [ "$(grep -c "^File: tavrel.dll$" <<<"$members")" -ge "$(wc -w <<<"$exports")" ] ||
    failed "tavrel.lib does not import every export from tavrel.dll"
  echo "import libraries: $(echo $exports) from tavrel.dll, name type $name_type"

  # tavrel.lib is all an MSVC-style link needs, and the program it makes runs.
  case $name in *-win32) triple=i686-pc-windows-msvc ;; *) triple=x86_64-pc-windows-msvc ;; esac
  mkdir -p "$work/msvc"
  "$clang" --target=$triple -c -O1 -I"$work/unpacked/include" "$msvc_host" -o "$work/msvc/host.obj"
  "$lld_link" /nologo /nodefaultlib /entry:HostEntry /subsystem:console "$work/msvc/host.obj" \
    "$work/unpacked/lib/tavrel.lib" /out:"$work/msvc/msvc_host.exe"
  cp "$work/unpacked/bin/tavrel.dll" "$work/msvc/"
  if "${emulator[@]}" "$work/msvc/msvc_host.exe"; then
    echo "an MSVC-style host ($triple, lld-link, tavrel.lib) runs"
  else
    failed "the host linked by lld-link through tavrel.lib did not run as expected"
  fi

  # The version resource, as Windows reads it.
  dll="Z:$(cd "$work/unpacked/bin" && pwd -P | tr / '\\')\\tavrel.dll"
  resource=$("${emulator[@]}" "$file_version" "$dll" | tr -d '\r')
  echo "version resource:"
  printf '%s\n' "$resource" | sed 's/^/  /'
  for line in "fixed file version=$version.0" "fixed product version=$version.0" "file type=dll" \
              "FileVersion=$version" "ProductVersion=$version" "ProductName=tavrel" \
              "OriginalFilename=tavrel.dll"; do
    grep -qxF "$line" <<<"$resource" || failed "the version resource lacks $line"
  done
  grep -q '^FileDescription=..' <<<"$resource" || failed "the version resource has no FileDescription"
else
  tarball=$(ls "$work"/tavrel-"$version"-linux-*.tar.gz)
  name=$(basename "$tarball" .tar.gz)
  tar -C "$work" -xzf "$tarball"
  ln -s "$name" "$work/unpacked"
  soversion=$(cut -d. -f1,2 <<<"$version")
  [ "${version%%.*}" = 0 ] || soversion=${version%%.*}
  library=(lib/libtavrel.so lib/libtavrel.so.$soversion lib/libtavrel.so.$version)
  expect_contents "$work/unpacked" "$(basename "$tarball")" include/tavrel.h "${library[@]}" \
    lib/pkgconfig/tavrel.pc "${cmake_package[@]}"

  so=$work/unpacked/lib/libtavrel.so.$version
  soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libtavrel.so.$soversion" ] || failed "SONAME is '$soname', not libtavrel.so.$soversion"
  for link in libtavrel.so libtavrel.so.$soversion; do
    [ "$(readlink -f "$work/unpacked/lib/$link")" = "$(readlink -f "$so")" ] ||
      failed "lib/$link does not lead to libtavrel.so.$version"
  done
  echo "SONAME: $soname"

  export PKG_CONFIG_PATH=$work/unpacked/lib/pkgconfig
  [ "$(pkg-config --modversion tavrel)" = "$version" ] || failed "pkg-config gives another version"
  include=$(pkg-config --cflags-only-I tavrel | sed 's/^-I//; s/ *$//')
  [ -f "$include/tavrel.h" ] || failed "pkg-config's include folder '$include' has no tavrel.h"
  libdir=$(pkg-config --libs-only-L tavrel | sed 's/^-L//; s/ *$//')
  [ -e "$libdir/libtavrel.so" ] || failed "pkg-config's library folder '$libdir' has no libtavrel.so"
  echo "pkg-config: $(pkg-config --cflags --libs tavrel)"

  deb=$(ls "$work"/tavrel_"$version"_*.deb)
  dpkg-deb -x "$deb" "$work/deb"
  expect_contents "$work/deb" "$(basename "$deb")" usr/include/tavrel.h "${library[@]/#/usr/}" \
    usr/lib/pkgconfig/tavrel.pc "${cmake_package[@]/#/usr/}"
  [ "$(dpkg-deb -f "$deb" Package)" = tavrel ] || failed "the .deb's package is not tavrel"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || failed "the .deb's version is not $version"
  depends=$(dpkg-deb -f "$deb" Depends)
  grep -q 'libc6' <<<"$depends" || failed "the .deb does not depend on libc6: '$depends'"
  echo "Depends: $depends"
fi
exit $fail
