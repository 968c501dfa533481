#!/usr/bin/env python3
"""tavrel-top's command line: --help, and for a bad option or a module that
cannot be loaded or lacks an export, exit status 2 with one clear line on
stderr and nothing on stdout.

    top_command_line_test.py --partial-module PATH [--windows] -- COMMAND...

PATH is a module with every export but GetProcessUsage. With --windows,
COMMAND runs tavrel-top.exe under Wine and paths are given to it in Wine's
drive-letter form.
"""
import argparse
import re
import subprocess
import sys


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--partial-module", required=True)
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("command", nargs="+")
    arguments = parser.parse_args()
    partial = arguments.partial_module
    missing = "/nonexistent/folder/libtavrel.so"
    if arguments.windows:
        partial, missing = windows_path(partial), windows_path("/nonexistent/folder/tavrel.dll")

    # (arguments, what the line on stderr says)
    errors = [
        (["--bogus"], "unknown option --bogus"),
        (["--json", "extra"], "unexpected argument 'extra'"),
        (["--top"], "--top needs a value"),
        (["--top", "many"], "--top needs a whole number"),
        (["--count", "0"], "--count needs a whole number from 1"),
        (["--json=1"], "--json takes no value"),
        (["--module", missing, "--json"], "cannot load the module"),
        (["--module", partial, "--json"], "no export named GetProcessUsage"),
        (["--listen", "70000"], "--listen needs a port from 0 to 65535"),
        (["--metrics-top", "3"], "--metrics-top needs --listen"),
        (["--install-service"], "--install-service needs --listen"),
        (["--uninstall-service", "--listen", "1"], "--uninstall-service takes no other option"),
    ]
    if not arguments.windows:
        # The service is Windows'; the .deb's systemd unit runs it on Linux.
        errors += [(["--uninstall-service"], "the Windows service is for Windows"),
                   (["--install-service", "--listen", "1"], "tavrel-top.service")]
    else:
        # Started by hand, not by the service manager.
        errors += [(["--service", "--listen", "1"], "--service is what the service manager runs")]
    failures = []
    for args, message in errors:
        run = subprocess.run(arguments.command + args, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60)
        err = run.stderr.decode("utf-8", "replace")
        lines = err.splitlines()
        if run.returncode != 2:
            failures.append(f"{args}: exit status {run.returncode}, expected 2")
        if len(lines) != 1 or not lines[0].startswith("tavrel-top: ") or message not in lines[0]:
            failures.append(f"{args}: stderr {err!r}, expected one line with {message!r}")
        if run.stdout:
            failures.append(f"{args}: stdout {run.stdout[:200]!r}")

    run = subprocess.run(arguments.command + ["--help"], stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=60)
    text = run.stdout.decode("utf-8", "replace")
    if run.returncode != 0 or run.stderr:
        failures.append(f"--help: exit status {run.returncode}, stderr {run.stderr!r}")
    for option in ("--top N", "--count N", "--json", "--module PATH", "--help", "--version",
                   "--listen [ADDRESS:]PORT", "--metrics-top N", "--metrics-paths N",
                   "--install-service",
                   "--uninstall-service"):
        if option not in text:
            failures.append(f"--help does not mention {option}: {text!r}")

    run = subprocess.run(arguments.command + ["--version"], stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=60)
    version = run.stdout.decode("utf-8", "replace")
    if run.returncode != 0 or not re.fullmatch(r"tavrel-top \d+\.\d+\.\d+\n", version):
        failures.append(f"--version: exit status {run.returncode}, {version!r}")

    print(f"{len(errors) + 2} command lines")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
