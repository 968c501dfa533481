#!/usr/bin/python3
"""psutil_loop.py CYCLES [PERIOD_S]: the sampling cycle as a psutil user
writes it, for bench/compare: once a period, the system's CPU and memory
use, every process's CPU share, and the executable of every process not seen
before. After each cycle it prints "cycle <n> <processes>" and flushes, so
that bench/compare can read this process's CPU time at cycle boundaries."""

import sys
import time

import psutil


def main():
    cycles = int(sys.argv[1])
    period = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    executables = {}
    psutil.cpu_percent(None)
    for n in range(1, cycles + 1):
        system_cpu = psutil.cpu_percent(None)
        memory = psutil.virtual_memory().percent
        usage = {}
        for process in psutil.process_iter():
            try:
                usage[process.pid] = process.cpu_percent(None)
                if process.pid not in executables:
                    try:
                        executables[process.pid] = process.exe()
                    except (psutil.AccessDenied, psutil.ZombieProcess):
                        executables[process.pid] = ""
            except psutil.NoSuchProcess:
                continue
        for pid in [pid for pid in executables if pid not in usage]:
            del executables[pid]
        print(f"cycle {n} {len(usage)} {system_cpu} {memory}", flush=True)
        time.sleep(period)


if __name__ == "__main__":
    main()
