#!/usr/bin/env python3
"""The floors of the house, kept by the build: every quoted include of every
C and C++ file is checked against the table below, which is README's layout.

The module's code runs one way, top floor first: a folder includes itself
and the folders below it, never one above. The emulation and the Linux
backend implement win32/ and are included by no floor of it. The public
header includes nothing of ours. Tests, benchmarks and fuzz targets may use
anything; nothing of the product includes them. The portable floors include
no system header beyond the C++ standard library's: the system is reached
through win32/ alone.

    check_layers.py [ROOT]

Prints one line per include the table does not allow and exits 1; exits 0
when every include keeps to its floor.
"""

import os
import re
import subprocess
import sys

# The module's code, from the top floor down.
FLOORS = ["module", "monitor", "process", "imagepath", "entrypoints", "text", "win32", "base"]

# What each folder may include besides itself.
ALLOWED = {floor: set(FLOORS[i + 1:]) | {"include"} for i, floor in enumerate(FLOORS)}
ALLOWED.update({
    # The bottom floor: general-purpose pieces, which know nothing of ours.
    "base": set(),
    # The Win32 surface emulated off Windows, and its Linux backend.
    "platform": {"win32", "base"},
    "linux": {"platform", "win32", "text", "base"},
    # The public header, for hosts.
    "include": set(),
    # tavrel-top, a host: the public header, and text/'s conversions.
    "tools": {"include", "text", "base"},
    # Everything is theirs to use; nothing of the product includes them.
    "tests": None,
    "bench": None,
    "fuzz": None,
})

# Single includes across the floors that the table does not allow, each with
# its reason: (including file, included file) -> why.
EXCEPTIONS = {}

# Folders whose angle-bracket includes must be the C++ standard library's
# (no extension): the portable code and the bottom floor.
PORTABLE = set(FLOORS) - {"win32"}

SOURCE_SUFFIXES = (".h", ".hpp", ".inc", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def source_files(root):
    """The C and C++ files of the tree, relative to `root`: in a git checkout
    those git tracks and the untracked ones it does not ignore."""
    if os.path.isdir(os.path.join(root, ".git")) or os.path.isfile(os.path.join(root, ".git")):
        listed = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
            check=True, capture_output=True).stdout.decode().split("\0")
        files = [name for name in listed if name]
    else:
        files = []
        for folder, subfolders, names in os.walk(root):
            subfolders[:] = [s for s in subfolders if not s.startswith(".") and s != "build"]
            files += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return sorted(f for f in files if f.endswith(SOURCE_SUFFIXES) and os.path.isfile(
        os.path.join(root, f)))


def resolve(root, including, written):
    """The file a quoted include names, relative to `root`, searched as the
    compiler does (beside the including file, then from the root); None for
    a file outside the tree (one the build makes)."""
    for base in (os.path.dirname(including), ""):
        candidate = os.path.normpath(os.path.join(base, written))
        if not candidate.startswith("..") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def folder_of(path):
    return path.split(os.sep, 1)[0] if os.sep in path else ""


def describe(folder):
    allowed = ALLOWED[folder]
    if not allowed:
        return f"{folder}/ includes nothing outside itself"
    return f"{folder}/ may include " + ", ".join(f"{a}/" for a in sorted(allowed))


def check(root):
    faults = []
    for path in source_files(root):
        folder = folder_of(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            lines = source.readlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            where = f"{path}:{number}"
            bracket, written = match.groups()
            if bracket == "<":
                if folder in PORTABLE and "." in os.path.basename(written):
                    faults.append(f"{where}: includes <{written}>: portable code reaches the "
                                  "system through win32/ only")
                continue
            target = resolve(root, path, written)
            if target is None:
                continue
            to = folder_of(target)
            if to == folder:
                continue
            if folder not in ALLOWED:
                faults.append(f"{where}: {folder or 'the root'}/ is no folder of the layout: "
                              "give it its place in README's layout and in this table")
                continue
            allowed = ALLOWED[folder]
            if allowed is None or to in allowed or (path, target) in EXCEPTIONS:
                continue
            if folder in FLOORS and to in FLOORS:
                why = "a floor above it"
            elif to in ("tests", "bench", "fuzz"):
                why = "what only tests use"
            else:
                why = "what the layout keeps apart"
            faults.append(f"{where}: includes {target}, {why} ({describe(folder)})")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) break the layering (README, Layout; "
              "tests/layering/check_layers.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
