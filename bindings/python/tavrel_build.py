"""The build back-end of the tavrel package, with nothing but the standard
library: pip builds the wheel from this folder with no setuptools or wheel
installed, and with no registry to fetch them from (pyproject.toml names it,
and asks for no build requirements).

The wheel is pure Python, tagged py3-none-any: the tavrel package (its
modules and py.typed) and its dist-info (METADATA, WHEEL, RECORD, and the
licence in licenses/). The same files, unpacked, make the Debian package's,
but for the licence, which the package's copyright file holds:
    python3 tavrel_build.py install FOLDER     (FOLDER: a dist-packages)
An editable install (pip install -e, pip 21.3 or later) gets a wheel whose
.pth file puts this folder on sys.path: the package imports from its sources.
"""

import base64
import csv
import gzip
import hashlib
import io
import locale
import os
import re
import sys
import tarfile
import time
import zipfile

__all__ = ["build_editable", "build_sdist", "build_wheel", "get_requires_for_build_editable"]

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "tavrel"

# The core metadata, besides the version (tavrel.__version__) and the
# description (README.md).
METADATA = (
    ("Summary", "How busy the machine is, from the tavrel module: system CPU and memory load, "
                "and the running processes"),
    ("Author", "The tavrel developers"),
    ("License", "MIT"),
    ("Classifier", "License :: OSI Approved :: MIT License"),
    ("Classifier", "Operating System :: POSIX :: Linux"),
    ("Classifier", "Operating System :: Microsoft :: Windows"),
    ("Classifier", "Programming Language :: Python :: 3"),
    ("Classifier", "Typing :: Typed"),
    ("Requires-Python", ">=3.8"),
    ("Description-Content-Type", "text/markdown"),
)
# What the sdist holds besides the package: everything a build needs.
SDIST_FILES = ("pyproject.toml", "README.md", "tavrel_build.py")


def _read(path):
    with open(os.path.join(HERE, path), "rb") as file:
        return file.read()


def _version():
    found = re.search(rb'^__version__ = "([^"]+)"\r?$', _read(os.path.join(NAME, "__init__.py")), re.M)
    if found is None:
        raise RuntimeError("tavrel/__init__.py sets no __version__")
    return found.group(1).decode("ascii")


def _package_files():
    """The package's files, as the names they have in the wheel."""
    names = sorted(name for name in os.listdir(os.path.join(HERE, NAME))
                   if name.endswith(".py") or name == "py.typed")
    return ["%s/%s" % (NAME, name) for name in names]


def _licence():
    """The licence's text: beside this file in an sdist, else the
    repository's, two folders up from bindings/python; None where this folder
    was copied out alone (pip before 21.3 builds in such a copy)."""
    if os.path.isfile(os.path.join(HERE, "LICENSE")):
        return _read("LICENSE")
    parent = os.path.dirname(HERE)
    repository = os.path.join(os.pardir, os.pardir, "LICENSE")
    if (os.path.basename(HERE), os.path.basename(parent)) == ("python", "bindings") and \
            os.path.isfile(os.path.join(HERE, repository)):
        return _read(repository)
    return None


def _metadata(version):
    lines = ["Metadata-Version: 2.1", "Name: " + NAME, "Version: " + version]
    lines += ["%s: %s" % field for field in METADATA]
    return ("\n".join(lines) + "\n\n").encode("utf-8") + _read("README.md")


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _wheel_contents(payload, licence=True):
    """Every file of a wheel, (name, bytes): the payload given, then the
    dist-info, RECORD last; the licence in it unless told not to, or where
    there is none to be found."""
    version = _version()
    dist_info = "%s-%s.dist-info" % (NAME, version)
    files = list(payload)
    files.append((dist_info + "/METADATA", _metadata(version)))
    files.append((dist_info + "/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: tavrel_build %s\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
        % version).encode("ascii")))
    text = _licence() if licence else None
    if text is not None:
        files.append((dist_info + "/licenses/LICENSE", text))
    elif licence:
        sys.stderr.write("tavrel_build: no LICENSE beside this folder or in its repository: "
                         "the wheel carries no licence\n")
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for name, data in files:
        writer.writerow((name, _digest(data), len(data)))
    writer.writerow((dist_info + "/RECORD", "", ""))
    files.append((dist_info + "/RECORD", record.getvalue().encode("utf-8")))
    return files


def _package():
    return [(name, _read(name)) for name in _package_files()]


def _timestamp():
    """SOURCE_DATE_EPOCH when set and not empty, so that the same sources give
    the same archive; zip cannot go below 1980."""
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not value:
        return max(int(time.time()), 315532800)
    try:
        return max(int(value), 315532800)
    except ValueError:
        raise ValueError("SOURCE_DATE_EPOCH is %r, not a whole number of seconds" % value) from None


def _write_wheel(wheel_directory, files):
    name = "%s-%s-py3-none-any.whl" % (NAME, _version())
    stamp = time.gmtime(_timestamp())[:6]
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data in files:
            info = zipfile.ZipInfo(member, stamp)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _wheel_contents(_package()))


def get_requires_for_build_editable(config_settings=None):
    return []


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # site reads a .pth file in the locale's encoding, from 3.13 UTF-8 first.
    encoding = "utf-8" if sys.version_info >= (3, 13) else locale.getpreferredencoding(False)
    try:
        line = (HERE + "\n").encode(encoding)
    except UnicodeEncodeError:
        raise ValueError("tavrel_build: this folder's path, %r, cannot be written in the "
                         "encoding this Python reads .pth files in (%s)" % (HERE, encoding)) from None
    return _write_wheel(wheel_directory, _wheel_contents([("_%s.pth" % NAME, line)]))


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    top = "%s-%s" % (NAME, version)
    licence = _licence()
    if licence is None:
        raise RuntimeError("tavrel_build: no LICENSE beside this folder or in its repository, "
                           "for the sdist")
    files = [("PKG-INFO", _metadata(version)), ("LICENSE", licence)]
    files += [(name, _read(name)) for name in SDIST_FILES + tuple(_package_files())]
    name = top + ".tar.gz"
    stamp = _timestamp()
    # The gzip header's time too, and no file name in it.
    with open(os.path.join(sdist_directory, name), "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=stamp) as compressed, \
            tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as sdist:
        for member, data in files:
            info = tarfile.TarInfo("%s/%s" % (top, member))
            info.size, info.mtime, info.mode = len(data), stamp, 0o644
            sdist.addfile(info, io.BytesIO(data))
    return name


def install(folder):
    """Writes the wheel's files below folder, as an installer unpacks it,
    without the licence (the Debian package's copyright file holds it)."""
    for member, data in _wheel_contents(_package(), licence=False):
        path = os.path.join(folder, *member.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(data)
        os.chmod(path, 0o644)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "install":
        sys.exit("usage: python3 tavrel_build.py install FOLDER")
    install(sys.argv[2])
