// The C# binding's own rules, against the real module: every UsageMonitor
// shares the module's one monitor, a disposed one refuses its queries and a
// second Dispose changes nothing, the last Dispose waits for a query under way
// on another thread, the figures beside .NET's (null before the first sample,
// a busy child's processor time and name, the processor count), and a
// missing library says what to install.
//   mono binding_test.exe [VERSION]  (Tavrel.dll beside it, the module where the loader looks)
//   mono binding_test.exe missing    (no module to be found)
// Exit code 0 when every check holds.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;

static class CSharpBindingTest
{
    static int failures = 0;

    static void Check(bool condition, string what)
    {
        if (condition) return;
        Console.WriteLine("FAIL: " + what);
        ++failures;
    }

    static bool Refuses(Action query)
    {
        try
        {
            query();
            return false;
        }
        catch (ObjectDisposedException)
        {
            return true;
        }
    }

    [DllImport("libc", EntryPoint = "readlink")]
    static extern IntPtr ReadLink(string path, byte[] buffer, IntPtr size);

    // A process's executable, as the kernel names it.
    static string Executable(int pid)
    {
        var buffer = new byte[4096];
        long length = (long)ReadLink("/proc/" + pid + "/exe", buffer, (IntPtr)buffer.Length);
        return length > 0 ? Encoding.UTF8.GetString(buffer, 0, (int)length) : null;
    }

    // The short name's rule, on records' paths of this system.
    static void Names()
    {
        MethodInfo nameOf = typeof(Tavrel.UsageMonitor).GetMethod("NameOf", BindingFlags.NonPublic | BindingFlags.Static);
        string[,] cases = {
            { "/usr/bin/dash", "dash" }, { "[kworker/0:1]", "kworker/0:1" }, { "", "" }, { "/", "" },
            { "[sshd", "[sshd" }, { "/a b/c (deleted)", "c" }, { "/a/c (deleted) (deleted)", "c (deleted)" },
            { "/a/c (deleted).x", "c (deleted).x" },
            { "(sshd)", "sshd" }, { "(a) (deleted)", "a) (deleted" }, { "(sshd]", "(sshd]" },
            { "/x/C:\\y\\z.exe", "C:\\y\\z.exe" },  // a backslash is no separator here
        };
        for (int i = 0; i < cases.GetLength(0); ++i)
        {
            var name = (string)nameOf.Invoke(null, new object[] { cases[i, 0] });
            Check(name == cases[i, 1], "the name of \"" + cases[i, 0] + "\" is \"" + cases[i, 1] + "\", not \"" + name + "\"");
        }
    }

    static bool HasOwnProcess(List<Tavrel.ProcessUsage> processes)
    {
        uint own = (uint)Process.GetCurrentProcess().Id;
        return processes.Exists(process => process.Pid == own);
    }

    static void Missing()
    {
        try
        {
            using (new Tavrel.UsageMonitor()) Check(false, "no module to load");
        }
        catch (DllNotFoundException e)
        {
            Console.WriteLine(e.Message);
            Check(e.Message.Contains("libtavrel0.2") && e.Message.Contains("LD_LIBRARY_PATH"),
                  "a missing module named with what to install");
        }
    }

    static void Sharing()
    {
        int cpu;
        int? memory;
        // A busy child from before the start: its CPU figure is in once
        // WaitReady returns, a cycle after the table's first.
        var born = Stopwatch.StartNew();
        var busy = Process.Start(new ProcessStartInfo("sh", "-c 'while :; do :; done'") { UseShellExecute = false });
        var first = new Tavrel.UsageMonitor();
        var second = new Tavrel.UsageMonitor();
        first.GetCpuMemory(out var known, out memory);
        Check(!known.HasValue && memory.HasValue, "before the first sample a null CPU figure, not " + known);
        first.CpuMemory(out cpu, out memory);
        Check(cpu == 0, "before the first sample CpuMemory's CPU figure 0, not " + cpu);
        Check(first.WaitReady(10000), "the first figures within 10 s");
        first.GetCpuMemory(out known, out memory);
        Check(known.HasValue, "a CPU figure once ready");
        var child = first.Processes().Find(process => process.Pid == (uint)busy.Id);
        Check(child.Cpu > 0, "the busy child's share once ready: " + child.Cpu + "% of pid " + child.Pid);
        string executable = Executable(busy.Id);
        Check(child.Name == Path.GetFileName(executable),
              "the busy child's name, " + child.Name + ", is its executable's: " + executable);
        // Its processor time grows with every cycle, never above the time it
        // has lived.
        var times = new List<TimeSpan?> { child.TotalProcessorTime };
        var waiting = Stopwatch.StartNew();
        while (times.Count < 3 && waiting.ElapsedMilliseconds < 5000)
        {
            Thread.Sleep(50);
            var now = first.Processes().Find(process => process.Pid == (uint)busy.Id).TotalProcessorTime;
            if (now != times[times.Count - 1]) times.Add(now);
        }
        TimeSpan age = born.Elapsed;
        busy.Kill();
        busy.WaitForExit();
        Check(times.Count == 3 && times.TrueForAll(time => time.HasValue) && TimeSpan.Zero < times[0] &&
              times[0] < times[1] && times[1] < times[2] && times[2] <= age,
              "the busy child's processor time grows over the cycles, within its age of " + age + ": " +
              string.Join(", ", times));
        int processors = 0;
        foreach (string line in File.ReadAllLines("/proc/stat"))
            if (Regex.IsMatch(line, "^cpu[0-9]")) ++processors;
        Check(Tavrel.UsageMonitor.ProcessorCount == processors,
              "ProcessorCount " + Tavrel.UsageMonitor.ProcessorCount + ", /proc/stat's " + processors);
        Check(HasOwnProcess(first.Processes()) && HasOwnProcess(second.Processes()),
              "both read the one table");

        first.Dispose();
        Check(first.IsDisposed && !second.IsDisposed, "one disposed, the other not");
        Check(Refuses(() => first.Processes()) && Refuses(() => first.CpuMemory(out cpu, out memory)) &&
              Refuses(() => first.WaitReady(0)), "a disposed monitor refuses every query");
        first.Dispose();
        Check(HasOwnProcess(second.Processes()), "the other keeps its table through both Disposes");
        second.CpuMemory(out cpu, out memory);
        Check(memory.HasValue, "a memory figure on Linux");

        // Readers inside Processes while the last Dispose runs: Dispose waits
        // for them, so every answer they get is the whole table, until their
        // next call is refused.
        int answers = 0, empty = 0, refused = 0;
        Exception unexpected = null;
        var started = new ManualResetEvent(false);
        var readers = new List<Thread>();
        for (int i = 0; i < 4; ++i)
        {
            readers.Add(new Thread(() => {
                try
                {
                    while (true)
                    {
                        if (second.Processes().Count == 0) Interlocked.Increment(ref empty);
                        if (Interlocked.Increment(ref answers) == 40) started.Set();
                    }
                }
                catch (ObjectDisposedException)
                {
                    Interlocked.Increment(ref refused);
                }
                catch (Exception e)
                {
                    unexpected = e;
                }
            }));
            readers[i].Start();
        }
        Check(started.WaitOne(10000), "the readers answered 40 times");
        second.Dispose();
        foreach (var reader in readers) Check(reader.Join(10000), "a reader ends");
        Check(unexpected == null, "no other error in a reader: " + unexpected);
        Check(refused == readers.Count, "every reader's call after the Dispose refused");
        Check(empty == 0, "no answer without the table, " + empty + " of " + answers);
        Check(Tavrel.Native.GetCpuMemoryUsage(new int[2]) == 0, "the module's monitor gone with the last");

        // The last Dispose waits for a query under way: one is held open here
        // as the binding counts it, and the module's monitor lives until it ends.
        Type type = typeof(Tavrel.UsageMonitor);
        const BindingFlags hidden = BindingFlags.NonPublic | BindingFlags.Static;
        object gate = type.GetField("gate", hidden).GetValue(null);
        FieldInfo calls = type.GetField("calls", hidden), closing = type.GetField("closing", hidden);
        var held = new Tavrel.UsageMonitor();
        lock (gate) calls.SetValue(null, (int)calls.GetValue(null) + 1);
        var disposer = new Thread(() => held.Dispose());
        disposer.Start();
        var waited = Stopwatch.StartNew();
        Func<bool> isClosing = () => { lock (gate) return (bool)closing.GetValue(null); };
        while (!isClosing() && waited.ElapsedMilliseconds < 10000) Thread.Sleep(1);
        Check(disposer.IsAlive && Tavrel.Native.GetCpuMemoryUsage(new int[2]) == 1,
              "the last Dispose waits for the query under way, the monitor alive");
        lock (gate)
        {
            calls.SetValue(null, (int)calls.GetValue(null) - 1);
            System.Threading.Monitor.PulseAll(gate);
        }
        Check(disposer.Join(10000), "the Dispose ends with the query");
        Check(Tavrel.Native.GetCpuMemoryUsage(new int[2]) == 0, "and ends the module's monitor");

        // Afterwards a new one starts afresh.
        using (var again = new Tavrel.UsageMonitor())
            Check(again.Processes().Count == 0, "a new monitor without a table yet");
    }

    static int Main(string[] arguments)
    {
        if (arguments.Length > 0 && arguments[0] == "missing")
        {
            Missing();
        }
        else
        {
            if (arguments.Length > 0)
            {
                var assembly = typeof(Tavrel.UsageMonitor).Assembly.GetName();
                Check(Tavrel.UsageMonitor.Version == arguments[0], "the binding's version, the project's");
                Check(assembly.Name != "Tavrel" || assembly.Version.ToString(3) == arguments[0],
                      "Tavrel.dll's version " + assembly.Version + ", the project's " + arguments[0]);
            }
            Names();
            Sharing();
        }
        Console.WriteLine("{0} failed", failures);
        return failures == 0 ? 0 : 1;
    }
}
