#!/usr/bin/env bash
# The packages a host developer downloads: makes them with cpack from a built
# tree and checks what each holds. The archive is left unpacked in
# WORK/unpacked, where the host tests link against it as a user would.
#   package_test.sh BUILD WORK VERSION CONFIG DEF linux [NAME=VALUE...]
#   package_test.sh BUILD WORK VERSION CONFIG DEF windows LLVM_NM LLVM_READOBJ FILE_VERSION_EXE \
#                   CLANG LLD_LINK MSVC_HOST_SOURCE TOOLCHAIN LINKED_HOST -- EMULATOR...
# For Windows, LINKED_HOST is a CMake project built under the cross TOOLCHAIN
# against the unzipped package, found through CMAKE_PREFIX_PATH.
# On Linux, with abi=0.2 multiarch=x86_64-linux-gnu, the .debs are checked
# too, python3-tavrel among them with python_deb=ON (and none without it);
# c_host=SOURCE builds a downstream package against libtavrel-dev,
# linked_host=FOLDER a CMake project, lintian=PROGRAM runs lintian on them.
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
  nm=$1 readobj=$2 file_version=$3 clang=$4 lld_link=$5 msvc_host=$6 toolchain=$7 linked_host=$8
  shift 8
  [ "${1:-}" = -- ] && shift
  emulator=("$@")
  zip=$(ls "$work"/tavrel-"$version"-win*.zip)
  name=$(basename "$zip" .zip)
  cmake -E chdir "$work" cmake -E tar xf "$zip"
  ln -s "$name" "$work/unpacked"
  expect_contents "$work/unpacked" "$(basename "$zip")" README.txt LICENSE.txt bin/tavrel.dll \
    bin/tavrel-top.exe include/tavrel.h lib/tavrel.lib lib/libtavrel.dll.a "${cmake_package[@]}"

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
              "OriginalFilename=tavrel.dll" "CompanyName=The tavrel developers" \
              "LegalCopyright=Copyright (c) 2026 The tavrel developers. MIT License."; do
    grep -qxF "$line" <<<"$resource" || failed "the version resource lacks $line"
  done
  grep -q '^FileDescription=..' <<<"$resource" || failed "the version resource has no FileDescription"

  # A host project under the cross toolchain finds the package through
  # CMAKE_PREFIX_PATH, as README says, and its program runs.
  if cmake -S "$linked_host" -B "$work/cross-host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
       -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$work/unpacked" \
       >"$work/cross-host.log" 2>&1 &&
     cmake --build "$work/cross-host" >>"$work/cross-host.log" 2>&1 &&
     "${emulator[@]}" "$work/cross-host/linked_host.exe" >>"$work/cross-host.log" 2>&1; then
    echo "a host project under $(basename "$toolchain") finds the package through CMAKE_PREFIX_PATH"
  else
    cat "$work/cross-host.log"
    failed "a host project under $(basename "$toolchain") does not build against the package"
  fi
else
  abi= multiarch= python_deb= c_host= linked_host= lintian=
  for setting in "$@"; do
    case $setting in
      abi=* | multiarch=* | python_deb=* | c_host=* | linked_host=* | lintian=*) declare "$setting" ;;
      *) echo "unknown setting $setting"; exit 2 ;;
    esac
  done
  tarball=$(ls "$work"/tavrel-"$version"-linux-*.tar.gz)
  name=$(basename "$tarball" .tar.gz)
  tar -C "$work" -xzf "$tarball"
  ln -s "$name" "$work/unpacked"
  soversion=$(cut -d. -f1,2 <<<"$version")
  [ "${version%%.*}" = 0 ] || soversion=${version%%.*}
  library=(lib/libtavrel.so lib/libtavrel.so.$soversion lib/libtavrel.so.$version)
  expect_contents "$work/unpacked" "$(basename "$tarball")" include/tavrel.h "${library[@]}" \
    lib/pkgconfig/tavrel.pc "${cmake_package[@]}" bin/tavrel-top share/doc/tavrel/LICENSE \
    share/man/man1/tavrel-top.1

  so=$work/unpacked/lib/libtavrel.so.$version
  soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libtavrel.so.$soversion" ] || failed "SONAME is '$soname', not libtavrel.so.$soversion"
  for link in libtavrel.so libtavrel.so.$soversion; do
    [ "$(readlink -f "$work/unpacked/lib/$link")" = "$(readlink -f "$so")" ] ||
      failed "lib/$link does not lead to libtavrel.so.$version"
  done
  echo "SONAME: $soname"
  # A module that holds the task iterator holds its loader's code, whose
  # notice the licence carries.
  loader=no
  if grep -q tavrel_tasks "$so"; then
    loader=yes
    grep -q "BSD 2-Clause License" "$work/unpacked/share/doc/tavrel/LICENSE" ||
      failed "the module holds the task iterator's loader, and the tarball's LICENSE not its notice"
  fi

  export PKG_CONFIG_PATH=$work/unpacked/lib/pkgconfig
  [ "$(pkg-config --modversion tavrel)" = "$version" ] || failed "pkg-config gives another version"
  include=$(pkg-config --cflags-only-I tavrel | sed 's/^-I//; s/ *$//')
  [ -f "$include/tavrel.h" ] || failed "pkg-config's include folder '$include' has no tavrel.h"
  libdir=$(pkg-config --libs-only-L tavrel | sed 's/^-L//; s/ *$//')
  [ -e "$libdir/libtavrel.so" ] || failed "pkg-config's library folder '$libdir' has no libtavrel.so"
  echo "pkg-config: $(pkg-config --cflags --libs tavrel)"
  # With --define-prefix the folders are named without a "..".
  cflags=$(pkg-config --define-prefix --cflags tavrel)
  [ "$cflags" = "-I$(cd "$work/unpacked" && pwd)/include " ] || [ "$cflags" = "-I$(cd "$work/unpacked" && pwd)/include" ] ||
    failed "pkg-config --define-prefix gives '$cflags'"
  unset PKG_CONFIG_PATH

  # tavrel-top finds the module of its package by itself: the tarball's in
  # ../lib, the .deb's by its SONAME where the dynamic loader looks.
  top_check() {  # WHAT PROGRAM [ENVIRONMENT...]
    local what=$1 program=$2
    shift 2
    if env "$@" "$program" --json --count 1 --top 1 >"$work/top-$what.json" 2>&1 &&
       grep -q '"processes":\[{"pid":' "$work/top-$what.json"; then
      echo "tavrel-top from the $what loads its module"
    else
      echo "FAIL: tavrel-top from the $what: $(cat "$work/top-$what.json")"
      return 1
    fi
  }
  top_check tarball "$work/unpacked/bin/tavrel-top" -u LD_LIBRARY_PATH &
  top_tarball=$!

  if [ -n "$abi" ]; then
    debs=("libtavrel${abi}_$version-1" "libtavrel-dev_$version-1" "tavrel-top_$version-1")
    [ "$python_deb" != ON ] || debs+=("python3-tavrel_$version-1")
    root=$work/debian-root  # every package's files, as installed
    mkdir -p "$root" "$work/debian"
    for deb in "${debs[@]}"; do
      package=${deb%%_*}
      file=$(ls "$work/${deb}"_*.deb) || { failed "no package $deb"; continue; }
      dpkg-deb -R "$file" "$work/debian/$package"
      dpkg-deb -x "$file" "$root"
      [ "$(dpkg-deb -f "$file" Package)" = "$package" ] || failed "$file is not the package $package"
      [ "$(dpkg-deb -f "$file" Version)" = "$version-1" ] || failed "$file's version is not $version-1"
      echo "$package Depends: $(dpkg-deb -f "$file" Depends)"
    done
    lib=usr/lib/$multiarch
    if [ $loader = yes ]; then
      grep -q "^License: BSD-2-Clause" "$work/debian/libtavrel$abi/usr/share/doc/libtavrel$abi/copyright" ||
        failed "the module holds the task iterator's loader, and its copyright file not its notice"
    fi
    docs() { echo "usr/share/doc/$1/copyright usr/share/doc/$1/changelog.Debian.gz"; }
    # shellcheck disable=SC2046
    expect_contents "$work/debian/libtavrel$abi" "libtavrel$abi" DEBIAN/control DEBIAN/md5sums \
      DEBIAN/shlibs DEBIAN/symbols DEBIAN/triggers "$lib/libtavrel.so.$soversion" \
      "$lib/libtavrel.so.$version" $(docs "libtavrel$abi")
    # shellcheck disable=SC2046
    expect_contents "$work/debian/libtavrel-dev" libtavrel-dev DEBIAN/control DEBIAN/md5sums \
      usr/include/tavrel.h "$lib/libtavrel.so" "$lib/pkgconfig/tavrel.pc" \
      "${cmake_package[@]/#lib/$lib}" $(docs libtavrel-dev)
    # shellcheck disable=SC2046
    expect_contents "$work/debian/tavrel-top" tavrel-top DEBIAN/control DEBIAN/md5sums \
      DEBIAN/conffiles DEBIAN/postinst DEBIAN/prerm DEBIAN/postrm \
      usr/bin/tavrel-top usr/share/man/man1/tavrel-top.1.gz $(docs tavrel-top) \
      lib/systemd/system/tavrel-top.service etc/default/tavrel-top
    [ "$(cat "$work/debian/tavrel-top/DEBIAN/conffiles")" = /etc/default/tavrel-top ] ||
      failed "tavrel-top's conffiles are not /etc/default/tavrel-top"
    if [ "$python_deb" = ON ]; then
      site=usr/lib/python3/dist-packages
      # shellcheck disable=SC2046
      expect_contents "$work/debian/python3-tavrel" python3-tavrel DEBIAN/control DEBIAN/md5sums \
        DEBIAN/postinst DEBIAN/prerm "$site/tavrel/__init__.py" "$site/tavrel/py.typed" \
        "$site/tavrel-$version.dist-info/"{METADATA,RECORD,WHEEL} $(docs python3-tavrel)
      python_control=$work/debian/python3-tavrel/DEBIAN/control
      grep -qx 'Architecture: all' "$python_control" || failed "python3-tavrel is not Architecture: all"
      grep -qx "Depends: python3 (>= 3.8~), libtavrel$abi (>= $version)" "$python_control" ||
        failed "python3-tavrel depends on '$(sed -n 's/^Depends: //p' "$python_control")'"
    elif ls "$work"/python3-tavrel_*.deb >/dev/null 2>&1; then
      failed "python3-tavrel made without Debian's python3"
    fi
    control=$work/debian/libtavrel$abi/DEBIAN
    grep -qx 'activate-noawait ldconfig' "$control/triggers" || failed "libtavrel$abi has no ldconfig trigger"
    for package in "libtavrel$abi" libtavrel-dev tavrel-top; do
      grep -q "^Depends:.*libtavrel$abi (= $version-1)" "$work/debian/$package/DEBIAN/control" ||
        [ "$package" = "libtavrel$abi" ] || failed "$package does not depend on libtavrel$abi (= $version-1)"
    done
    grep -q '^Depends:.*libc6' "$control/control" || failed "libtavrel$abi does not depend on libc6"
    # The symbols file names exactly what the library exports.
    if dpkg-gensymbols -v"$version-1" -p"libtavrel$abi" -P"$work/debian/libtavrel$abi" \
         -e"$work/debian/libtavrel$abi/$lib/libtavrel.so.$version" -I"$control/symbols" \
         -O"$work/symbols" -c4 >"$work/symbols.log" 2>&1; then
      echo "symbols: $(grep -c '@' "$control/symbols") versioned, as the library exports them"
    else
      cat "$work/symbols.log"; failed "the symbols file differs from the library's exports"
    fi
    # tavrel.pc of the .deb names the system's folders.
    pc=$(PKG_CONFIG_LIBDIR=$root/$lib/pkgconfig pkg-config --keep-system-cflags --keep-system-libs \
         --cflags --libs tavrel)
    [ "$pc" = "-I/usr/include -L/$lib -ltavrel " ] || [ "$pc" = "-I/usr/include -L/$lib -ltavrel" ] ||
      failed "the .deb's pkg-config gives '$pc'"
    echo "the .deb's pkg-config: $pc"
    top_check .deb "$root/usr/bin/tavrel-top" LD_LIBRARY_PATH="$root/$lib" &
    top_deb=$!

    if [ -n "$c_host" ]; then
      # A downstream package: a host built against libtavrel-dev depends on
      # libtavrel$abi, through the symbols file, and binds the versioned
      # exports.
      downstream=$work/downstream
      host_package=$downstream/debian/tavrel-c-host
      mkdir -p "$host_package/usr/bin"
      : >"$downstream/debian/control"
      cc -std=c99 -Wall -Werror "$c_host" -I"$root/usr/include" -L"$root/$lib" -ltavrel \
        -o "$host_package/usr/bin/tavrel-c-host"
      depends=$(cd "$downstream" && dpkg-shlibdeps -O -S"$work/debian/libtavrel$abi" \
                debian/tavrel-c-host/usr/bin/tavrel-c-host 2>"$work/shlibdeps.log" |
                sed 's/^shlibs:Depends=//') || { cat "$work/shlibdeps.log"; failed "dpkg-shlibdeps failed"; }
      mkdir -p "$host_package/DEBIAN"
      printf 'Package: tavrel-c-host\nVersion: 1.0\nArchitecture: %s\nMaintainer: %s\nDepends: %s\nDescription: %s\n' \
        "$(dpkg --print-architecture)" "A host developer <host@example.org>" "$depends" \
        "a host of tavrel" >"$host_package/DEBIAN/control"
      dpkg-deb --root-owner-group --build "$host_package" "$work/tavrel-c-host.deb" >/dev/null
      host_depends=$(dpkg-deb -f "$work/tavrel-c-host.deb" Depends)
      grep -q "libtavrel$abi (>= $version)" <<<"$host_depends" ||
        failed "the downstream package depends on '$host_depends', not libtavrel$abi"
      echo "a downstream package's Depends: $host_depends"
      versioned=$(objdump -T "$host_package/usr/bin/tavrel-c-host" | grep -c "(TAVREL_$abi) " || true)
      [ "$versioned" -ge 7 ] || failed "the downstream host binds $versioned exports in TAVREL_$abi"
    fi

    if [ -n "$linked_host" ]; then
      # libtavrel-dev's CMake package, found in the multiarch folder.
      cmake -S "$linked_host" -B "$work/debian-host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$root/usr" >"$work/debian-host.log" 2>&1 &&
        cmake --build "$work/debian-host" >>"$work/debian-host.log" 2>&1 &&
        echo "a CMake project builds against libtavrel-dev's package" ||
        { cat "$work/debian-host.log"; failed "a CMake project does not build against libtavrel-dev"; }
    fi

    if [ -n "$lintian" ]; then
      # An error fails (lintian's status); the warnings kept are shown.
      status=0
      "$lintian" --pedantic "$work"/*_"$version"-1_*.deb >"$work/lintian.log" 2>&1 || status=$?
      grep -E '^[EW]: ' "$work/lintian.log" | sed 's/^/lintian: /' || true
      [ $status -eq 0 ] || { cat "$work/lintian.log"; failed "lintian: status $status"; }
    fi
    wait "$top_deb" || fail=1
  fi
  wait "$top_tarball" || fail=1
fi
exit $fail
