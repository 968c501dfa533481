// A C# host of the module through bindings/csharp/Tavrel.cs: prints the
// figures and checks them against the system's own (the memory load, this
// process in the table with its path, name and processor time). Exit code 0
// when they agree.
//   mcs -out:host.exe tests/hosts/CSharpHost.cs bindings/csharp/Tavrel.cs
//   LD_LIBRARY_PATH=<folder of libtavrel.so> mono host.exe
// or against the library that bindings/csharp/Tavrel.csproj builds:
//   mcs -out:host.exe -r:Tavrel.dll tests/hosts/CSharpHost.cs
using System;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;  // beside Tavrel: no name of the binding clashes with its Monitor

static class CSharpHost
{
    static int failures = 0;

    static void Check(bool condition, string what)
    {
        if (condition) return;
        Console.WriteLine("FAIL: " + what);
        ++failures;
    }

    // As the system counts it: memory not available, of the total.
    static int SystemMemoryLoad()
    {
        long total = 0, available = 0;
        foreach (string line in File.ReadAllLines("/proc/meminfo"))
        {
            string[] fields = line.Split(new[] { ' ', ':' }, StringSplitOptions.RemoveEmptyEntries);
            if (fields[0] == "MemTotal") total = long.Parse(fields[1]);
            if (fields[0] == "MemAvailable") available = long.Parse(fields[1]);
        }
        return (int)((total - available) * 100 / total);
    }

    [DllImport("libc", EntryPoint = "readlink")]
    static extern IntPtr ReadLink(string path, byte[] buffer, IntPtr size);

    // This process's executable, the runtime's, as the kernel names it.
    static string OwnPath()
    {
        var buffer = new byte[4096];
        long length = (long)ReadLink("/proc/self/exe", buffer, (IntPtr)buffer.Length);
        return length > 0 ? Encoding.UTF8.GetString(buffer, 0, (int)length) : null;
    }

    static int Main()
    {
        Check(Tavrel.Native.fnTavrel() == 42, "fnTavrel");
        int cpu, systemMemory;
        int? memory;
        System.Collections.Generic.List<Tavrel.ProcessUsage> processes;
        using (var monitor = new Tavrel.UsageMonitor())
        {
            // The first figures come about three seconds after the start.
            Check(monitor.WaitReady(10000), "the first figures within 10 s");
            processes = monitor.Processes();
            monitor.CpuMemory(out cpu, out memory);
            systemMemory = SystemMemoryLoad();
        }
        Console.WriteLine("cpu {0}%, memory {1}% (the system says {2}%), {3} processes",
                          cpu, memory, systemMemory, processes.Count);
        Check(cpu >= 0 && cpu <= 100, "a CPU figure within 0..100");
        Check(memory.HasValue && Math.Abs(memory.Value - systemMemory) <= 2, "the system's memory load");
        int own = -1;
        for (int i = 0; i < processes.Count; ++i)
        {
            if (i > 0) Check(processes[i - 1].Cpu >= processes[i].Cpu, "sorted by CPU usage");
            if (processes[i].Pid == (uint)Process.GetCurrentProcess().Id) own = i;
        }
        Check(own >= 0, "this process in the table");
        if (own >= 0)
        {
            Console.WriteLine("this process: pid {0}, {1}%, {2}", processes[own].Pid,
                              processes[own].Cpu, processes[own].Path);
            Check(processes[own].Path == OwnPath(), "this process's path");
            Check(processes[own].Name == Path.GetFileName(OwnPath()), "this process's name");
            // Read by the module before now: at most the time used until now.
            TimeSpan used = Process.GetCurrentProcess().TotalProcessorTime;
            TimeSpan? read = processes[own].TotalProcessorTime;
            Check(read.HasValue && read.Value > TimeSpan.Zero && read.Value <= used,
                  "this process's processor time, " + read + ", within 0.." + used);
        }
        Console.WriteLine("{0} failed", failures);
        return failures == 0 ? 0 : 1;
    }
}
