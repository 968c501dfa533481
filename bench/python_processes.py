"""What the Python package's processes() costs: the decode of an array of N
records made here (paths of about 40 characters), apart from the module, and
a real Monitor's processes() on this machine, the module's snapshot included.
    PYTHONPATH=bindings/python /usr/bin/python3 bench/python_processes.py build/linux/libtavrel.so"""

import struct
import sys
import time

import tavrel


def best(function, repetitions=7):
    """The least and the median of the repetitions' times, in milliseconds."""
    times = []
    for _ in range(repetitions):
        started = time.perf_counter()
        function()
        times.append(1000 * (time.perf_counter() - started))
    times.sort()
    return times[0], times[len(times) // 2]


def main():
    for count in (2145, 9195):
        data = b"".join(
            struct.pack("<I544sIqq", pid, ("/usr/lib/program-%d/bin/exe%d" % (pid, pid % 977))
                        .encode("utf-16-le"), pid % 5, 123456, 0)
            for pid in range(1, count + 1))
        print("decode of %d records: least %.1f ms, median %.1f ms"
              % ((count,) + best(lambda: tavrel._decode(data))))
    with tavrel.Monitor(sys.argv[1] if len(sys.argv) > 1 else None) as monitor:
        monitor.wait_ready(10)
        count = len(monitor.processes())
        print("processes() of this machine's %d: least %.1f ms, median %.1f ms"
              % ((count,) + best(monitor.processes)))


if __name__ == "__main__":
    main()
