#!/usr/bin/env bash
# python3-tavrel as a Debian user gets it: installed by dpkg -i beside
# libtavrel0.2, the Python host run by Debian's python3, which finds the
# module in dist-packages and the library by its SONAME, then both removed,
# leaving nothing behind.
#
# As root, where a mount namespace of its own can lay a tmpfs over the
# system's /usr, /etc and /var, dpkg installs into the system as it stands:
# the maintainer scripts run (py3compile, py3clean), the ldconfig trigger
# too, and nothing of it outlives the test. Otherwise into a root of its own
# (dpkg --root, the scripts run without a chroot), in which the system's
# packages that the two depend on are marked installed; the host is then
# pointed at that root's folders.
#   python_deb_test.sh PACKAGES VERSION ABI MULTIARCH PYTHON HOST   (PACKAGES: cpack's folder of .debs)
set -euo pipefail
if [ "${1:-}" = --system ]; then
  mode=system
  shift
fi
packages=$1 version=$2 abi=$3 multiarch=$4 python=$5 host=$6
work=$packages/python-deb
library_package=libtavrel$abi
debs=("$packages/${library_package}_$version-1_"*.deb "$packages/python3-tavrel_$version-1_all.deb")
site=usr/lib/python3/dist-packages
fail=0
failed() { echo "FAIL: $*"; fail=1; }

#   exercise ROOT [NAME=VALUE...]: with dpkg=(...) set, installs both, runs
# the host with the environment given, removes both and looks for what they
# left; ROOT is "" for the system.
exercise() {
  local root=$1 files from left
  shift
  "${dpkg[@]}" -i "${debs[@]}" || failed "dpkg -i ${debs[*]##*/}"
  files=$("${dpkg[@]}" -L python3-tavrel "$library_package" | grep -v '^/\.$') || true
  if [ -z "$root" ]; then
    # The system's py3compile, called by postinst (py3clean, by prerm,
    # removes what it made).
    compiled=("/$site/tavrel/__pycache__/__init__.cpython-"*.pyc)
    [ -f "${compiled[0]}" ] || failed "postinst did not byte-compile the modules"
  fi
  from=$(cd / && env -u PYTHONPATH "$@" "$python" -c 'import tavrel; print(tavrel.__file__)') || true
  [ "$from" = "$root/$site/tavrel/__init__.py" ] || failed "tavrel imported from '$from'"
  # Outside the source tree, with nothing but what is named; the
  # interpreter may write its byte code.
  (cd / && env -u PYTHONPATH -u LD_LIBRARY_PATH -u TAVREL_LIBRARY -u PYTHONDONTWRITEBYTECODE "$@" \
     "$python" "$host") || failed "the Python host against the installed packages"
  "${dpkg[@]}" -r python3-tavrel "$library_package" || failed "dpkg -r"
  left=$(for file in $files; do [ ! -f "$root$file" ] && [ ! -L "$root$file" ] || echo "$file"; done
         [ ! -e "$root/$site/tavrel" ] || echo "/$site/tavrel")
  [ -z "$left" ] || failed "dpkg -r leaves $(echo $left)"
}

if [ "${mode:-}" = system ]; then
  # In the namespace: the system's folders overlaid, written to a tmpfs.
  layer=$work/layer
  mount -t tmpfs tmpfs "$layer"
  for folder in /usr /etc /var; do
    mkdir -p "$layer/upper$folder" "$layer/work$folder"
    mount -t overlay overlay \
      -o "lowerdir=$folder,upperdir=$layer/upper$folder,workdir=$layer/work$folder" "$folder"
  done
  dpkg=(dpkg)
  exercise ""
  exit $fail
fi

rm -rf "$work"
mkdir -p "$work/layer"
# Can this process lay its own file systems over the system's?
probe=$work/probe
mkdir -p "$probe"/{lower,upper,merged}
if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private sh -c \
     "mount -t tmpfs tmpfs '$probe/upper' && mkdir '$probe/upper/u' '$probe/upper/w' &&
      mount -t overlay overlay -o lowerdir='$probe/lower',upperdir='$probe/upper/u',workdir='$probe/upper/w' \
        '$probe/merged'" 2>/dev/null; then
  echo "installing into the system, in a mount namespace of its own"
  unshare -m --propagation private bash "$0" --system "$@" || fail=1
  exit $fail
fi

echo "no mount namespace here: installing into a root of its own"
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$root/var/log"
: >"$admin/available"
# The packages they depend on, as the system has them, every architecture's.
depends=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done |
          tr ',|' '\n\n' | sed 's/^ *//; s/[ :(].*//' | sort -u | grep -vx "$library_package")
# shellcheck disable=SC2086
for package in $(dpkg-query -W -f='${binary:Package}\n' $depends); do
  { dpkg-query -s "$package"; echo; } >>"$admin/status"
  : >"$admin/info/$package.list"
done
# dpkg.cfg's log is a path of the system's own, which --root leaves as it
# is: the root gets one of its own.
dpkg=(dpkg --root="$root" --force-script-chrootless --force-not-root --log="$root/var/log/dpkg.log")
system_log=$(stat -c %s:%Y /var/log/dpkg.log 2>/dev/null) || true
exercise "$root" PYTHONPATH="$root/$site" LD_LIBRARY_PATH="$root/usr/lib/$multiarch"
[ -s "$root/var/log/dpkg.log" ] || failed "dpkg wrote no log into the root"
[ "$(stat -c %s:%Y /var/log/dpkg.log 2>/dev/null)" = "$system_log" ] || failed "dpkg wrote to the system's log"
exit $fail
