// tavrel from C#: the module's exports by P/Invoke, and the process table as
// plain values. The same source serves Mono on Linux (libtavrel.so.0.2) and
// .NET on Windows (tavrel.dll of the process's own architecture; see
// README.md).
//
// Every percentage is whole percent of the whole machine, all its
// processors together (UsageMonitor.ProcessorCount of them): a process that
// keeps one of four busy shows 25. A figure not known yet is null.
//
// The module keeps one monitor per process. Every UsageMonitor shares it:
// the first made starts it, the last disposed stops and destroys it, and in
// between each one reads the same figures. A disposed UsageMonitor refuses
// every query with ObjectDisposedException; Dispose waits for the queries
// already under way, and a second Dispose does nothing.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Tavrel
{
    // One record of GetProcessUsage's array: 568 bytes, a fixed layout, the
    // path as UTF-16 on every system.
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)]
    public struct ProcessUsageRecord
    {
        public uint ProcessId;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 272)]
        public string ImagePath;
        public uint CpuUsage;
        public long LastCpuTime;
        public long Reserved;
    }

    public struct ProcessUsage
    {
        public uint Pid;
        // Percent of the whole machine, over the last second; 0 until the
        // cycle after the one that first saw the process.
        public uint Cpu;
        // The executable's path; "" when unknown. On Linux, for a kernel
        // thread its name in brackets, "[kworker/0:1]", and for another
        // process whose path is not shown (another user's, one of another
        // mount namespace) its command name in parentheses, "(sshd)".
        public string Path;
        // Kernel plus user time, as the module last read it (what
        // System.Diagnostics.Process.TotalProcessorTime gives); null when the
        // module holds 0: no reading yet, or no time used yet.
        public TimeSpan? TotalProcessorTime;
        // The short name: the path's last part ("dash", "svchost.exe", the
        // extension kept; on Linux without the " (deleted)" that marks an
        // executable deleted since it started, which Path keeps), or the name
        // in brackets or parentheses ("kworker/0:1", "sshd"); "" when the
        // path is unknown.
        public string Name;
    }

    public static class Native
    {
        // tavrel.dll on Windows; on Linux Tavrel.dll.config maps it to
        // libtavrel.so.0.2 for Mono, and without the map Mono takes
        // libtavrel.so (the development package's link).
        public const string Module = "tavrel";

        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Init();
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Start();
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern void Stop();
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern void Uninit();
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern int GetCpuMemoryUsage([In, Out] int[] usage);
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern int GetProcessUsage(out IntPtr array, out int count);
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern void FreeProcessUsage(IntPtr array);
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern int fnTavrel();
    }

    // The processors online, as the system counts them: those whose time the
    // module shares out.
    static class Processors
    {
        const int ScNprocessorsOnln = 84;  // _SC_NPROCESSORS_ONLN
        const ushort AllProcessorGroups = 0xFFFF;

        [DllImport("libc", EntryPoint = "sysconf")]
        static extern IntPtr SysConf(int name);  // a C long
        [DllImport("kernel32.dll", EntryPoint = "GetActiveProcessorCount")]
        static extern uint GetActiveProcessorCount(ushort group);

        internal static int Online()
        {
            return UsageMonitor.OnWindows ? (int)GetActiveProcessorCount(AllProcessorGroups)
                                          : (int)SysConf(ScNprocessorsOnln).ToInt64();
        }
    }

    // The module's monitor for a using block: started when the first is made,
    // stopped and destroyed when the last is disposed. Queries may come from
    // any thread.
    public sealed class UsageMonitor : IDisposable
    {
        public const string Version = "0.2.0";
        public const int RecordSize = 568;
        const int PathOffset = 4, PathUnits = 272, CpuOffset = 548, CpuTimeOffset = 552;
        const int MemoryUnset = int.MinValue;
        internal static readonly bool OnWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        static readonly char[] Separators = OnWindows ? new[] { '\\', '/' } : new[] { '/' };
        const string Deleted = " (deleted)";

        // One monitor in the module, so one count for the process.
        static readonly object gate = new object();
        static int users;     // UsageMonitors not disposed
        static int calls;     // queries under way
        static bool closing;  // the last one's Stop and Uninit, until they return
        // A table has been handed out since Init: the CPU figure is the
        // module's own, which comes with the first table (before it, 0).
        static bool figures;

        bool open;

        public UsageMonitor()
        {
            if (Marshal.SizeOf(typeof(ProcessUsageRecord)) != RecordSize)
                throw new InvalidOperationException("tavrel: ProcessUsageRecord is not 568 bytes");
            lock (gate)
            {
                while (closing) System.Threading.Monitor.Wait(gate);
                if (users == 0)
                {
                    if (Load(Native.Init) != 1)
                        throw new OutOfMemoryException("tavrel: Init found no memory for a monitor");
                    if (Native.Start() != 1)
                    {
                        Native.Uninit();
                        throw new InvalidOperationException("tavrel: sampling could not start");
                    }
                }
                ++users;
                open = true;
            }
        }

        // The number of processors the percentages are shares of: those
        // online, in every processor group on Windows (Environment.ProcessorCount
        // counts those this process may run on).
        public static int ProcessorCount
        {
            get { return Processors.Online(); }
        }

        // The first call into the module, with what to do when it is not there.
        static int Load(Func<int> call)
        {
            string package = "tavrel-" + Version + "-win" + (IntPtr.Size == 4 ? "32" : "64") + ".zip";
            try
            {
                return call();
            }
            catch (DllNotFoundException e)
            {
                throw new DllNotFoundException(OnWindows
                    ? "tavrel: tavrel.dll was not found. Put bin\\tavrel.dll of " + package +
                      " beside the program (this process is " + 8 * IntPtr.Size + "-bit)."
                    : "tavrel: libtavrel.so.0.2 was not found. Install the Debian package libtavrel0.2, " +
                      "or set LD_LIBRARY_PATH to the lib folder of the unpacked tavrel-" + Version +
                      "-linux archive; keep Tavrel.dll.config beside Tavrel.dll.", e);
            }
            catch (BadImageFormatException e)
            {
                throw new BadImageFormatException("tavrel: the tavrel.dll found is not of this process's " +
                    "architecture (" + 8 * IntPtr.Size + "-bit): take the one of " + package + ".", e);
            }
            catch (EntryPointNotFoundException e)
            {
                throw new EntryPointNotFoundException("tavrel: the library found as \"tavrel\" is not " +
                    "the tavrel module " + Version + ": " + e.Message, e);
            }
        }

        public void Dispose()
        {
            lock (gate)
            {
                if (!open) return;
                open = false;
                if (--users > 0) return;
                closing = true;
                try
                {
                    while (calls > 0) System.Threading.Monitor.Wait(gate);
                    Native.Stop();
                    Native.Uninit();
                    figures = false;
                }
                finally
                {
                    closing = false;
                    System.Threading.Monitor.PulseAll(gate);
                }
            }
        }

        public bool IsDisposed
        {
            get { lock (gate) return !open; }
        }

        void Begin()
        {
            lock (gate)
            {
                if (!open) throw new ObjectDisposedException("Tavrel.UsageMonitor", "tavrel: this UsageMonitor is disposed");
                ++calls;
            }
        }

        void End()
        {
            lock (gate)
            {
                if (--calls == 0) System.Threading.Monitor.PulseAll(gate);
            }
        }

        // The system CPU usage over the last second, in percent of all
        // processors together, null until the first figures, about two
        // seconds after the start; and the physical memory in use, in
        // percent, measured now, null if the system cannot tell.
        public void GetCpuMemory(out int? cpu, out int? memory)
        {
            int[] usage = { 0, MemoryUnset };
            int answered;
            bool known;
            Begin();
            try
            {
                // Until then the module's figure is 0: while no table has been
                // seen, one is asked for first, so that a 0 read after it is one.
                known = System.Threading.Volatile.Read(ref figures) || Fetch(false) != null;
                answered = Native.GetCpuMemoryUsage(usage);
            }
            finally
            {
                End();
            }
            if (answered != 1)
                throw new InvalidOperationException("tavrel: the module has no monitor: it was ended outside this binding");
            cpu = known || usage[0] != 0 ? usage[0] : (int?)null;
            memory = usage[1] == MemoryUnset ? (int?)null : usage[1];
        }

        // The same, with a CPU figure of 0 until the first figures.
        public void CpuMemory(out int cpu, out int? memory)
        {
            int? known;
            GetCpuMemory(out known, out memory);
            cpu = known ?? 0;
        }

        // The table's records as bytes (none unless keep), the busiest first;
        // null until the table first fills. Between Begin and End.
        byte[] Fetch(bool keep)
        {
            IntPtr array;
            int count;
            if (Native.GetProcessUsage(out array, out count) != 1) return null;
            try
            {
                System.Threading.Volatile.Write(ref figures, true);
                var bytes = new byte[keep ? (long)count * RecordSize : 0];
                Marshal.Copy(array, bytes, 0, bytes.Length);
                return bytes;
            }
            finally
            {
                Native.FreeProcessUsage(array);  // the module's memory, not the CLR's
            }
        }

        // The table's records as bytes, the busiest first; none until the
        // table first fills, about two seconds after the start.
        byte[] Records()
        {
            Begin();
            try
            {
                return Fetch(true) ?? new byte[0];
            }
            finally
            {
                End();
            }
        }

        // A process's short name from its path: the name in brackets or
        // parentheses as it stands (a kernel thread's may hold a '/'), else
        // the part after the last separator ('\\' or '/' on Windows, '/'
        // elsewhere), on Linux without the kernel's mark of a deleted
        // executable.
        static string NameOf(string path)
        {
            if (path.Length >= 2 && ((path[0] == '[' && path[path.Length - 1] == ']') ||
                                     (path[0] == '(' && path[path.Length - 1] == ')')))
                return path.Substring(1, path.Length - 2);
            if (!OnWindows && path.EndsWith(Deleted, StringComparison.Ordinal))
                path = path.Substring(0, path.Length - Deleted.Length);
            return path.Substring(path.LastIndexOfAny(Separators) + 1);
        }

        // The running processes, the busiest first; empty until the table
        // first fills, about two seconds after the start. A path's ill-formed
        // UTF-16 (a lone surrogate) reads as U+FFFD.
        public List<ProcessUsage> Processes()
        {
            byte[] bytes = Records();
            var processes = new List<ProcessUsage>(bytes.Length / RecordSize);
            for (int at = 0; at < bytes.Length; at += RecordSize)
            {
                int units = 0;
                while (units < PathUnits && BitConverter.ToUInt16(bytes, at + PathOffset + 2 * units) != 0) ++units;
                string path = Encoding.Unicode.GetString(bytes, at + PathOffset, 2 * units);
                long cpuTime = BitConverter.ToInt64(bytes, at + CpuTimeOffset);
                processes.Add(new ProcessUsage {
                    Pid = BitConverter.ToUInt32(bytes, at),
                    Cpu = BitConverter.ToUInt32(bytes, at + CpuOffset),
                    Path = path,
                    // 100-ns units, a TimeSpan's ticks; 0: no reading yet, or
                    // no time used yet.
                    TotalProcessorTime = cpuTime != 0 ? TimeSpan.FromTicks(cpuTime) : (TimeSpan?)null,
                    Name = NameOf(path)
                });
            }
            return processes;
        }

        // Waits for the first figures: the CPU figure and the table, which
        // come together about two seconds after the start, and the processes'
        // CPU usage, which the next cycle computes. True once they are in,
        // false when the timeout (Timeout.Infinite: none) passes first. The
        // next cycle is seen by what it changes: a process's usage above 0, a
        // process's CPU time, a process come or gone, or the CPU figure.
        public bool WaitReady(int millisecondsTimeout)
        {
            var clock = System.Diagnostics.Stopwatch.StartNew();
            HashSet<KeyValuePair<uint, long>> first = null;
            int firstCpu = 0;
            while (true)
            {
                byte[] bytes = Records();
                var seen = new HashSet<KeyValuePair<uint, long>>();
                for (int at = 0; at < bytes.Length; at += RecordSize)
                {
                    if (BitConverter.ToUInt32(bytes, at + CpuOffset) != 0) return true;
                    seen.Add(new KeyValuePair<uint, long>(BitConverter.ToUInt32(bytes, at),
                                                          BitConverter.ToInt64(bytes, at + CpuTimeOffset)));
                }
                if (seen.Count > 0)
                {
                    int cpu;
                    int? memory;
                    CpuMemory(out cpu, out memory);  // after the table: of its cycle or later
                    if (first == null)
                    {
                        first = seen;
                        firstCpu = cpu;
                    }
                    else if (!seen.SetEquals(first) || cpu != firstCpu)
                    {
                        return true;
                    }
                }
                long remaining = millisecondsTimeout - clock.ElapsedMilliseconds;
                if (millisecondsTimeout != System.Threading.Timeout.Infinite && remaining <= 0) return false;
                System.Threading.Thread.Sleep(millisecondsTimeout == System.Threading.Timeout.Infinite
                                                  ? 50 : (int)Math.Min(50, remaining));
            }
        }
    }
}
