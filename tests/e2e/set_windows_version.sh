#!/bin/sh
# Sets a Wine prefix to one Windows and checks what the native version query
# then reports:
#   set_windows_version.sh WINE_RUN PREFIX VERSION BUILD PROBE EXPECTED
# VERSION is winecfg's name of a Windows; BUILD, unless "-", replaces its
# build number in the registry, where Wine reads it (Wine 8 has no Windows 11
# of its own). PROBE prints what the version query reports.
set -eu
wine_run=$1 prefix=$2 version=$3 build=$4 probe=$5 expected=$6
"$wine_run" "$prefix" winecfg -v "$version"
if [ "$build" != - ]; then
  for name in CurrentBuild CurrentBuildNumber; do
    "$wine_run" "$prefix" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' \
      /v "$name" /d "$build" /f >/dev/null
  done
fi
reported=$("$wine_run" "$prefix" "$probe" | tr -d '\r')
setting=$version
[ "$build" = - ] || setting="$version with build $build"
echo "Wine set to $setting: the version query reports $reported"
[ "$reported" = "$expected" ]
