"""tavrel from Python: how busy the machine is, through the module's exports.

    import tavrel

    with tavrel.Monitor() as monitor:      # Init and Start; Stop and Uninit on exit
        time.sleep(3)                      # the first figures come after about 2 s
        cpu, memory = monitor.cpu_memory()
        for process in monitor.processes():
            print(process.pid, process.cpu, process.path)

The module is libtavrel.so on Linux and tavrel.dll on Windows (the one of the
interpreter's own architecture: 32-bit Python loads the win32 DLL, 64-bit
Python the win64 one). Pass its path to Monitor, or let the system find it.

Text in the records is UTF-16 on every system: read as 16-bit units, never as
ctypes.c_wchar, which is 4 bytes on Linux.
"""

import collections
import ctypes
import ctypes.util
import sys

__all__ = ["IMAGE_PATH_LENGTH", "Monitor", "Process", "ProcessUsageRecord", "load"]

IMAGE_PATH_LENGTH = 272


class ProcessUsageRecord(ctypes.Structure):
    """One record of GetProcessUsage's array: 568 bytes, a fixed layout."""

    _fields_ = [
        ("processId", ctypes.c_uint32),
        ("imagePath", ctypes.c_uint16 * IMAGE_PATH_LENGTH),
        ("cpuUsage", ctypes.c_uint32),
        ("lastCpuTime", ctypes.c_int64),
        ("reserved", ctypes.c_int64),
    ]


def _check_layout():
    expected = {"processId": 0, "imagePath": 4, "cpuUsage": 548, "lastCpuTime": 552, "reserved": 560}
    offsets = {name: getattr(ProcessUsageRecord, name).offset for name in expected}
    if ctypes.sizeof(ProcessUsageRecord) != 568 or offsets != expected:
        raise ImportError("ProcessUsageRecord is not laid out as the module's record: %d bytes, %r"
                          % (ctypes.sizeof(ProcessUsageRecord), offsets))


_check_layout()

# One process of the table: its id, its CPU usage over the last second in
# percent of the whole machine, and its executable's path ("" when unknown).
Process = collections.namedtuple("Process", "pid cpu path")


def _default_path():
    if sys.platform == "win32":
        return "tavrel.dll"
    return ctypes.util.find_library("tavrel") or "libtavrel.so"


def load(path=None):
    """Loads the module and declares its exports; the library object."""
    library = ctypes.CDLL(path or _default_path())  # the C calling convention
    record_array = ctypes.POINTER(ProcessUsageRecord)
    for name, result, arguments in (
        ("Init", ctypes.c_int32, []),
        ("Start", ctypes.c_int32, []),
        ("Stop", None, []),
        ("Uninit", None, []),
        ("GetCpuMemoryUsage", ctypes.c_int32, [ctypes.POINTER(ctypes.c_int32)]),
        ("GetProcessUsage", ctypes.c_int32,
         [ctypes.POINTER(record_array), ctypes.POINTER(ctypes.c_int32)]),
        ("FreeProcessUsage", None, [record_array]),
        ("fnTavrel", ctypes.c_int32, []),
    ):
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


def _path(units):
    """A record's path: the units up to the first NUL, ill-formed UTF-16
    (a lone surrogate) shown as U+FFFD."""
    values = list(units)
    length = values.index(0) if 0 in values else IMAGE_PATH_LENGTH
    return ctypes.string_at(ctypes.addressof(units), 2 * length).decode("utf-16-le", errors="replace")


class Monitor:
    """The module's monitor, for one `with` block: Init and Start on entry,
    Stop and Uninit on exit. The module has one monitor per process, so one
    Monitor is open at a time."""

    _open = False

    def __init__(self, path=None):
        self._library = load(path)

    def __enter__(self):
        if Monitor._open:
            raise RuntimeError("a tavrel Monitor is open already: the module has one per process")
        if self._library.Init() != 1:
            raise MemoryError("tavrel: Init found no memory for a monitor")
        if self._library.Start() != 1:
            self._library.Uninit()
            raise OSError("tavrel: sampling could not start")
        Monitor._open = True
        return self

    def __exit__(self, *exception):
        self._library.Stop()
        self._library.Uninit()
        Monitor._open = False
        return False

    def cpu_memory(self):
        """(cpu, memory): the system CPU usage in percent over the last second
        (0 until about two seconds after the start), and the physical memory in
        use in percent, measured now (None if the system cannot tell)."""
        unset = -(2 ** 31)
        usage = (ctypes.c_int32 * 2)(0, unset)
        if self._library.GetCpuMemoryUsage(usage) != 1:
            raise RuntimeError("tavrel: no monitor")
        return usage[0], (None if usage[1] == unset else usage[1])

    def processes(self):
        """The running processes, the busiest first, as a list of Process;
        empty until the table first fills, about two seconds after the start."""
        array = ctypes.POINTER(ProcessUsageRecord)()
        count = ctypes.c_int32(0)
        if self._library.GetProcessUsage(ctypes.byref(array), ctypes.byref(count)) != 1:
            return []
        try:
            return [Process(array[i].processId, array[i].cpuUsage, _path(array[i].imagePath))
                    for i in range(count.value)]
        finally:
            self._library.FreeProcessUsage(array)
