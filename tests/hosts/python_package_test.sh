#!/usr/bin/env bash
# The Python package as a host developer installs it: pip from the source
# tree into a fresh virtual environment that has pip alone (no setuptools,
# no wheel) and no registry, then the Python host run from that environment
# against the library of the unpacked package, found by its SONAME as the
# runtime package installs it; the package's sdist installed the same way,
# then the sources as an editable install; and, with no library anywhere,
# the error. First the back-end itself: its
# archives from sources with CRLF line ends, and dated by SOURCE_DATE_EPOCH.
#   python_package_test.sh SOURCE WORK LIBRARY VERSION PYTHON   (LIBRARY: the unpacked libtavrel.so.N)
set -euo pipefail
source=$1 work=$2 library=$3 version=$4 python=$5
fail=0
failed() { echo "FAIL: $*"; fail=1; }

rm -rf "$work"
mkdir -p "$work/runtime"
# The library alone, under its SONAME: no libtavrel.so link beside it.
cp -L "$library" "$work/runtime/"
soname=$(basename "$library")

# A copy of the sources, laid out as in the repository (the licence two
# folders up): a build may write beside them.
copy=$work/tree/bindings/python
mkdir -p "$work/tree/bindings"
cp -r "$source/bindings/python" "$copy"
cp "$source/LICENSE" "$work/tree/"
# The folder copied out alone (where pip before 21.3 builds), with CRLF line
# ends (Git for Windows' core.autocrlf, .gitattributes not honoured): the
# back-end still builds the wheel, without the licence.
cp -r "$copy" "$work/crlf"
find "$work/crlf" -name '*.py' -exec sed -i 's/$/\r/' {} +
crlf=$(cd "$work/crlf" && "$python" -B -c 'import sys, tavrel_build; print(tavrel_build.build_wheel("."))') ||
  failed "a wheel from sources with CRLF line ends"
[ "$crlf" = "tavrel-$version-py3-none-any.whl" ] || failed "the wheel from CRLF sources is '$crlf'"

# With SOURCE_DATE_EPOCH, the sdist and the wheel hold no other time (the
# gzip header's neither) and no name but their members'; set empty, it is
# as if unset.
"$python" -B - "$copy" "$work/dated" <<'EOF' || failed "the archives' times"
import os, struct, sys, tarfile, time, zipfile
sys.path.insert(0, sys.argv[1])
import tavrel_build
out = sys.argv[2]
os.makedirs(out)
os.environ["SOURCE_DATE_EPOCH"] = "1700000000"
sdist = os.path.join(out, tavrel_build.build_sdist(out))
wheel = os.path.join(out, tavrel_build.build_wheel(out))
with open(sdist, "rb") as file:
    header = file.read(10)
flags, stamp = header[3], struct.unpack("<I", header[4:8])[0]
members = {member.mtime for member in tarfile.open(sdist).getmembers()}
dates = {info.date_time for info in zipfile.ZipFile(wheel).infolist()}
bad = []
if (flags, stamp, members) != (0, 1700000000, {1700000000}):
    bad.append("the sdist's gzip flags %d and time %d, its members' times %s" % (flags, stamp, members))
if dates != {time.gmtime(1700000000)[:6]}:
    bad.append("the wheel's times %s" % dates)
os.environ["SOURCE_DATE_EPOCH"] = ""
os.remove(sdist)
try:
    tavrel_build.build_sdist(out)
except ValueError as error:
    bad.append("an empty SOURCE_DATE_EPOCH: %s" % error)
for line in bad:
    print("FAIL:", line)
sys.exit(1 if bad else 0)
EOF

"$python" -m venv "$work/venv"
pip=("$work/venv/bin/pip" --disable-pip-version-check --no-cache-dir --quiet)
"${pip[@]}" uninstall --yes setuptools wheel 2>/dev/null || true
"$work/venv/bin/python" -c 'import setuptools' 2>/dev/null && failed "setuptools stays in the environment"
"$work/venv/bin/python" -c 'import wheel' 2>/dev/null && failed "wheel stays in the environment"
# From outside the repository, nothing on PYTHONPATH, nor TAVREL_LIBRARY.
run() { (cd "$work" && env -u PYTHONPATH -u TAVREL_LIBRARY "$@"); }
installed() {  # WHAT: the package installed in the environment, whole
  local found installed_version folder
  found=$(run "$work/venv/bin/python" -c \
    'import os, tavrel; print(tavrel.__version__, os.path.dirname(tavrel.__file__))') || true
  echo "installed from $1: $found"
  read -r installed_version folder <<<"$found"
  [ "$installed_version" = "$version" ] || failed "the package's version is '$installed_version', not $version"
  case $folder in "$work"/venv/*) ;; *) failed "tavrel imported from '$folder', not the environment" ;; esac
  [ -f "$folder/py.typed" ] || failed "the package from $1 carries no py.typed"
  cmp -s "$folder-$version.dist-info/licenses/LICENSE" "$source/LICENSE" ||
    failed "the package from $1 carries no licence"
}

"${pip[@]}" install --no-index "$copy" || failed "pip install"
installed "the source tree"
run env LD_LIBRARY_PATH="$work/runtime" "$work/venv/bin/python" "$source/tests/hosts/python_host.py" ||
  failed "the Python host from the environment"

# The sdist, made by the package's own back-end, builds the same way.
mkdir "$work/sdist"
sdist=$(cd "$copy" && "$python" -c 'import sys, tavrel_build; print(tavrel_build.build_sdist(sys.argv[1]))' \
        "$work/sdist") || failed "the sdist"
"${pip[@]}" install --no-index --force-reinstall "$work/sdist/$sdist" || failed "pip install $sdist"
installed "$sdist"

# Editable (pip 21.3 or later): the package imported from the sources.
"${pip[@]}" install --no-index --editable "$copy" || failed "pip install --editable"
found=$(run "$work/venv/bin/python" -c 'import tavrel; print(tavrel.__file__)') || true
[ "$found" = "$copy/tavrel/__init__.py" ] || failed "the editable install imports tavrel from '$found'"

if ldconfig -p | grep -qF "$soname "; then
  echo "the system's loader has $soname: no test of a missing library"
else
  message=$(run env -u LD_LIBRARY_PATH "$work/venv/bin/python" -c 'import tavrel; tavrel.Monitor()' 2>&1) &&
    failed "a Monitor made with no library anywhere"
  echo "with no library: ${message##*$'\n'}"
  grep -q '^tavrel\.LibraryNotFoundError: .*libtavrel0\.2.*TAVREL_LIBRARY' <<<"$message" ||
    failed "the error for a missing library does not say what to install"
fi
exit $fail
