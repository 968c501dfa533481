#!/usr/bin/env python3
"""tavrel-top --json against the real module: COUNT lines, each one valid
JSON of the promised shape, figures in range, the processes sorted, and
tavrel-top's own process among them with its path. On Linux also
--json --count 1 while a busy child runs: the one sample already shows the
child's CPU above 0.

    top_json_test.py --count N [--windows] -- COMMAND...

COMMAND starts tavrel-top (under Wine with --windows, where the program's
own process id is not known here and its path is checked by name).
"""
import argparse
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


def check_sample(number, sample, windows, program, pid):
    where = f"sample {number}"
    keys = {"cpu", "memory", "processors", "processCount", "processes"}
    if not check(isinstance(sample, dict) and set(sample) == keys,
                 f"{where}: keys are not {sorted(keys)}: {sample!r:.200}"):
        return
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
    for process in processes:
        if not check(isinstance(process, dict) and set(process) == {"pid", "cpu", "path"},
                     f"{where}: a process is not pid, cpu, path: {process!r:.200}"):
            return
        check(is_int(process["pid"]) and process["pid"] > 0, f"{where}: pid {process['pid']!r}")
        check(is_int(process["cpu"]) and 0 <= process["cpu"] <= 100,
              f"{where}: process {process['pid']} cpu {process['cpu']!r} out of range")
        check(isinstance(process["path"], str), f"{where}: path {process['path']!r}")
    pids = [p["pid"] for p in processes]
    check(len(set(pids)) == len(pids), f"{where}: a pid appears twice")
    usages = [p["cpu"] for p in processes]
    check(usages == sorted(usages, reverse=True), f"{where}: not sorted by cpu: {usages}")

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


def check_first_sample_of_a_busy_child(command):
    """--json --count 1 while a child spins: its CPU in the one sample."""
    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        time.sleep(0.2)  # started before the module's baseline
        run = subprocess.run(command + ["--json", "--count", "1"],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    finally:
        busy.kill()
        busy.wait()
    if not check(run.returncode == 0, f"--count 1: exit status {run.returncode} {run.stderr!r}"):
        return
    sample = json.loads(run.stdout)
    child = [p for p in sample["processes"] if p["pid"] == busy.pid]
    check(child and child[0]["cpu"] > 0,
          f"--count 1: the busy child {busy.pid} shows no CPU: {child}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--windows", action="store_true")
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
    for number, line in enumerate(lines, 1):
        try:
            sample = json.loads(line)
        except ValueError as error:
            failures.append(f"sample {number} is not JSON ({error}): {line[:200]!r}")
            continue
        check_sample(number, sample, arguments.windows, program, child.pid)

    if not arguments.windows:
        check_first_sample_of_a_busy_child(arguments.command)

    print(f"{len(lines)} samples in {took:.1f} s")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print(text[:3000])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
