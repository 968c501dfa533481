"""A Python host of the module through the tavrel package (bindings/python):
prints the figures and checks them against the system's own (the memory
load, this interpreter in the process table with its path, name and CPU
time, no CPU figure before the first sample), and the package's handling of
the record: its layout, a path with a lone surrogate, the short name.
    PYTHONPATH=bindings/python python3 tests/hosts/python_host.py [MODULE]
or, with the package installed and the module where it looks,
    python3 tests/hosts/python_host.py
Exit status 0 when all agree."""

import ctypes
import os
import struct
import sys
import time

import tavrel


def memory_load():
    """As the kernel counts it: memory not available, of the total."""
    fields = {}
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            name, value = line.split(":", 1)
            fields[name] = int(value.split()[0])
    return (fields["MemTotal"] - fields["MemAvailable"]) * 100 // fields["MemTotal"]


def main():
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)
            print("FAIL:", what)

    # The binding's own side: the record as the module lays it out, and
    # UTF-16 decoded from 16-bit units whatever the size of wchar_t.
    check(ctypes.sizeof(tavrel.ProcessUsageRecord) == 568, "a record of 568 bytes")
    units = [0x2F, 0xE9, 0xD83D, 0xDE00, 0x78, 0xD800, 0x79, 0, 0x7A]
    path_bytes = struct.pack("<%dH" % tavrel.IMAGE_PATH_LENGTH,
                             *(units + [0] * (tavrel.IMAGE_PATH_LENGTH - len(units))))
    check(tavrel._path(path_bytes) == "/\u00e9\U0001F600x\ufffdy",
          "a path read up to its NUL, a pair joined, a lone surrogate replaced")
    path = "/\u00e9\U0001F600x\ufffdy"
    records = struct.pack("<I544sIqq", 7, path_bytes, 12, 25000000, 0) + struct.pack(
        "<I544sIqq", 8, "[kworker/0:1]".encode("utf-16-le"), 0, 0, 0)
    check(tavrel._decode(records) == [tavrel.Process(7, 12, path, 2.5, path[1:]),
                                      tavrel.Process(8, 0, "[kworker/0:1]", None, "kworker/0:1")],
          "records cut from the array's bytes, CPU time in seconds, None for 0")
    check(tavrel.Process(9, 1, "/bin/sh") == (9, 1, "/bin/sh", None, ""),
          "a Process made from pid, cpu and path alone")
    # The short name: the path's last part, or the name in brackets or
    # parentheses whole.
    for path, name in (("/usr/bin/python3.11", "python3.11"), ("[kworker/0:1]", "kworker/0:1"),
                       ("(sshd)", "sshd"), ("(a) (deleted)", "a) (deleted"), ("(sshd]", "(sshd]"),
                       ("", ""), ("/", ""), ("[sshd", "[sshd"), ("/a b/c (deleted)", "c"),
                       ("/a/c (deleted) (deleted)", "c (deleted)"), ("/a/c (deleted).x", "c (deleted).x"),
                       ("/x/C:\\y\\z.exe", "C:\\y\\z.exe")):  # a backslash is no separator here
        check(tavrel._name(path) == name, "the name of %r is %r, not %r" % (path, name, tavrel._name(path)))

    # Some CPU time of this process's own, for the module to read.
    spin_until = time.process_time() + 0.05
    while time.process_time() < spin_until:
        pass
    path = sys.argv[1] if len(sys.argv) > 1 else None
    with tavrel.Monitor(path) as monitor:
        check(monitor.wait_ready(10), "the first figures within 10 s")
        processes = monitor.processes()
        cpu, memory = monitor.cpu_memory()
        system_memory = memory_load()
    print("cpu %d%%, memory %s%% (the system says %d%%), %d processes"
          % (cpu, memory, system_memory, len(processes)))
    check(0 <= cpu <= 100, "a CPU figure within 0..100")
    check(memory is not None and abs(memory - system_memory) <= 2, "the system's memory load")
    check(processes == sorted(processes, key=lambda process: -process.cpu), "sorted by CPU usage")
    own = [process for process in processes if process.pid == os.getpid()]
    check(len(own) == 1, "this interpreter in the table")
    if own:
        print("this interpreter:", own[0])
        executable = os.path.realpath("/proc/self/exe")
        check(own[0].path == executable, "this interpreter's path")
        check(own[0].name == os.path.basename(executable), "this interpreter's name")
        # Read by the module before now: at most the time this process has
        # used. Both count the kernel's clock ticks, compared as such: the
        # float sum of os.times() may fall short of the same ticks by a bit.
        tick = os.sysconf("SC_CLK_TCK")
        used = sum(round(seconds * tick) for seconds in os.times()[:2])
        read = None if own[0].cpu_time is None else round(own[0].cpu_time * tick)
        check(read is not None and 0 < read <= used,
              "this interpreter's CPU time, %s s, within 0..%d ticks of 1/%d s" % (own[0].cpu_time, used, tick))
    check(all(isinstance(process.path, str) for process in processes), "every path a str")
    # The monitor is gone with the block; a new one starts afresh.
    with tavrel.Monitor(path) as monitor:
        check(monitor.cpu_memory()[0] is None, "no CPU figure before the first sample")
        check(monitor.processes() == [], "a new monitor without a table yet")
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
