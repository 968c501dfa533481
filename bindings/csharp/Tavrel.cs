// tavrel from C#: the module's exports by P/Invoke, and the process table as
// plain values. The same source serves Mono on Linux (libtavrel.so.0.2) and
// .NET on Windows (tavrel.dll of the process's own architecture; see
// README.md).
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
        public uint Cpu;     // percent of the whole machine, over the last second
        public string Path;  // "" when unknown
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

    // The module's monitor for a using block: started when the first is made,
    // stopped and destroyed when the last is disposed. Queries may come from
    // any thread.
    public sealed class UsageMonitor : IDisposable
    {
        public const string Version = "0.2.0";
        public const int RecordSize = 568;
        const int PathOffset = 4, PathUnits = 272, CpuOffset = 548, CpuTimeOffset = 552;
        const int MemoryUnset = int.MinValue;

        // One monitor in the module, so one count for the process.
        static readonly object gate = new object();
        static int users;     // UsageMonitors not disposed
        static int calls;     // queries under way
        static bool closing;  // the last one's Stop and Uninit, until they return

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

        // The first call into the module, with what to do when it is not there.
        static int Load(Func<int> call)
        {
            bool windows = Environment.OSVersion.Platform == PlatformID.Win32NT;
            string package = "tavrel-" + Version + "-win" + (IntPtr.Size == 4 ? "32" : "64") + ".zip";
            try
            {
                return call();
            }
            catch (DllNotFoundException e)
            {
                throw new DllNotFoundException(windows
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

        // The system CPU usage in percent over the last second (0 until the
        // first figures), and the physical memory in use, in percent, measured
        // now (null if the system cannot tell).
        public void CpuMemory(out int cpu, out int? memory)
        {
            int[] usage = { 0, MemoryUnset };
            int answered;
            Begin();
            try
            {
                answered = Native.GetCpuMemoryUsage(usage);
            }
            finally
            {
                End();
            }
            if (answered != 1)
                throw new InvalidOperationException("tavrel: the module has no monitor: it was ended outside this binding");
            cpu = usage[0];
            memory = usage[1] == MemoryUnset ? (int?)null : usage[1];
        }

        // The table's records as bytes, the busiest first; none until the
        // table first fills, about two seconds after the start.
        byte[] Records()
        {
            IntPtr array;
            int count;
            Begin();
            try
            {
                if (Native.GetProcessUsage(out array, out count) != 1) return new byte[0];
                try
                {
                    var bytes = new byte[(long)count * RecordSize];
                    Marshal.Copy(array, bytes, 0, bytes.Length);
                    return bytes;
                }
                finally
                {
                    Native.FreeProcessUsage(array);  // the module's memory, not the CLR's
                }
            }
            finally
            {
                End();
            }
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
                processes.Add(new ProcessUsage {
                    Pid = BitConverter.ToUInt32(bytes, at),
                    Cpu = BitConverter.ToUInt32(bytes, at + CpuOffset),
                    Path = Encoding.Unicode.GetString(bytes, at + PathOffset, 2 * units)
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
