"""tavrel from Python: how busy the machine is, through the module's exports.

    import tavrel

    with tavrel.Monitor() as monitor:      # Init and Start; Stop and Uninit on leaving
        monitor.wait_ready()               # the first figures, about three seconds after the start
        cpu, memory = monitor.cpu_memory()
        for process in monitor.processes()[:5]:
            print(process.pid, process.name, process.cpu, process.cpu_time, process.path)

The percentages are whole percent of the whole machine, all its processors
together (tavrel.cpu_count() of them): the system's CPU figure is what
psutil.cpu_percent() gives, but a process's `cpu` is psutil's
Process.cpu_percent() divided by the processor count (one of four processors
busy is 25). A process's CPU time is in seconds. A figure not known yet is
None: the CPU figure until the first one comes; a process's CPU time while
the module holds 0 for it (no reading yet, or no time used yet).

The module is libtavrel.so.0.2 on Linux and tavrel.dll on Windows (the one of
the interpreter's own architecture: 32-bit Python loads the win32 DLL, 64-bit
Python the win64 one). It is looked for in this order: the path given to
Monitor or load; the environment variable TAVREL_LIBRARY (the library, or the
folder that holds it); this package's own folder; the system's loader (on
Linux by its SONAME, as the libtavrel0.2 package installs it).

The module keeps one monitor per process. Every Monitor open on the same
library shares it: the first to open starts it, the last to close stops and
destroys it, and in between each one reads the same figures. A Monitor that
is not open (before `with`, or after it) refuses every query with
NotOpenError; closing waits for the queries already under way.

Text in the records is UTF-16 on every system: read as 16-bit units, never as
ctypes.c_wchar, which is 4 bytes on Linux.
"""

from __future__ import annotations

import ctypes
import os
import struct
import sys
import threading
import time
from typing import Any, Dict, List, NamedTuple, Optional, Set, Tuple

__version__ = "0.2.0"

__all__ = [
    "ENVIRONMENT_VARIABLE",
    "IMAGE_PATH_LENGTH",
    "LibraryNotFoundError",
    "Monitor",
    "NotOpenError",
    "Process",
    "ProcessUsageRecord",
    "RECORD_SIZE",
    "cpu_count",
    "library_name",
    "load",
]

IMAGE_PATH_LENGTH = 272
RECORD_SIZE = 568
ENVIRONMENT_VARIABLE = "TAVREL_LIBRARY"


class ProcessUsageRecord(ctypes.Structure):
    """One record of GetProcessUsage's array: 568 bytes, a fixed layout."""

    _fields_ = [
        ("processId", ctypes.c_uint32),
        ("imagePath", ctypes.c_uint16 * IMAGE_PATH_LENGTH),
        ("cpuUsage", ctypes.c_uint32),
        ("lastCpuTime", ctypes.c_int64),
        ("reserved", ctypes.c_int64),
    ]


# The same record as bytes, little-endian and unpadded: the whole array is
# read in one copy and cut into records here, the path decoded per record.
_RECORD = struct.Struct("<I544sIqq")
_RECORD_FIGURES = struct.Struct("<I544xIqq")  # without the path


def _check_layout() -> None:
    expected = {"processId": 0, "imagePath": 4, "cpuUsage": 548, "lastCpuTime": 552, "reserved": 560}
    offsets = {name: getattr(ProcessUsageRecord, name).offset for name in expected}
    if (ctypes.sizeof(ProcessUsageRecord) != RECORD_SIZE or offsets != expected
            or _RECORD.size != RECORD_SIZE or _RECORD_FIGURES.size != RECORD_SIZE):
        raise ImportError("ProcessUsageRecord is not laid out as the module's record: %d bytes, %r"
                          % (ctypes.sizeof(ProcessUsageRecord), offsets))


_check_layout()


class Process(NamedTuple):
    """One process of the table. Read its fields by name: fields may be added
    at the end, each with a default (one made from pid, cpu and path alone
    has cpu_time None and name "")."""

    pid: int
    cpu: int
    """CPU usage over the last second, in whole percent of the whole machine,
    all its processors together (psutil's Process.cpu_percent() is of one
    processor: it is this times cpu_count()); 0 until the cycle after the one
    that first saw the process."""
    path: str
    """The executable's path; "" when unknown. On Linux, for a kernel thread
    its name in brackets, "[kworker/0:1]", and for another process whose
    path is not shown (another user's, one of another mount namespace) its
    command name in parentheses, "(sshd)"."""
    cpu_time: Optional[float] = None
    """Kernel plus user time in seconds, as the module last read it (psutil's
    cpu_times().user + cpu_times().system); None when the module holds 0: no
    reading yet, or no time used yet."""
    name: str = ""
    """The short name: the path's last part ("python3.11", "svchost.exe"; on
    Linux without the " (deleted)" that marks an executable deleted since it
    started, which the path keeps), or the name in brackets or parentheses
    ("kworker/0:1", "sshd"); "" when the path is unknown."""


class LibraryNotFoundError(OSError):
    """The module's library could not be loaded; the message says what to do."""


class NotOpenError(RuntimeError):
    """A query on a Monitor that is not open: before `with` (or open()), or
    after it has closed."""


def cpu_count() -> int:
    """The number of processors the percentages are shares of: those online,
    as psutil.cpu_count() counts them (on Windows in every processor group)."""
    if sys.platform == "win32":
        all_processor_groups = 0xFFFF
        return int(ctypes.WinDLL("kernel32").GetActiveProcessorCount(all_processor_groups))
    return os.sysconf("SC_NPROCESSORS_ONLN")


def _soversion() -> str:
    major, minor = __version__.split(".")[:2]
    return "%s.%s" % (major, minor) if major == "0" else major


def library_name() -> str:
    """The file name of the module this package was made for: "tavrel.dll" on
    Windows, "libtavrel.so.0.2" (its SONAME) elsewhere."""
    if sys.platform == "win32":
        return "tavrel.dll"
    return "libtavrel.so." + _soversion()


def _not_found_advice() -> str:
    name = library_name()
    if sys.platform == "win32":
        bits = 8 * ctypes.sizeof(ctypes.c_void_p)
        return ("Take bin\\tavrel.dll from tavrel-%s-win%d.zip (this Python is %d-bit) and set %s "
                "to it, or put it beside this package (%s), or pass its path to tavrel.Monitor()."
                % (__version__, 32 if bits == 32 else 64, bits, ENVIRONMENT_VARIABLE,
                   os.path.dirname(os.path.abspath(__file__))))
    return ("Install the Debian package libtavrel0.2, or set %s to %s (or the lib folder) of the "
            "unpacked tavrel-%s-linux archive, or pass its path to tavrel.Monitor()."
            % (ENVIRONMENT_VARIABLE, name, __version__))


_EXPORTS: Tuple[Tuple[str, Any, List[Any]], ...] = (
    ("Init", ctypes.c_int32, []),
    ("Start", ctypes.c_int32, []),
    ("Stop", None, []),
    ("Uninit", None, []),
    ("GetCpuMemoryUsage", ctypes.c_int32, [ctypes.POINTER(ctypes.c_int32)]),
    ("GetProcessUsage", ctypes.c_int32,
     [ctypes.POINTER(ctypes.POINTER(ProcessUsageRecord)), ctypes.POINTER(ctypes.c_int32)]),
    ("FreeProcessUsage", None, [ctypes.POINTER(ProcessUsageRecord)]),
    ("fnTavrel", ctypes.c_int32, []),
)


def _declare(library: ctypes.CDLL, where: str) -> ctypes.CDLL:
    for name, result, arguments in _EXPORTS:
        try:
            function = getattr(library, name)
        except AttributeError:
            raise LibraryNotFoundError("tavrel: %s is not the tavrel module %s: it has no %s export. %s"
                                       % (where, __version__, name, _not_found_advice())) from None
        function.restype = result
        function.argtypes = arguments
    return library


def _load_file(path: str, why: str) -> ctypes.CDLL:
    if os.path.isdir(path):
        path = os.path.join(path, library_name())
    try:
        return _declare(ctypes.CDLL(path), "%s (%s)" % (path, why))  # the C calling convention
    except LibraryNotFoundError:
        raise
    except OSError as error:
        raise LibraryNotFoundError("tavrel: %s could not be loaded (%s): %s. %s"
                                   % (path, why, error, _not_found_advice())) from None


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the module and declares its exports: the ctypes library. Without
    a path, looks in the order this package's documentation gives;
    LibraryNotFoundError when nothing is found, saying what to install."""
    if path is not None:
        return _load_file(os.fspath(path), "the path given")
    variable = os.environ.get(ENVIRONMENT_VARIABLE)
    if variable:
        return _load_file(variable, "from %s" % ENVIRONMENT_VARIABLE)
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), library_name())
    if os.path.exists(beside):
        return _load_file(beside, "beside the package")
    try:
        return _declare(ctypes.CDLL(library_name()), library_name())
    except LibraryNotFoundError:
        raise
    except OSError as error:
        raise LibraryNotFoundError(
            "tavrel: %s was not found (%s is unset, none lies beside the package, and the "
            "system's loader has none: %s). %s"
            % (library_name(), ENVIRONMENT_VARIABLE, error, _not_found_advice())) from None


class _Module:
    """One loaded library and the one monitor inside it, shared by every
    Monitor open on it. The condition guards the counts; the lifecycle calls
    run under it, the queries outside it."""

    def __init__(self, library: ctypes.CDLL) -> None:
        self.library = library
        self.condition = threading.Condition(threading.Lock())
        self.users = 0  # open Monitors
        self.calls = 0  # queries under way
        self.closing = False  # the last user's Stop and Uninit, until they return
        # A table has been handed out since Init: the CPU figure is the
        # module's own, which comes with the first table (before it, 0).
        self.figures = False


_modules: Dict[int, _Module] = {}
_modules_lock = threading.Lock()


def _module_of(library: ctypes.CDLL) -> _Module:
    # The same library loaded twice has one handle: one monitor, one _Module.
    with _modules_lock:
        return _modules.setdefault(library._handle, _Module(library))


def _after_fork_in_child() -> None:
    # A lock that another thread of the parent held stays held in the child,
    # where that thread does not exist, and so do its queries.
    global _modules_lock
    _modules_lock = threading.Lock()
    for module in _modules.values():
        module.condition = threading.Condition(threading.Lock())
        module.calls = 0
        module.closing = False


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class Monitor:
    """The module's monitor, for a `with` block (or open() and close()).

    The module has one monitor per process, and every Monitor open on the
    same library shares it by a count: the first open calls Init and Start,
    the last close Stop and Uninit. Queries may come from any thread; close
    waits for those under way, and a query on a Monitor that is not open
    raises NotOpenError."""

    def __init__(self, path: Optional[str] = None) -> None:
        self._module = _module_of(load(path))
        self._open = False

    @property
    def library(self) -> ctypes.CDLL:
        """The loaded module, its exports declared."""
        return self._module.library

    def __enter__(self) -> "Monitor":
        return self.open()

    def __exit__(self, *exception: object) -> None:
        self.close()

    def open(self) -> "Monitor":
        """Opens this Monitor; the first to open on a library starts the
        module's monitor. RuntimeError if this one is open already."""
        module = self._module
        with module.condition:
            if self._open:
                raise RuntimeError("tavrel: this Monitor is open already")
            module.condition.wait_for(lambda: not module.closing)
            if module.users == 0:
                if module.library.Init() != 1:
                    raise MemoryError("tavrel: Init found no memory for a monitor")
                if module.library.Start() != 1:
                    module.library.Uninit()
                    raise OSError("tavrel: sampling could not start")
            module.users += 1
            self._open = True
        return self

    def close(self) -> None:
        """Closes this Monitor, once: a second close does nothing. The last to
        close on a library waits for every query under way, then stops and
        destroys the module's monitor."""
        module = self._module
        with module.condition:
            if not self._open:
                return
            self._open = False
            module.users -= 1
            if module.users > 0:
                return
            module.closing = True
            try:
                module.condition.wait_for(lambda: module.calls == 0)
                module.library.Stop()
                module.library.Uninit()
                module.figures = False
            finally:
                module.closing = False
                module.condition.notify_all()

    @property
    def closed(self) -> bool:
        """True while this Monitor is not open."""
        return not self._open

    def _begin(self) -> ctypes.CDLL:
        module = self._module
        with module.condition:
            if not self._open:
                raise NotOpenError("tavrel: this Monitor is not open: query it inside "
                                   "`with tavrel.Monitor() as monitor:` (or after open())")
            module.calls += 1
        return module.library

    def _end(self) -> None:
        module = self._module
        with module.condition:
            module.calls -= 1
            if module.calls == 0:
                module.condition.notify_all()

    def cpu_memory(self) -> Tuple[Optional[int], Optional[int]]:
        """(cpu, memory): the system CPU usage over the last second, in
        percent of all processors together (psutil.cpu_percent()'s figure),
        None until the first figures, about two seconds after the start; and
        the physical memory in use, in percent, measured now
        (psutil.virtual_memory().percent), None if the system cannot tell."""
        unset = -(2 ** 31)
        usage = (ctypes.c_int32 * 2)(0, unset)
        module = self._module
        library = self._begin()
        try:
            # Until then the module's figure is 0: while no table has been
            # seen, one is asked for first, so that a 0 read after it is one.
            known = module.figures or self._fetch(library, keep=False) is not None
            answered = library.GetCpuMemoryUsage(usage)
        finally:
            self._end()
        if answered != 1:
            raise RuntimeError("tavrel: the module has no monitor: it was ended outside this package")
        cpu = usage[0] if known or usage[0] != 0 else None
        return cpu, (None if usage[1] == unset else usage[1])

    def _fetch(self, library: ctypes.CDLL, keep: bool = True) -> Optional[bytes]:
        """The table's records as bytes (b"" unless keep), the busiest first;
        None until the table first fills. Inside _begin and _end."""
        array = ctypes.POINTER(ProcessUsageRecord)()
        count = ctypes.c_int32(0)
        if library.GetProcessUsage(ctypes.byref(array), ctypes.byref(count)) != 1:
            return None
        try:
            self._module.figures = True
            return ctypes.string_at(array, count.value * RECORD_SIZE) if keep else b""
        finally:
            library.FreeProcessUsage(array)  # the module's memory

    def _records(self) -> bytes:
        """The table's records as bytes, the busiest first; b"" until the
        table first fills, about two seconds after the start."""
        library = self._begin()
        try:
            return self._fetch(library) or b""
        finally:
            self._end()

    def processes(self) -> List[Process]:
        """The running processes, the busiest first; empty until the table
        first fills, about two seconds after the start."""
        return _decode(self._records())

    def wait_ready(self, timeout: Optional[float] = 10.0) -> bool:
        """Waits for the first figures: the CPU figure and the table, which come
        together about two seconds after the start, and the processes' CPU
        usage, which the next cycle computes. True once they are in, False
        when timeout seconds (None: no limit) pass first.

        The next cycle is seen by what it changes: a process's usage above 0,
        a process's CPU time, a process come or gone, or the CPU figure. On a
        machine where none of these moves for a whole second, it waits out
        the timeout. NotOpenError if this Monitor is not open, or closes
        while it waits."""
        deadline = None if timeout is None else time.monotonic() + timeout
        first: Optional[Set[Tuple[int, int]]] = None
        first_cpu = 0
        while True:
            figures = _RECORD_FIGURES.iter_unpack(self._records())
            seen = set()
            for pid, cpu, cpu_time, _ in figures:
                if cpu != 0:
                    return True
                seen.add((pid, cpu_time))
            if seen:
                if first is None:
                    # Read after the table: a figure of the table's cycle or later.
                    first, first_cpu = seen, self.cpu_memory()[0]
                elif seen != first or self.cpu_memory()[0] != first_cpu:
                    return True
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return False
            time.sleep(0.05 if remaining is None else min(0.05, remaining))


def _path(units: bytes) -> str:
    """A record's path from its 544 bytes: the units up to the first NUL,
    ill-formed UTF-16 (a lone surrogate) shown as U+FFFD."""
    return units.decode("utf-16-le", "replace").partition("\0")[0]


def _name(path: str) -> str:
    """A process's short name from its path: the name in brackets or
    parentheses as it stands (a kernel thread's may hold a "/"), else the
    part after the last separator ("\\" or "/" on Windows, "/" elsewhere), on
    Linux without the kernel's mark of a deleted executable."""
    last = path[-1:]
    if len(path) >= 2 and (path[:1], last) in (("[", "]"), ("(", ")")):
        return path[1:-1]
    if _WINDOWS:
        return path.replace("/", "\\").rpartition("\\")[2]
    if last == ")" and path.endswith(_DELETED):
        path = path[:-len(_DELETED)]
    return path.rpartition("/")[2]


_WINDOWS = sys.platform == "win32"
_DELETED = " (deleted)"


def _decode(data: bytes) -> List[Process]:
    # _path written out, and each Process made as the tuple it is: a call
    # per record costs a fifth of the decode, NamedTuple's constructor a
    # tenth.
    new = tuple.__new__
    processes: List[Process] = []
    append = processes.append
    for pid, units, cpu, cpu_time, _ in _RECORD.iter_unpack(data):
        path = units.decode("utf-16-le", "replace").partition("\0")[0]
        append(new(Process, (pid, cpu, path, cpu_time / 1e7 if cpu_time else None, _name(path))))
    return processes
