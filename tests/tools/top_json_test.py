#!/usr/bin/env python3
"""tavrel-top --json against the real module: COUNT lines, each one valid
JSON of the promised shape, figures in range, the time of each sample, the
processes busiest first, and tavrel-top's own process among them with its
path. With --busy-child (Linux) also --json --count 6 beside a child that
spins and PROGRAM, busy a tenth of one processor: the first sample already
shows the spinning child above 0, and PROGRAM's shares of one processor in
the five samples after it, which cover the module's periods from its sample
before the first line to its sample before the last, are on average within
3 points of what its own times in /proc say it used from the first line to
the last: the same five periods, each end later by the time from the
module's sample to tavrel-top's read.

    top_json_test.py --count N [--windows | --busy-child PROGRAM] -- COMMAND...

COMMAND starts tavrel-top (under Wine with --windows, where the program's
own process id is not known here and its path is checked by name).
"""
import argparse
import datetime
import json
import os
import re
import subprocess
import sys
import time

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")


def sample_time(sample):
    return datetime.datetime.strptime(sample["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc)


def check_sample(number, sample, windows, program, pid):
    where = f"sample {number}"
    keys = {"time", "cpu", "memory", "processors", "shareOf", "processCount", "processes"}
    if not check(isinstance(sample, dict) and set(sample) == keys,
                 f"{where}: keys are not {sorted(keys)}: {sample!r:.200}"):
        return
    if check(isinstance(sample["time"], str) and TIME.fullmatch(sample["time"]),
             f"{where}: time {sample['time']!r} is not RFC 3339 UTC to the millisecond"):
        now = datetime.datetime.now(datetime.timezone.utc)
        check(abs((now - sample_time(sample)).total_seconds()) < 120,
              f"{where}: time {sample['time']} is not now ({now.isoformat()})")
    check(sample["shareOf"] == "processor", f"{where}: shareOf {sample['shareOf']!r}")
    for key in ("cpu", "memory"):
        check(is_int(sample[key]) and 0 <= sample[key] <= 100,
              f"{where}: {key} {sample[key]!r} is not a percentage")
    if not windows:
        check(sample["processors"] == os.cpu_count(),
              f"{where}: processors {sample['processors']!r}, expected {os.cpu_count()}")
    check(is_int(sample["processors"]) and sample["processors"] > 0,
          f"{where}: processors {sample['processors']!r}")
    processes = sample["processes"]
    if not check(isinstance(processes, list) and processes, f"{where}: no processes"):
        return
    check(sample["processCount"] == len(processes),
          f"{where}: processCount {sample['processCount']!r} for {len(processes)} processes")
    fields = {"pid", "cpu", "share", "cpuSeconds", "path"}
    for process in processes:
        if not check(isinstance(process, dict) and set(process) == fields,
                     f"{where}: a process is not {sorted(fields)}: {process!r:.200}"):
            return
        check(is_int(process["pid"]) and process["pid"] > 0, f"{where}: pid {process['pid']!r}")
        check(is_int(process["cpu"]) and 0 <= process["cpu"] <= 100,
              f"{where}: process {process['pid']} cpu {process['cpu']!r} out of range")
        share = process["share"]
        check(share is None or (isinstance(share, (int, float)) and 0 <= share and
                                round(share, 1) == share and
                                share <= 100 * sample["processors"] + 10),
              f"{where}: process {process['pid']} share {share!r}")
        check(isinstance(process["cpuSeconds"], (int, float)) and process["cpuSeconds"] >= 0,
              f"{where}: process {process['pid']} cpuSeconds {process['cpuSeconds']!r}")
        check(isinstance(process["path"], str), f"{where}: path {process['path']!r}")
    pids = [p["pid"] for p in processes]
    check(len(set(pids)) == len(pids), f"{where}: a pid appears twice")
    # Busiest first, ties by pid; those not known yet (null) last.
    shares = [p["share"] for p in processes]
    known = [share for share in shares if share is not None]
    check(shares[:len(known)] == known, f"{where}: a null share before a known one")
    check(known == sorted(known, reverse=True), f"{where}: not busiest first: {known[:50]}")
    for before, after in zip(processes, processes[1:]):
        if before["share"] is not None and before["share"] == after["share"] and \
                before["share"] > 0:
            check(before["pid"] < after["pid"], f"{where}: a tie not by pid: {before} {after}")

    if windows:
        paths = [p["path"] for p in processes if p["path"]]
        check(paths and all(re.match(r"^[A-Za-z]:\\", path) for path in paths),
              f"{where}: paths not in drive-letter form: {paths}")
        own = [p for p in processes if p["path"].lower().endswith("\\" + program.lower())]
        check(own, f"{where}: {program} itself is not among the processes: {paths}")
    else:
        own = [p for p in processes if p["pid"] == pid]
        if check(own, f"{where}: its own process {pid} is missing ({len(processes)} processes)"):
            check(own[0]["path"] == program,
                  f"{where}: own path {own[0]['path']!r}, expected {program!r}")


def cpu_ticks(pid):
    """utime + stime of a process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def check_busy_children(command, busy_child):
    """--json beside a spinning child and one busy a tenth of the time: the
    first sample shows the spinning one above 0; the other's mean share over
    the samples after the first is within 3 points of what /proc says it
    used from the first line to the last (read as each line comes, right
    after tavrel-top's read)."""
    count = 6
    spinning = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    tenth = subprocess.Popen([busy_child])
    ticks_per_second = os.sysconf("SC_CLK_TCK")
    lines = []
    try:
        time.sleep(0.2)  # started before the module's baseline
        run = subprocess.Popen(command + ["--json", "--count", str(count)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while len(lines) < count and time.monotonic() < deadline:
            line = run.stdout.readline()
            if not line:
                break
            lines.append((line, time.monotonic(), cpu_ticks(tenth.pid)))
        run.wait(timeout=30)
    finally:
        for child in (spinning, tenth):
            child.kill()
            child.wait()
    if not check(run.returncode == 0 and len(lines) == count,
                 f"--count {count}: exit status {run.returncode}, {len(lines)} lines"):
        return
    samples = [json.loads(line) for line, _, _ in lines]
    spun = [p for p in samples[0]["processes"] if p["pid"] == spinning.pid]
    check(spun and spun[0]["cpu"] > 0 and spun[0]["share"] and spun[0]["share"] > 0,
          f"the spinning child {spinning.pid} shows no CPU in the first sample: {spun}")
    shares = []
    for sample in samples[1:]:
        shown = [p for p in sample["processes"] if p["pid"] == tenth.pid]
        if not check(shown and shown[0]["share"] is not None,
                     f"the child busy a tenth of the time has no share: {shown}"):
            return
        shares.append(shown[0]["share"])
    (_, first_at, first_ticks), (_, last_at, last_ticks) = lines[0], lines[-1]
    own = 100 * (last_ticks - first_ticks) / ticks_per_second / (last_at - first_at)
    mean = sum(shares) / len(shares)
    check(abs(mean - own) <= 3,
          f"the child busy a tenth of the time shows {shares}, on average {mean:.1f}; "
          f"its own times {own:.1f} % of one processor")
    print(f"a child busy a tenth of the time: shown {shares}, on average {mean:.1f}, "
          f"its own times {own:.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--busy-child", help="a program busy a tenth of one processor")
    parser.add_argument("command", nargs="+")
    arguments = parser.parse_args()

    command = arguments.command + ["--json", "--count", str(arguments.count)]
    started = time.monotonic()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        out, err = child.communicate(timeout=90)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        failures.append("did not finish within 90 s")
    took = time.monotonic() - started

    check(child.returncode == 0, f"exit status {child.returncode}")
    if not arguments.windows:  # Wine may speak on stderr; the program must not
        check(err == b"", f"stderr: {err[:500]!r}")
    try:
        text = out.decode("utf-8")  # strictly: every path valid UTF-8
    except UnicodeDecodeError as error:
        failures.append(f"output is not UTF-8: {error}")
        text = out.decode("utf-8", "replace")
    lines = text.split("\n")
    check(lines[-1] == "", "the output does not end with a newline")
    lines = lines[:-1]
    check(len(lines) == arguments.count, f"{len(lines)} lines, expected {arguments.count}")

    program = os.path.basename(arguments.command[-1]) if arguments.windows else \
        os.path.realpath(arguments.command[-1])
    times = []
    for number, line in enumerate(lines, 1):
        try:
            sample = json.loads(line)
        except ValueError as error:
            failures.append(f"sample {number} is not JSON ({error}): {line[:200]!r}")
            continue
        check_sample(number, sample, arguments.windows, program, child.pid)
        if isinstance(sample, dict) and TIME.fullmatch(str(sample.get("time"))):
            times.append(sample_time(sample))
    # A second apart, or a second and a half where a read found nothing new.
    for before, after in zip(times, times[1:]):
        gap = (after - before).total_seconds()
        check(0.9 <= gap <= 10, f"samples {gap:.3f} s apart")

    if arguments.busy_child:
        check_busy_children(arguments.command, arguments.busy_child)

    print(f"{len(lines)} samples in {took:.1f} s")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print(text[:3000])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
