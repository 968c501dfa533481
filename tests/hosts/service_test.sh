#!/usr/bin/env bash
# tavrel-top's service as Debian installs it, in a throwaway copy of this
# machine (an overlay of / in a mount namespace of its own, entered by
# chroot), so that nothing of it stays behind:
#   service_test.sh PACKAGES WORK VERSION
# PACKAGES holds the .debs of tavrel_packages. Installing libtavrel and
# tavrel-top makes the service's user and enables the unit; systemd-analyze
# verify finds nothing to say of the unit; the unit's command line, with the
# options of /etc/default/tavrel-top, run as its user answers a scrape and
# ends at SIGTERM; removing tavrel-top masks the unit, installing it again
# unmasks and enables it; purging it removes the user, its group, the
# unit's link and mask and the conffile. systemd need not run: the unit is not
# started. Exits 77 (skipped) where the copy cannot be made (not root, no
# overlay file system).
set -euo pipefail
packages=$1 work=$2 version=$3
user=_tavrel-top

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: making the copy of the machine takes root"
    exit 77
  fi
  rm -rf "$work"
  mkdir -p "$work/upper" "$work/lower-work" "$work/root"
  exec unshare --mount --propagation private "$0" --inside "$packages" "$work" "$version"
fi
shift
packages=$1 work=$2 version=$3
root=$work/root
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/lower-work" "$root" 2>"$work/mount.log"; then
  echo "SKIP: no overlay of /: $(cat "$work/mount.log")"
  exit 77
fi
for folder in proc dev sys; do mount --rbind "/$folder" "$root/$folder"; done
in_root() { chroot "$root" "$@"; }
fail=0
failed() { echo "FAIL: $*"; fail=1; }

mkdir -p "$root/tmp/tavrel-debs"
cp "$packages/libtavrel0.2_$version-1_"*.deb "$packages/tavrel-top_$version-1_"*.deb "$root/tmp/tavrel-debs/"
if ! in_root sh -c 'dpkg -i /tmp/tavrel-debs/*.deb' >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  failed "the packages do not install"
  exit 1
fi

# The user: a system one, without a home or a shell.
entry=$(in_root getent passwd "$user") || failed "no user $user after installing"
IFS=: read -r _ _ uid _ _ home shell <<<"${entry:-::::::}"
[ "${uid:-0}" -gt 0 ] && [ "$uid" -lt 1000 ] || failed "$user is not a system user: $entry"
[ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] || failed "$user has a home or a shell: $entry"
in_root getent group "$user" >/dev/null || failed "no group $user after installing"
wants=etc/systemd/system/multi-user.target.wants/tavrel-top.service
[ "$(readlink "$root/$wants")" = /lib/systemd/system/tavrel-top.service ] ||
  failed "the unit is not enabled: $wants"
echo "installed: $entry; enabled"

# The unit as systemd reads it.
if verified=$(in_root systemd-analyze verify --man=no /lib/systemd/system/tavrel-top.service 2>&1) &&
   [ -z "$verified" ]; then
  echo "systemd-analyze verify: nothing to say"
else
  failed "systemd-analyze verify: $verified"
fi

# The unit's command line, with its options, run as its user; a free port
# of this test's own in place of the default one, and every path a series of its
# own (a later option wins).
unit=$root/lib/systemd/system/tavrel-top.service
command=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$(sed -n 's/^User=//p' "$unit")" = "$user" ] || failed "the unit does not run as $user"
[ "$(sed -n 's/^EnvironmentFile=//p' "$unit")" = /etc/default/tavrel-top ] ||
  failed "the unit does not read /etc/default/tavrel-top"
# chroot, setpriv and sh each run the next in their place: one process.
chroot "$root" setpriv --reuid="$user" --regid="$user" --clear-groups --no-new-privs \
  sh -c ". /etc/default/tavrel-top; exec $command --listen 127.0.0.1:0 --metrics-paths 100000" \
  >"$work/service.out" 2>"$work/service.err" &
service=$!
python3 - "$work/service.out" "$user" <<'PY' || fail=1
import os, re, sys, time, urllib.request
out, user = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 20
address = None
while time.monotonic() < deadline and address is None:
    with open(out) as lines:
        found = re.search(r"serving (http://\S+)", lines.read())
    address = found.group(1) if found else time.sleep(0.2)
if address is None:
    sys.exit("FAIL: the service printed no address: " + open(out).read())
text = ""
while time.monotonic() < deadline and not re.search(r"^tavrel_processes \d", text, re.M):
    with urllib.request.urlopen(address, timeout=2) as answer:
        text = answer.read().decode()
    time.sleep(0.3)
if not re.search(r"^tavrel_processes \d", text, re.M):
    sys.exit("FAIL: no figures scraped from " + address)
# Its own process by its path; another user's (root's, pid 1's) by its name
# in parentheses.
paths = set(re.findall(r'^tavrel_executable_cpu_percent\{path="([^"]*)"\}', text, re.M))
if "/usr/bin/tavrel-top" not in paths or not any(p.startswith("(") for p in paths):
    sys.exit(f"FAIL: not its own path and other users' names: {sorted(paths)[:20]}")
print(f"the unit's command line as {user} answers {address}: {len(paths)} paths, "
      f"{sum(p.startswith('(') for p in paths)} of them names in parentheses")
PY
owner=$(stat -c %u "/proc/$service")
[ "$owner" = "$uid" ] || failed "the service ran as user $owner, not $user ($uid)"
kill -TERM "$service"
status=0
wait "$service" || status=$?
[ "$status" -eq 0 ] || failed "the service ended with status $status at SIGTERM: $(cat "$work/service.err")"

# Removed, the unit is masked; installed again, unmasked and enabled.
mask=etc/systemd/system/tavrel-top.service
in_root dpkg --remove tavrel-top >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; failed "remove failed"; }
[ "$(readlink "$root/$mask")" = /dev/null ] || failed "the removed unit is not masked: $mask"
in_root sh -c 'dpkg -i /tmp/tavrel-debs/tavrel-top_*.deb' >"$work/reinstall.log" 2>&1 ||
  { cat "$work/reinstall.log"; failed "installing again failed"; }
[ ! -e "$root/$mask" ] && [ ! -L "$root/$mask" ] || failed "the unit installed again is still masked"
[ "$(readlink "$root/$wants")" = /lib/systemd/system/tavrel-top.service ] ||
  failed "the unit installed again is not enabled: $wants"
echo "removed: masked; installed again: unmasked, enabled"

# Purged, the package takes its user, group, link, mask and conffile with it.
in_root dpkg --purge tavrel-top >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; failed "purge failed"; }
! in_root getent passwd "$user" >/dev/null || failed "$user is left after purging"
! in_root getent group "$user" >/dev/null || failed "the group $user is left after purging"
[ ! -e "$root/$wants" ] && [ ! -L "$root/$wants" ] || failed "the unit's link is left after purging"
[ ! -e "$root/$mask" ] && [ ! -L "$root/$mask" ] || failed "the unit's mask is left after purging"
[ ! -e "$root/etc/default/tavrel-top" ] || failed "/etc/default/tavrel-top is left after purging"
echo "purged: no user, group, link, mask or conffile left"
exit $fail
