#!/usr/bin/env python3
"""The layering check refuses what breaks the floors and lets the rest be:
each case is a small tree of two files, one including the other."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import check_layers  # noqa: E402

# (including file, its include line, the included file, refused)
CASES = [
    # Down the floors, and within one.
    ("module/exports.cpp", '#include "monitor/usage_monitor.h"', "monitor/usage_monitor.h", False),
    ("process/table.h", '#include "base/intrusive_list.h"', "base/intrusive_list.h", False),
    ("text/utf.cpp", '#include "utf.h"', "text/utf.h", False),
    ("linux/system_linux.cpp", '#include "platform/backend_posix.h"', "platform/backend_posix.h",
     False),
    ("tests/unit/table_test.cpp", '#include "process/table.h"', "process/table.h", False),
    # Up the floors: directly, beside the includer, and through "..".
    ("text/bounded_string.h", '#include "process/table.h"', "process/table.h", True),
    ("base/intrusive_list.h", '#include "win32/win32.h"', "win32/win32.h", True),
    ("win32/seam.h", '#include "../entrypoints/entry_points.h"', "entrypoints/entry_points.h",
     True),
    # Across what the layout keeps apart.
    ("process/table.h", '#include "platform/intrusive_list.h"', "platform/intrusive_list.h", True),
    ("win32/win32_posix.h", '#include "platform/kernel_posix.h"', "platform/kernel_posix.h", True),
    ("platform/kernel_posix.cpp", '#include "linux/procfs_linux.h"', "linux/procfs_linux.h", True),
    ("include/tavrel.h", '#include "win32/win32.h"', "win32/win32.h", True),
    ("tools/top/top.cpp", '#include "monitor/usage_monitor.h"', "monitor/usage_monitor.h", True),
    ("monitor/usage_monitor.cpp", '#include "tests/double/script.h"', "tests/double/script.h",
     True),
    # A folder the layout does not name.
    ("extra/thing.cpp", '#include "win32/win32.h"', "win32/win32.h", True),
    # System headers: the portable floors' are the C++ standard library's.
    ("monitor/usage_monitor.cpp", "#include <unistd.h>", None, True),
    ("monitor/usage_monitor.cpp", "#include <atomic>", None, False),
    ("linux/system_linux.cpp", "#include <linux/types.h>", None, False),
    # A file the build makes is no floor's.
    ("linux/iterator.c", '#include "iterator.skel.h"', None, False),
]


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as out:
        out.write(text)


class CheckLayersTest(unittest.TestCase):
    def test_each_include_is_refused_exactly_when_it_breaks_the_floors(self):
        for including, line, included, refused in CASES:
            with self.subTest(including=including, line=line), \
                    tempfile.TemporaryDirectory() as root:
                write(root, including, f"// a source\n{line}\n")
                if included is not None:
                    write(root, included, "// included\n")
                faults = check_layers.check(root)
                self.assertEqual(bool(faults), refused, faults)
                if refused:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertTrue(faults[0].startswith(f"{including}:2: "), faults[0])


if __name__ == "__main__":
    unittest.main()
