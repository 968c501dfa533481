// tavrel from C#: the module's exports by P/Invoke, and the process table as
// plain values. The same source serves Mono on Linux (libtavrel.so) and .NET
// on Windows (tavrel.dll of the process's own architecture; see README.md).
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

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
        const string Module = "tavrel";  // tavrel.dll, libtavrel.so

        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Init();
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Start();
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern void Stop();
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern void Uninit();
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern int GetCpuMemoryUsage([Out] int[] usage);
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern int GetProcessUsage(out IntPtr array, out int count);
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern void FreeProcessUsage(IntPtr array);
        [DllImport(Module, CallingConvention = CallingConvention.Cdecl)]
        public static extern int fnTavrel();
    }

    // The module's monitor for one using block: Init and Start when made,
    // Stop and Uninit when disposed. The module has one monitor per process.
    public sealed class Monitor : IDisposable
    {
        public const int RecordSize = 568;

        public Monitor()
        {
            if (Marshal.SizeOf(typeof(ProcessUsageRecord)) != RecordSize)
                throw new InvalidOperationException("ProcessUsageRecord is not 568 bytes");
            if (Native.Init() != 1) throw new OutOfMemoryException("tavrel: no memory for a monitor");
            if (Native.Start() != 1)
            {
                Native.Uninit();
                throw new InvalidOperationException("tavrel: sampling could not start");
            }
        }

        public void Dispose()
        {
            Native.Stop();
            Native.Uninit();
        }

        // The system CPU usage in percent over the last second (0 until about
        // two seconds after the start), and the physical memory in use, now.
        public void CpuMemory(out int cpu, out int memory)
        {
            int[] usage = new int[2];
            if (Native.GetCpuMemoryUsage(usage) != 1) throw new InvalidOperationException("tavrel: no monitor");
            cpu = usage[0];
            memory = usage[1];
        }

        // The running processes, the busiest first; empty until the table
        // first fills, about two seconds after the start.
        public List<ProcessUsage> Processes()
        {
            var processes = new List<ProcessUsage>();
            IntPtr array;
            int count;
            if (Native.GetProcessUsage(out array, out count) != 1) return processes;
            try
            {
                for (int i = 0; i < count; ++i)
                {
                    var record = (ProcessUsageRecord)Marshal.PtrToStructure(
                        IntPtr.Add(array, i * RecordSize), typeof(ProcessUsageRecord));
                    processes.Add(new ProcessUsage {
                        Pid = record.ProcessId, Cpu = record.CpuUsage, Path = record.ImagePath ?? ""
                    });
                }
            }
            finally
            {
                Native.FreeProcessUsage(array);  // the module's memory, not the CLR's
            }
            return processes;
        }
    }
}
