#!/usr/bin/env bash
# The Python package as a host developer installs it: pip from the source
# tree into a fresh virtual environment, with no registry (setuptools and
# wheel from the system), then the Python host run from that environment
# against the library of the unpacked package, found by its SONAME as the
# runtime package installs it; and, with no library anywhere, the error.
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

# A copy of the sources: the build writes beside them.
cp -r "$source/bindings/python" "$work/source"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-index --no-build-isolation --no-cache-dir --quiet \
  --disable-pip-version-check "$work/source" || failed "pip install"
# From outside the repository, nothing on PYTHONPATH, nor TAVREL_LIBRARY.
run() { (cd "$work" && env -u PYTHONPATH -u TAVREL_LIBRARY "$@"); }
installed=$(run "$work/venv/bin/python" -c \
  'import os, tavrel; print(tavrel.__version__, os.path.dirname(tavrel.__file__))') || true
echo "installed: $installed"
read -r installed_version folder <<<"$installed"
[ "$installed_version" = "$version" ] || failed "the package's version is '$installed_version', not $version"
case $folder in "$work"/venv/*) ;; *) failed "tavrel imported from '$folder', not the environment" ;; esac
[ -f "$folder/py.typed" ] || failed "the package carries no py.typed"

run env LD_LIBRARY_PATH="$work/runtime" "$work/venv/bin/python" "$source/tests/hosts/python_host.py" ||
  failed "the Python host from the environment"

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
