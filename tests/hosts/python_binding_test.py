"""The Python package's own rules, against the real module: where it finds the
library and what it says when it finds none, one answer for every query of a
Monitor that is not open, every Monitor sharing the module's one monitor, the
figures a psutil user looks for (None before the first sample, a busy child's
CPU seconds and name, a deleted executable's name, the processor count), and a close that waits for a
query under way on another thread (run under AddressSanitizer too, where a
query into a destroyed monitor is an error).
    PYTHONPATH=bindings/python python3 tests/hosts/python_binding_test.py MODULE VERSION
Exit status 0 when every check holds."""

import ctypes
import ctypes.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import tavrel

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def refused(query):
    try:
        query()
    except tavrel.NotOpenError:
        return True
    return False


def no_monitor(library):
    return library.GetCpuMemoryUsage((ctypes.c_int32 * 2)()) == 0


def finding(module):
    folder = os.path.dirname(os.path.abspath(module))
    saved = os.environ.pop(tavrel.ENVIRONMENT_VARIABLE, None)
    try:
        for value, what in ((module, "the library"), (folder, "its folder")):
            os.environ[tavrel.ENVIRONMENT_VARIABLE] = value
            check(tavrel.load().fnTavrel() == 42, "%s named by %s" % (what, tavrel.ENVIRONMENT_VARIABLE))
        for value, lacks in (("/nonexistent/libtavrel.so.0.2", "could not be loaded"),
                             (ctypes.util.find_library("m") or "libm.so.6", "it has no Init export")):
            os.environ[tavrel.ENVIRONMENT_VARIABLE] = value
            try:
                tavrel.Monitor()
                check(False, "%s=%s refused" % (tavrel.ENVIRONMENT_VARIABLE, value))
            except tavrel.LibraryNotFoundError as error:
                print(error)
                check(lacks in str(error) and tavrel.ENVIRONMENT_VARIABLE in str(error)
                      and "libtavrel0.2" in str(error), "a bad %s told, with what to install" % value)
    finally:
        os.environ.pop(tavrel.ENVIRONMENT_VARIABLE, None)
        if saved is not None:
            os.environ[tavrel.ENVIRONMENT_VARIABLE] = saved


def sharing(module):
    first, second = tavrel.Monitor(module), tavrel.Monitor(module)
    library = first.library
    for name, query in (("cpu_memory", first.cpu_memory), ("processes", first.processes),
                        ("wait_ready", lambda: first.wait_ready(0))):
        check(refused(query), "%s before the Monitor opens refused" % name)

    # A busy child from before the start: its CPU figure is in once wait_ready
    # returns, a cycle after the table's first, and its CPU time grows with
    # every cycle, never above the time it has lived.
    born = time.monotonic()
    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    # And one whose executable is deleted once it runs: its path says so,
    # its name does not.
    folder = os.path.realpath(tempfile.mkdtemp())
    copy = os.path.join(folder, "tavrel-sleeper")
    shutil.copy(shutil.which("sleep"), copy)
    sleeper = subprocess.Popen([copy, "60"])
    os.remove(copy)
    os.rmdir(folder)
    with first, second:
        try:
            cpu, memory = first.cpu_memory()
            check(cpu is None and memory is not None,
                  "before the first sample (None, memory), not %r" % ((cpu, memory),))
            check(first.wait_ready(10), "the first figures within 10 s")
            check(first.cpu_memory()[0] is not None, "a CPU figure once ready")
            child = [p for p in first.processes() if p.pid == busy.pid]
            check(child and child[0].cpu > 0, "the busy child's share once ready: %s" % child)
            times = [child[0].cpu_time] if child else []
            deadline = time.monotonic() + 5
            while len(times) < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
                now = [p.cpu_time for p in first.processes() if p.pid == busy.pid]
                if now and now[0] != times[-1]:
                    times.append(now[0])
            age = time.monotonic() - born
            check(len(times) == 3 and None not in times and 0 < times[0] < times[1] < times[2] <= age,
                  "the busy child's CPU time grows over the cycles, within its age of %.2f s: %s"
                  % (age, times))
            executable = os.path.basename(os.path.realpath(sys.executable))
            check(child and child[0].name == executable,
                  "the busy child's name is %r: %s" % (executable, child))
            deleted = [p for p in first.processes() if p.pid == sleeper.pid]
            check(deleted and deleted[0].path == copy + " (deleted)" and deleted[0].name == "tavrel-sleeper",
                  "a deleted executable's path and name: %s" % deleted)
        finally:
            for child_process in (busy, sleeper):
                child_process.kill()
                child_process.wait()
        processors = sum(1 for line in open("/proc/stat") if re.match(r"cpu[0-9]", line))
        check(tavrel.cpu_count() == processors,
              "cpu_count() %d, /proc/stat's %d processors" % (tavrel.cpu_count(), processors))
        own = os.getpid()
        check(any(p.pid == own for p in first.processes()) and any(p.pid == own for p in second.processes()),
              "both read the one table")
        first.close()
        check(first.closed and not second.closed, "one closed, the other not")
        check(refused(first.cpu_memory) and refused(first.processes), "a closed Monitor refuses its queries")
        first.close()
        check(any(p.pid == own for p in second.processes()), "the other keeps its table through both closes")

        # A query under way while the last Monitor closes: the module's call is
        # held until the close is waiting, and then gets the whole table.
        real = library.GetProcessUsage
        module_state = second._module
        entered = threading.Event()
        answer = {}

        def held(*arguments):
            entered.set()
            deadline = time.monotonic() + 10
            while not module_state.closing and time.monotonic() < deadline:
                time.sleep(0.001)
            answer["closing"] = module_state.closing
            return real(*arguments)

        def reader():
            answer["first"] = second.processes()
            answer["then refused"] = refused(second.processes)

        library.GetProcessUsage = held
        try:
            thread = threading.Thread(target=reader)
            thread.start()
            check(entered.wait(10), "the reader inside its query")
            second.close()  # returns once the held call has ended
            thread.join(10)
        finally:
            library.GetProcessUsage = real
        check(answer.get("closing") is True, "the close waited while the query was under way")
        check(len(answer.get("first", [])) > 0, "the query under way got the whole table")
        check(answer.get("then refused") is True, "the next query refused")
    check(no_monitor(library), "the module's monitor gone with the last Monitor")

    # Readers of one Monitor while it closes: no error but the refusal.
    errors = []
    with tavrel.Monitor(module) as monitor:
        monitor.wait_ready(10)
        answered = threading.Semaphore(0)

        def read():
            try:
                while True:
                    if not monitor.processes():
                        errors.append("an empty answer")
                    answered.release()
            except tavrel.NotOpenError:
                pass
            except Exception as error:  # any other error is the finding
                errors.append(repr(error))

        readers = [threading.Thread(target=read) for _ in range(4)]
        for thread in readers:
            thread.start()
        for _ in range(20):  # the readers busy in their calls
            answered.acquire(timeout=10)
    for thread in readers:
        thread.join(10)
    check(not errors, "readers across the close: %s" % errors[:3])
    check(no_monitor(library), "no monitor after the block")


def main():
    module, version = sys.argv[1], sys.argv[2]
    check(tavrel.__version__ == version, "__version__ %s, the project's %s" % (tavrel.__version__, version))
    finding(module)
    sharing(module)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
