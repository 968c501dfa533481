#!/usr/bin/env python3
"""tavrel-top --listen against the real module, scraped from here.

    top_metrics_test.py requests [--windows] -- COMMAND...
    top_metrics_test.py prometheus --prometheus PATH -- COMMAND...
    top_metrics_test.py cap --promtool PATH -- COMMAND...
    top_metrics_test.py flood [--windows] -- COMMAND...
    top_metrics_test.py service -- EMULATOR... tavrel-top.exe

requests: a scrape in each format; an unknown path, a POST, a request that is
not HTTP, lines ended by a bare CR, the index page, a 1 MiB header, clients
that connect and send nothing, more of them than are served at once: after
each, the next scrape is answered within 1 s; a scrape in the absolute form,
after an empty line, and HEAD; SIGINT and SIGTERM end it with status 0; a
port already taken is refused. With --windows, COMMAND runs tavrel-top.exe
under Wine and one scrape is checked.

flood: for 10 s, one client opens 10,000 connections a second and sends
nothing on them (each is reset once 5,000 newer ones are open, more than the
server holds); then (not under Wine) for 5 s it does the same sending a
request on each, which it leaves open and never reads the answer to. Through both, another
client sends a request and then 1 MiB writes that it never reads the answer
to, again and again, and a scraper connects every 0.2 s, sends its request 0
to 100 ms later, and is answered within 1 s of connecting, every time. The
clients run in processes of their own.

service (Windows, under Wine): tavrel-top.exe --install-service creates and
starts the service tavrel-top and names it an event source whose messages
are in tavrel-top.exe; Wine's service manager has it running, it answers a
scrape from here, sc stop stops it (STOPPED, exit code 0, the port closed)
and --uninstall-service removes it and its event source.

prometheus: a Prometheus server of its own (a free loopback port, a data
folder of its own) scrapes tavrel-top every 1 s and every 5 s (two jobs).
A child of a path of its own, beside a sleeping process of the same path,
is busy a tenth of one processor for 20 s and ends: for each job, rate() of
the path's counter over the window from the last sample before the child to
the first after it, times the window, is the child's own processor time
(from its rusage) within 10 %, and resets() finds none; promtool (beside the
server) finds nothing to say of a scrape. Exits 77 (skipped) when the server
cannot start.

cap: with --metrics-paths 50, 500 programs of 500 paths (hard links of one)
start over 10 s and run 1.5 s each: no scrape has more than 51 series per
path family, <other> among them; promtool finds nothing to say. Before,
with room for every path, programs whose paths hold a backslash, a quote and
a line feed each have a series labelled with the path escaped, which
promtool reads.
"""
import argparse
import collections
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import types
import urllib.parse
import urllib.request

failures = []
OPENMETRICS = "application/openmetrics-text; version=1.0.0; charset=utf-8"
TEXT = "text/plain; version=0.0.4; charset=utf-8"


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


class Server:
    """tavrel-top --listen, started here; its address from its first line."""

    def __init__(self, command, listen, windows=False):
        self.child = subprocess.Popen(command + ["--listen", listen], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.child.stdout.readline().decode("utf-8", "replace")
        prefix = "tavrel-top: serving http://"
        if not line.startswith(prefix):
            self.child.kill()
            out, err = self.child.communicate()
            raise RuntimeError(f"no address line: {line!r} {out[:300]!r} {err[:300]!r}")
        self.url = "http://" + line[len(prefix):].strip()
        netloc = urllib.parse.urlparse(self.url).netloc
        self.host, self.port = netloc.rsplit(":", 1)
        self.port = int(self.port)
        self.windows = windows

    def stop(self, signal_number):
        """The exit status and standard error once signalled."""
        self.child.send_signal(signal_number)
        try:
            _, err = self.child.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.child.kill()
            _, err = self.child.communicate()
            failures.append(f"did not stop within 10 s of signal {signal_number}")
        return self.child.returncode, err


def receive_all(connection):
    """What the peer sends until it closes."""
    received = b""
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            return received
        received += chunk


def request(host, port, data, timeout=1.0):
    """Sends data, returns (status line, headers, body) or raises OSError."""
    with socket.create_connection((host, port), timeout=timeout) as connection:
        connection.sendall(data)
        received = receive_all(connection)
    head, _, body = received.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def scrape(server, accept=None, timeout=1.0):
    """A GET /metrics answered within timeout: (headers, body text), or None."""
    extra = f"Accept: {accept}\r\n" if accept else ""
    started = time.monotonic()
    try:
        status, headers, body = request(
            server.host, server.port,
            f"GET /metrics HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode(), timeout)
    except OSError as error:
        failures.append(f"scrape failed: {error!r}")
        return None
    took = time.monotonic() - started
    if not check(status == "HTTP/1.1 200 OK", f"scrape: status {status!r}"):
        return None
    check(took < timeout, f"scrape took {took:.2f} s")
    check(int(headers.get("content-length", -1)) == len(body),
          f"Content-Length {headers.get('content-length')} for {len(body)} bytes")
    return headers, body.decode("utf-8")


def families(text):
    """{sample name: [line, ...]} of a scrape's sample lines."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name = line.split("{")[0].split(" ")[0]
            found.setdefault(name, []).append(line)
    return found


def check_scrape(server, where):
    """Both formats, each as negotiated; the figures in range."""
    got = scrape(server)
    if got:
        headers, text = got
        check(headers.get("content-type") == OPENMETRICS,
              f"{where}: default Content-Type {headers.get('content-type')!r}")
        check(text.endswith("\n# EOF\n"), f"{where}: OpenMetrics without # EOF at the end")
        found = families(text)
        for name in ("tavrel_processors", "tavrel_memory_load_percent"):
            check(name in found, f"{where}: no {name} in {text[:500]!r}")
    got = scrape(server, "text/plain;version=0.0.4;q=0.9,*/*;q=0.1")
    if got:
        headers, text = got
        check(headers.get("content-type") == TEXT,
              f"{where}: Content-Type {headers.get('content-type')!r} for text/plain")
        check("# EOF" not in text and "# UNIT" not in text, f"{where}: OpenMetrics lines in 0.0.4")


def wait_for_figures(server, seconds):
    """Scrapes until the system CPU figure is there; the last text."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got = scrape(server, timeout=2.0)
        if got and "tavrel_system_cpu_percent" in families(got[1]):
            return got[1]
        time.sleep(0.3)
    failures.append(f"no system CPU figure within {seconds} s")
    return None


def test_requests(command, windows):
    server = Server(command, "127.0.0.1:0", windows)
    text = wait_for_figures(server, 30 if windows else 10)
    if text:
        found = families(text)
        cpu = found.get("tavrel_system_cpu_percent", ["x -1"])[0]
        check(0 <= float(cpu.split(" ")[-1]) <= 100, f"system CPU {cpu!r}")
        processes = int(found.get("tavrel_processes", ["x 0"])[0].split(" ")[-1])
        busiest = found.get("tavrel_process_cpu_percent", [])
        check(processes > 0 and len(busiest) <= 20, f"{len(busiest)} of {processes} exported one "
              "by one, more than the 20 busiest (--metrics-top's default)")
        check(len(found.get("tavrel_process_cpu_seconds_total", [])) <= 201,
              "more than 200 path series (--metrics-paths's default) and <other>")
        check(len(found.get("tavrel_executable_cpu_percent", [])) > 0, "no per-path series")
    check_scrape(server, "first")
    if windows:
        # The Windows build's sockets: one scrape and both formats suffice.
        server.child.kill()
        server.child.communicate()
        return

    cases = [
        ("unknown path", b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"),
        ("POST", b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 405 Method Not Allowed"),
        ("not HTTP", b"hello\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        # Lines ended by a bare CR: refused at once, not left to time out.
        ("bare CR", b"GET /metrics HTTP/1.1\rHost: x\r\r", "HTTP/1.1 400 Bad Request"),
        ("the index page", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"),
        ("no Host", b"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        ("HTTP/2.0", b"GET /metrics HTTP/2.0\r\nHost: x\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported"),
    ]
    for what, data, expected in cases:
        try:
            status, headers, body = request(server.host, server.port, data)
            check(status == expected, f"{what}: {status!r}, expected {expected!r}")
            if what == "POST":
                check(headers.get("allow") == "GET, HEAD", f"POST: Allow {headers.get('allow')!r}")
            if what == "the index page":
                check(b'href="/metrics"' in body, f"the index page links no /metrics: {body!r}")
        except OSError as error:
            failures.append(f"{what}: {error!r}")
        check_scrape(server, f"after {what}")

    # A scrape in the absolute form, after an empty line, and HEAD: the
    # metrics; HEAD with the same head and no body.
    for what, data in [("absolute form", b"GET http://%s:%d/metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                        % (server.host.encode(), server.port)),
                       ("leading empty line", b"\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")]:
        try:
            status, headers, body = request(server.host, server.port, data)
            check(status == "HTTP/1.1 200 OK" and body.endswith(b"# EOF\n"),
                  f"{what}: {status!r} {body[-40:]!r}")
        except OSError as error:
            failures.append(f"{what}: {error!r}")
    try:
        status, headers, body = request(server.host, server.port,
                                        b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        check(status == "HTTP/1.1 200 OK" and body == b""
              and headers.get("content-type") == OPENMETRICS
              and int(headers.get("content-length", 0)) > 100,
              f"HEAD: {status!r} {headers} {body[:40]!r}")
    except OSError as error:
        failures.append(f"HEAD: {error!r}")

    # A 1 MiB header: refused (431) or cut off, never waited for.
    try:
        status, _, _ = request(server.host, server.port,
                               b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20)
                               + b"\r\n\r\n",
                               timeout=5)
        check(status in ("HTTP/1.1 431 Request Header Fields Too Large", ""),
              f"1 MiB header: {status!r}")
    except OSError:
        pass  # reset while sending: dropped, as it may be
    check_scrape(server, "after a 1 MiB header")

    # Clients that connect and send nothing, one and then more than are
    # served at once; they stay connected while others scrape.
    silent = [socket.create_connection((server.host, server.port))]
    check_scrape(server, "beside a silent client")
    silent += [socket.create_connection((server.host, server.port)) for _ in range(40)]
    check_scrape(server, "beside 41 silent clients")
    # One that sends half a request.
    half = socket.create_connection((server.host, server.port))
    half.sendall(b"GET /metr")
    check_scrape(server, "beside half a request")
    for client in silent + [half]:
        client.close()

    # Another listener on the same port is refused, with one line.
    taken = subprocess.run(command + ["--listen", f"127.0.0.1:{server.port}"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    err = taken.stderr.decode("utf-8", "replace")
    check(taken.returncode == 1 and err.startswith("tavrel-top: cannot listen on 127.0.0.1:")
          and err.count("\n") == 1, f"a taken port: status {taken.returncode}, stderr {err!r}")

    status, err = server.stop(signal.SIGTERM)
    check(status == 0 and err == b"", f"SIGTERM: status {status}, stderr {err[:300]!r}")

    # Ctrl-C, at once after the start, on the default address.
    server = Server(command, "0")
    check(server.host == "127.0.0.1", f"the default address is {server.host}")
    status, err = server.stop(signal.SIGINT)
    check(status == 0 and err == b"", f"SIGINT: status {status}, stderr {err[:300]!r}")


FLOOD_RATE = 10000       # connections a second
# Idle connections, then requests left open; how long each. Under Wine only
# the first: there each answer costs several round trips to the Wine server,
# and the one serving thread answers far fewer than 10,000 requests a
# second, so a scraper would wait behind requests as real as its own (a
# flood of work, not of slots); the order of giving way is the same code.
FLOOD_PHASES = (("idle", 10), ("requests", 5))
FLOOD_HELD = 5000        # connections the flood keeps open: more than a server holds
SCRAPE_EVERY = 0.2
SCRAPE_WAIT = 0.1        # at most, between connecting and sending the request
SCRAPE_BOUND = 1.0       # from connecting to the whole answer


def flood_client(host, port, mode, seconds):
    """Opens FLOOD_RATE connections a second for `seconds`, sends nothing on
    them (mode "idle") or a request (mode "requests"), never reads, resets
    the oldest once FLOOD_HELD are open; prints what it did as JSON."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    held_most = FLOOD_HELD
    if hard != resource.RLIM_INFINITY:
        held_most = min(FLOOD_HELD, hard - 100)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    reset = struct.pack("ii", 1, 0)  # SO_LINGER 0: a reset, no TIME_WAIT left behind
    held = collections.deque()
    made = failed = 0
    start = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= start + seconds:
            break
        due = start + made / FLOOD_RATE
        if now < due:
            time.sleep(due - now)
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
        connection.settimeout(2)
        try:
            connection.connect((host, port))
            if mode == "requests":
                connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            held.append(connection)
        except OSError:
            connection.close()
            failed += 1
        made += 1
        while len(held) > held_most:
            held.popleft().close()
    elapsed = time.monotonic() - start
    for connection in held:
        connection.close()
    print(json.dumps({"made": made, "failed": failed, "seconds": elapsed, "held": held_most}))


def firehose_client(host, port, seconds):
    """For `seconds`: a request, then 1 MiB writes never read, on one
    connection after another; prints how many connections it used."""
    chunk = b"x" * (1 << 20)
    connections = written = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with socket.create_connection((host, port), timeout=1) as connection:
                connections += 1
                connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                while time.monotonic() < end:
                    connection.sendall(chunk)
                    written += len(chunk)
        except OSError:
            pass
    print(json.dumps({"connections": connections, "written": written}))


def flood_phase(server, mode, seconds):
    """The flood of `mode` and the firehose for `seconds` beside a scraper;
    checks that every scrape was answered within SCRAPE_BOUND."""
    clients = [subprocess.Popen([sys.executable, __file__, part, "--",
                                 server.host, str(server.port), str(seconds)] + extra,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
               for part, extra in (("flood-client", [mode]), ("firehose-client", []))]
    times = []
    slow = []
    attempts = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        attempts += 1
        started = time.monotonic()
        try:
            with socket.create_connection((server.host, server.port),
                                          timeout=SCRAPE_BOUND) as connection:
                time.sleep(random.uniform(0, SCRAPE_WAIT))
                connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                received = receive_all(connection)
            took = time.monotonic() - started
            if not (received.startswith(b"HTTP/1.1 200 OK") and received.endswith(b"# EOF\n")):
                slow.append(f"an answer of {len(received)} bytes: {received[:60]!r}")
            elif took >= SCRAPE_BOUND:
                slow.append(f"answered after {took:.3f} s")
            times.append(took)
        except OSError as error:
            slow.append(f"{error!r} after {time.monotonic() - started:.3f} s")
        time.sleep(max(0.0, started + SCRAPE_EVERY - time.monotonic()))
    reports = []
    for client in clients:
        out, _ = client.communicate(timeout=30)
        reports.append(json.loads(out or b"{}"))
    flood, firehose = reports
    rate = flood.get("made", 0) / max(flood.get("seconds", 1), 1e-9)
    print(f"{mode} flood: {flood}, {rate:.0f} a second; firehose: {firehose}; "
          f"scrapes: {len(times)}, slowest {max(times, default=0):.3f} s")
    check(rate >= FLOOD_RATE / 2, f"the {mode} flood reached {rate:.0f} connections a second: "
          f"not a flood of {FLOOD_RATE}")
    check(firehose.get("connections", 0) > 0, f"the firehose client never connected: {firehose}")
    check(not slow, f"{mode} flood: {len(slow)} of {attempts} scrapes beyond "
          f"{SCRAPE_BOUND} s or failed: {slow[:10]}")


def test_flood(command, windows):
    server = Server(command, "127.0.0.1:0", windows)
    wait_for_figures(server, 30 if windows else 10)
    for mode, seconds in FLOOD_PHASES[:1] if windows else FLOOD_PHASES:
        flood_phase(server, mode, seconds)
    check_scrape(server, "after the flood")
    if windows:
        server.child.kill()
        server.child.communicate()
    else:
        status, err = server.stop(signal.SIGTERM)
        check(status == 0 and err == b"", f"SIGTERM: status {status}, stderr {err[:300]!r}")


def service_state(emulator):
    """sc query's STATE and WIN32_EXIT_CODE of the service, or None without it."""
    query = subprocess.run(emulator + ["sc", "query", "tavrel-top"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
    text = query.stdout.decode("utf-8", "replace")
    state = re.search(r"STATE\s*:\s*\d+\s+(\w+)", text)
    code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", text)
    return (state.group(1), int(code.group(1)) if code else None) if state else None


def wait_for_state(emulator, wanted, seconds):
    deadline = time.monotonic() + seconds
    state = None
    while time.monotonic() < deadline:
        state = service_state(emulator)
        if state and state[0] == wanted:
            return state
        time.sleep(0.3)
    failures.append(f"the service is not {wanted} within {seconds} s: {state}")
    return state


def test_service(command):
    emulator, program = command[:-1], command[-1]
    port = free_port()
    if service_state(emulator) is not None:  # left by a run that was cut short
        subprocess.run(command + ["--uninstall-service"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    try:
        installed = subprocess.run(command + ["--install-service", "--listen", f"127.0.0.1:{port}"],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        out = installed.stdout.decode("utf-8", "replace")
        if not check(installed.returncode == 0 and "installed and started the service" in out,
                     f"--install-service: status {installed.returncode}, {out!r} "
                     f"{installed.stderr[-300:]!r}"):
            return
        check(f"--service --listen 127.0.0.1:{port}" in out, f"the service's command line: {out!r}")
        source = event_source(emulator)
        check(source is not None and source.lower().endswith("tavrel-top.exe"),
              f"the event source's message file: {source!r}")
        wait_for_state(emulator, "RUNNING", 30)
        server = types.SimpleNamespace(host="127.0.0.1", port=port)
        wait_for_figures(server, 30)
        check_scrape(server, "the service")
        stopped = subprocess.run(emulator + ["sc", "stop", "tavrel-top"], stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=60)
        check(stopped.returncode == 0, f"sc stop: status {stopped.returncode}, {stopped.stdout!r}")
        state = wait_for_state(emulator, "STOPPED", 10)
        check(state is not None and state[1] == 0, f"stopped with exit code {state}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            failures.append("the stopped service still listens")
        except OSError:
            pass
        print(f"service: installed, running, scraped, stopped ({state})")
    finally:
        removed = subprocess.run(command + ["--uninstall-service"], stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=60)
    check(removed.returncode == 0 and b"removed the service" in removed.stdout,
          f"--uninstall-service: status {removed.returncode}, {removed.stdout!r} {removed.stderr!r}")
    check(service_state(emulator) is None, "the service is still there after --uninstall-service")
    check(event_source(emulator) is None, "the event source is still there after --uninstall-service")


EVENT_SOURCE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\tavrel-top"


def event_source(emulator):
    """The message file of the event source tavrel-top, or None without one."""
    found = subprocess.run(emulator + ["reg", "query", EVENT_SOURCE_KEY, "/v", "EventMessageFile"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    for line in found.stdout.decode("utf-8", "replace").splitlines():
        if "EventMessageFile" in line and "REG_EXPAND_SZ" in line:
            return line.split("REG_EXPAND_SZ", 1)[1].strip()
    return None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def api(port, query, at=None):
    """The result of an instant query, at `at` (seconds since the epoch) if given."""
    parameters = {"query": query}
    if at is not None:
        parameters["time"] = f"{at:.3f}"
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode(parameters)
    with urllib.request.urlopen(url, timeout=5) as response:
        answer = json.load(response)
    return answer["data"]["result"] if answer.get("status") == "success" else []


# A child of its own path busy a tenth of one processor for 20 s, in 10 ms of
# processor time every 100 ms, then idle long enough for the module to read
# its whole time before it ends.
BUSY_SHARE = 0.1
BUSY_SECONDS = 20
BUSY_SETTLE = 3
BUSY_CHILD = """import sys, time
share, seconds, settle = map(float, sys.argv[1:4])
end = time.monotonic() + seconds
while time.monotonic() < end:
    started, used = time.monotonic(), time.process_time()
    while time.process_time() - used < 0.1 * share:
        pass
    time.sleep(max(0.0, started + 0.1 - time.monotonic()))
time.sleep(settle)
"""


def executable_of_its_own(folder, name):
    """This Python under another name: a hard link, or a copy where the
    folder is on another file system; with the environment that finds its
    library from there."""
    path = os.path.join(folder, name)
    real = os.path.realpath(sys.executable)
    try:
        os.link(real, path)
    except OSError:
        shutil.copy2(real, path)
    return path, dict(os.environ, PYTHONHOME=sys.base_prefix)


def process_seconds(pid):
    """A process's user and system time so far, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def promtool_check(promtool, server):
    """promtool check metrics finds nothing to say of a scrape in the text
    format 0.0.4 (the format it reads)."""
    got = scrape(server, "text/plain;version=0.0.4", timeout=2.0)
    if not got or not check(os.access(promtool, os.X_OK), f"no promtool at {promtool}"):
        return
    lint = subprocess.run([promtool, "check", "metrics"], input=got[1].encode(),
                          capture_output=True, timeout=60)
    check(lint.returncode == 0 and not lint.stdout.strip() and not lint.stderr.strip(),
          f"promtool check metrics: status {lint.returncode}, {lint.stdout[:500]!r} "
          f"{lint.stderr[:500]!r}")


def start_prometheus(prometheus, work, target):
    """A Prometheus server of the test's own scraping `target` twice, as the
    jobs every1s and every5s; its port, or None when it does not start."""
    with open(os.path.join(work, "prometheus.yml"), "w") as config:
        config.write("scrape_configs:\n")
        for job, interval in (("every1s", "1s"), ("every5s", "5s")):
            config.write(f"  - job_name: {job}\n    scrape_interval: {interval}\n"
                         f"    scrape_timeout: 1s\n    static_configs:\n"
                         f"      - targets: ['{target}']\n")
    for _ in range(3):  # another program may take the port first
        port = free_port()
        log = open(os.path.join(work, "prometheus.log"), "wb")
        prom = subprocess.Popen(
            [prometheus, f"--config.file={work}/prometheus.yml",
             f"--storage.tsdb.path={work}/data", f"--web.listen-address=127.0.0.1:{port}",
             "--log.level=warn"], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and prom.poll() is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=1) as r:
                    if r.status == 200:
                        return prom, port
            except OSError:
                time.sleep(0.2)
        prom.kill()
        prom.wait()
    return None, None


def samples(port, series, seconds):
    """The raw samples of a series over the last `seconds`: [(time, value)]."""
    found = api(port, f"{series}[{seconds}s]")
    return [(float(t), float(v)) for t, v in found[0]["values"]] if found else []


def wait_for_sample(port, series, after, seconds):
    """Waits for a sample of the series timed after `after`; all of them."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = samples(port, series, 120)
        if found and found[-1][0] > after:
            return found
        time.sleep(0.5)
    failures.append(f"no sample of {series} after {after:.1f} within {seconds} s")
    return []


def test_prometheus(command, prometheus):
    if not prometheus or not os.access(prometheus, os.X_OK):
        print(f"SKIP: no Prometheus server at {prometheus!r} (scripts/setup installs it)")
        return 77
    work = tempfile.mkdtemp(prefix="tavrel-prometheus-")
    server = idle = busy = prom = None
    try:
        # The path is there before the busy child: one of its processes sleeps.
        path, environment = executable_of_its_own(work, "tavrel-busy")
        idle = subprocess.Popen([path, "-c", "import time; time.sleep(120)"], env=environment)
        server = Server(command, "127.0.0.1:0")
        prom, port = start_prometheus(prometheus, work, f"127.0.0.1:{server.port}")
        if prom is None:
            with open(os.path.join(work, "prometheus.log"), "rb") as log:
                print("SKIP: the Prometheus server did not start:", log.read()[-1000:])
            return 77

        counter = 'tavrel_process_cpu_seconds_total{path="%s",job="%s"}'
        jobs = ("every1s", "every5s")
        for job in jobs:
            wait_for_sample(port, counter % (path, job), 0, 40)
        up = api(port, "up")
        check(len(up) == 2 and all(u["value"][1] == "1" for u in up), f"the targets are not up: {up}")
        cpu = api(port, 'tavrel_system_cpu_percent{job="every1s"}')
        if check(cpu, "Prometheus has no tavrel_system_cpu_percent"):
            check(0 <= float(cpu[0]["value"][1]) <= 100, f"tavrel_system_cpu_percent {cpu}")

        started = time.time()
        idle_before = process_seconds(idle.pid)
        busy = subprocess.Popen([path, "-c", BUSY_CHILD, str(BUSY_SHARE), str(BUSY_SECONDS),
                                 str(BUSY_SETTLE)], env=environment)
        _, status, usage = os.wait4(busy.pid, 0)
        busy.returncode = status
        ended = time.time()
        used = usage.ru_utime + usage.ru_stime + process_seconds(idle.pid) - idle_before
        for job in jobs:
            # The window from the last sample before the child to the first
            # after it ended: it holds the child's whole life, and starts and
            # ends at samples, where rate() adds nothing by extrapolation.
            found = wait_for_sample(port, counter % (path, job), ended + 1, 40)
            before = [t for t, _ in found if t <= started]
            after = [t for t, _ in found if t >= ended + 1]
            if not check(before and after, f"{job}: no samples around the child: {found}"):
                continue
            window = after[0] - before[-1]
            rate = api(port, f"rate({counter % (path, job)}[{int(window * 1000) + 1}ms])",
                       at=after[0])
            resets = api(port, f"resets({counter % (path, job)}[2m])", at=after[0])
            if check(rate, f"{job}: no rate"):
                seen = float(rate[0]["value"][1]) * window
                print(f"{job}: rate over {window:.0f} s is {seen:.3f} s of processor time, "
                      f"the child's own {used:.3f} s")
                check(abs(seen - used) <= 0.1 * used,
                      f"{job}: rate() gives {seen:.3f} s, the child used {used:.3f} s")
            check(resets and float(resets[0]["value"][1]) == 0,
                  f"{job}: the counter was reset when the child ended: {resets}")

        promtool_check(os.path.join(os.path.dirname(prometheus), "promtool"), server)
        status, err = server.stop(signal.SIGTERM)
        server = None
        check(status == 0 and err == b"", f"SIGTERM: status {status}, stderr {err[:300]!r}")
    finally:
        for child in (prom, server.child if server else None, busy, idle):
            if child is not None and child.poll() is None:
                child.kill()
                child.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


CAP_PATHS = 50
CAP_PROGRAMS = 500  # distinct paths, each run once, for 1.5 s
CAP_SECONDS = 10    # over which they start
# Paths with what a label value escapes: a backslash, a quote, a line feed.
AWKWARD_NAMES = ("back\\slash", 'a "quoted" name', "line\nfeed")


def test_cap(command, promtool):
    work = tempfile.mkdtemp(prefix="tavrel-cap-")
    server = None
    children = []
    try:
        # One program under 500 paths: hard links, or copies where the
        # folder is on another file system.
        sleep = os.path.realpath(shutil.which("sleep") or "/bin/sleep")
        paths = []
        for i in range(CAP_PROGRAMS):
            path = os.path.join(work, f"program-{i:03d}")
            try:
                os.link(sleep, path)
            except OSError:
                shutil.copy2(sleep, path)
            paths.append(path)
        # Programs whose paths a label must escape, beside a server with
        # room for every path of the machine: each has its series, as the
        # label escapes it, and promtool reads them.
        awkward = {}
        for name in AWKWARD_NAMES:
            path = os.path.join(work, name)
            os.link(paths[0], path)
            awkward[path] = 'path="' + path.replace("\\", "\\\\").replace('"', '\\"') \
                .replace("\n", "\\n") + '"'
            children.append(subprocess.Popen([path, "30"]))
        server = Server(command + ["--metrics-paths", "1000000"], "127.0.0.1:0")
        wait_for_figures(server, 10)
        got = scrape(server, "text/plain;version=0.0.4", timeout=2.0)
        lines = families(got[1] if got else "").get("tavrel_process_cpu_seconds_total", [])
        for path, label in awkward.items():
            check(any(line.startswith("tavrel_process_cpu_seconds_total{" + label + "} ")
                      for line in lines),
                  f"no series for {path!r} as {label!r}: {[l for l in lines if work in l]!r}")
        promtool_check(promtool, server)
        server.stop(signal.SIGTERM)
        server = None
        for child in children:
            child.kill()
            child.wait()
        children = []
        server = Server(command + ["--metrics-paths", str(CAP_PATHS)], "127.0.0.1:0")
        wait_for_figures(server, 10)
        most = scrapes = 0
        started = time.monotonic()
        while time.monotonic() < started + CAP_SECONDS + 3:
            due = min(CAP_PROGRAMS, int((time.monotonic() - started) / CAP_SECONDS * CAP_PROGRAMS))
            while len(children) < due:
                children.append(subprocess.Popen([paths[len(children)], "1.5"]))
            got = scrape(server, "text/plain;version=0.0.4" if scrapes % 2 else None)
            scrapes += 1
            if not got:
                continue
            found = families(got[1])
            for family in ("tavrel_process_cpu_seconds_total", "tavrel_executable_cpu_percent"):
                lines = found.get(family, [])
                check(len(lines) <= CAP_PATHS + 1,
                      f"{len(lines)} series of {family} in one scrape, more than {CAP_PATHS} + 1")
                check(any('path="<other>"' in line for line in lines), f"no <other> in {family}")
            most = max(most, len(found.get("tavrel_process_cpu_seconds_total", [])))
            time.sleep(0.2)
        check(len(children) == CAP_PROGRAMS, f"{len(children)} programs started")
        check(most == CAP_PATHS + 1, f"at most {most} path series: the cap was not reached")
        print(f"{CAP_PROGRAMS} paths: {scrapes} scrapes, at most {most} path series in one")
        # promtool reads the text format 0.0.4.
        promtool_check(promtool, server)
        status, err = server.stop(signal.SIGTERM)
        server = None
        check(status == 0 and err == b"", f"SIGTERM: status {status}, stderr {err[:300]!r}")
    finally:
        for child in children + ([server.child] if server else []):
            if child.poll() is None:
                child.kill()
            child.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("part", choices=["requests", "prometheus", "flood", "service", "cap",
                                         "flood-client", "firehose-client"])
    parser.add_argument("--promtool")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--prometheus")
    parser.add_argument("command", nargs="+")
    arguments = parser.parse_args()
    if arguments.part == "flood-client":
        host, port, seconds, mode = arguments.command
        flood_client(host, int(port), mode, float(seconds))
        return 0
    if arguments.part == "firehose-client":
        host, port, seconds = arguments.command
        firehose_client(host, int(port), float(seconds))
        return 0
    try:
        if arguments.part == "requests":
            test_requests(arguments.command, arguments.windows)
        elif arguments.part == "flood":
            test_flood(arguments.command, arguments.windows)
        elif arguments.part == "service":
            test_service(arguments.command)
        elif arguments.part == "cap":
            test_cap(arguments.command, arguments.promtool)
        elif test_prometheus(arguments.command, arguments.prometheus) == 77:
            return 77
    except RuntimeError as error:
        failures.append(str(error))
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
