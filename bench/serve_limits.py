#!/usr/bin/env python3
"""By-hand figures of `kbx-host serve`'s limits, with the tests' echo module
(its `big` method answers n bytes; `sleep` takes ms milliseconds), on
loopback. The log of the server goes to $TMPDIR/serve_limits-WHAT.log.

usage: bench/serve_limits.py KBX_HOST ECHO_MODULE WHAT
  stop    SIGTERM with about 3 GB of answers and handlers in flight, 3 runs:
          the time from the signal to the process reaped
  pieces  10,000 requests of a 30,000-byte query of '&': answers, resident
          memory before and after
  slow    4 readers taking 256 KiB every 0.5 s of a 40 MB answer, a fifth
          from 20 s on: resident memory every second, what each read
  fds     under ulimit -n 64, 200 silent clients: the server's CPU in 3 s,
          then a normal client's answer once 20 of them leave
  start   SIGTERM 0 to 8 ms after exec (20 runs each, the server's output
          thrown away): how many runs the signal ended before the program
          could take it (exit status not 0)
  burst   with MODULE the real module and the arguments HOSTS_FILE CALLS
          LIMIT (a number, or "all") [WORKERS]: CALLS list calls at once
          over HOSTS_FILE, each on a connection of its own, under serve
          --workers WORKERS: the answers' statuses, resident memory before,
          at the peak, and every second for 10 s after
  beside  with the argument SLOW: wrk at 64 connections on a fast call for
          8 s while SLOW calls of 5 s each are kept in flight: the fast
          calls' rate, p50 and p99, the non-2xx answers
e.g. bench/serve_limits.py build/dev/bin/kbx-host build/dev/lib/libkbx_host_echo_module.so stop
"""
import os, re, signal, socket, subprocess, sys, tempfile, threading, time

host, module, what = sys.argv[1], sys.argv[2], sys.argv[3]
LOG = os.path.join(tempfile.gettempdir(), "serve_limits-%s.log" % what)

def start(extra_pre=None, extra_args=(), serve_args=()):
    log = open(LOG, "w", buffering=1)
    argv = [host, "--module", module, *extra_args, "serve", "--listen", "127.0.0.1:0", *serve_args]
    p = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True, preexec_fn=extra_pre)
    line = p.stderr.readline()
    port = int(re.search(r":(\d+)/webapi", line).group(1))
    threading.Thread(target=lambda: [log.write(l) for l in p.stderr], daemon=True).start()
    return p, port

def rss(pid):
    for l in open("/proc/%d/status" % pid):
        if l.startswith("VmRSS:"): return int(l.split()[1]) // 1024
    return -1

def ask(port, target, rcvbuf=0):
    s = socket.socket()
    if rcvbuf: s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode())
    return s

if what == "stop":
    for run in range(3):
        p, port = start()
        held = []
        for i in range(3):
            held.append(ask(port, "/webapi?api=Test.Echo&version=1&method=big&n=600000000", 4096))
            while rss(p.pid) < 650 * (i + 1) + 600 * 0: time.sleep(0.05)
            time.sleep(1.5)  # the handler has returned and its answer is being sent
        held.append(ask(port, "/webapi?api=Test.Echo&version=1&method=big&n=600000000", 4096))
        held.append(ask(port, "/webapi?api=Test.Echo&version=1&method=sleep&ms=10000", 4096))
        while rss(p.pid) < 3000: time.sleep(0.01)
        mem = rss(p.pid)
        t = time.monotonic(); p.send_signal(signal.SIGTERM); p.wait()
        print("run %d: %d MiB resident, SIGTERM to reaped %.3f s, exit %d" % (run, mem, time.monotonic() - t, p.returncode))
        for s in held: s.close()
elif what == "pieces":
    p, port = start()
    req = ("GET /webapi?api=Test.Echo" + "&" * 30000 + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").encode()
    def one():
        s = socket.create_connection(("127.0.0.1", port)); s.sendall(req)
        d = b""
        while True:
            c = s.recv(65536)
            if not c: break
            d += c
        s.close(); return d[:12]
    for i in range(100): one()
    before = rss(p.pid); codes = {}
    for i in range(10000):
        c = one(); codes[c] = codes.get(c, 0) + 1
    print("10,000 requests of 30,000 bytes:", codes, "resident %d MiB before, %d MiB after" % (before, rss(p.pid)))
    p.send_signal(signal.SIGTERM); p.wait()
elif what == "slow":
    p, port = start()
    base = rss(p.pid)
    target = "/webapi?api=Test.Echo&version=1&method=big&n=40000000"
    def reader(delay, out):
        time.sleep(delay)
        s = ask(port, target)
        got = 0; t0 = time.monotonic()
        while True:
            try:
                c = s.recv(256 * 1024)
            except ConnectionResetError:
                break
            if not c: break
            got += len(c); time.sleep(0.5)
        out.append((delay, got, time.monotonic() - t0))
    out = []
    ts = [threading.Thread(target=reader, args=(0, out)) for _ in range(4)] + [threading.Thread(target=reader, args=(20, out))]
    for t in ts: t.start()
    t0 = time.monotonic(); samples = []
    while any(t.is_alive() for t in ts) and time.monotonic() - t0 < 120:
        samples.append((round(time.monotonic() - t0, 1), rss(p.pid))); time.sleep(0.5)
    for t in ts: t.join()
    print("resident before", base, "MiB; samples (s, MiB):", samples[::2])
    print("readers (start, bytes read, s):", out)
    p.send_signal(signal.SIGTERM); p.wait()
elif what == "fds":
    import resource
    p, port = start(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64)))
    flood = [socket.create_connection(("127.0.0.1", port)) for _ in range(200)]
    def cpu():
        f = open("/proc/%d/stat" % p.pid).read().rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12])) * 1000 // os.sysconf("SC_CLK_TCK")
    c0 = cpu(); time.sleep(3); c1 = cpu()
    for s in flood[:20]: s.close()
    t = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port)); s.sendall(b"GET /webapi?api=Test.Echo&version=1&method=echo&n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    d = s.recv(4096); dt = time.monotonic() - t
    p.send_signal(signal.SIGTERM); p.wait()
    time.sleep(0.5)
    lines = open(LOG).read().count("\n")
    print("ulimit -n 64, 200 clients: %d ms CPU in 3 s; a normal client answered %s in %.3f s; %d log lines" % (c1 - c0, d[:12], dt, lines))
elif what == "start":
    for delay_ms in (0, 0.5, 1, 1.5, 2, 3, 4, 6, 8):
        killed = 0
        for run in range(20):
            # Popen returns once the exec has happened.
            p = subprocess.Popen([host, "--module", module, "serve", "--listen", "127.0.0.1:0", "--quiet"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            t = time.perf_counter()
            while time.perf_counter() - t < delay_ms / 1000: pass
            p.send_signal(signal.SIGTERM)
            killed += p.wait() != 0
        print("SIGTERM %.1f ms after exec: %d of 20 runs ended by the signal" % (delay_ms, killed))
elif what == "burst":
    hosts_file, calls, limit = sys.argv[4], int(sys.argv[5]), sys.argv[6]
    workers = sys.argv[7:8]
    p, port = start(extra_args=("--hosts", hosts_file),
                    serve_args=("--workers", workers[0]) if workers else ())
    list_target = "/webapi?api=QARO.KBX.Client&version=1&method=list_server" + (
        "" if limit == "all" else "&limit=" + limit)
    statuses = {}
    def one_call():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % list_target).encode())
        first = b""
        while True:
            c = s.recv(1 << 20)
            if not c: break
            if not first: first = c[:12]
        s.close()
        statuses[first] = statuses.get(first, 0) + 1
    one_call(); time.sleep(1); statuses.clear()
    base = rss(p.pid); peak = [base]; done = [False]
    def sample():
        while not done[0]: peak[0] = max(peak[0], rss(p.pid)); time.sleep(0.02)
    sampler = threading.Thread(target=sample); sampler.start()
    ts = [threading.Thread(target=one_call) for _ in range(calls)]
    t = time.monotonic()
    for c in ts: c.start()
    for c in ts: c.join()
    took = time.monotonic() - t
    done[0] = True; sampler.join()
    after = []
    for i in range(10): time.sleep(1); after.append(rss(p.pid))
    print("%d calls (limit %s) at once, %.1f s, answers %s: resident %d MiB before, %d MiB at "
          "the peak, after 1..10 s: %s MiB" % (calls, limit, took, statuses, base, peak[0], after))
    p.send_signal(signal.SIGTERM); p.wait()
elif what == "beside":
    slow_calls = int(sys.argv[4])
    p, port = start(serve_args=("--quiet",))
    stopping = [False]
    def slow():
        while not stopping[0]:
            s = ask(port, "/webapi?api=Test.Echo&version=1&method=sleep&ms=5000")
            s.settimeout(30)
            try:
                while s.recv(65536): pass
            except OSError:
                pass
            s.close()
    for _ in range(slow_calls): threading.Thread(target=slow, daemon=True).start()
    time.sleep(0.5)
    out = subprocess.run(["wrk", "-t4", "-c64", "-d8s", "--latency",
                          "http://127.0.0.1:%d/webapi?api=Test.Echo&version=1&method=echo&n=1" % port],
                         capture_output=True, text=True).stdout
    latency = dict(re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    print("%d slow calls in flight: fast calls %s req/s, p50 %s, p99 %s, %s non-2xx" % (
        slow_calls, re.search(r"Requests/sec:\s+(\S+)", out).group(1), latency.get("50"),
        latency.get("99"), non2xx.group(1) if non2xx else 0))
    stopping[0] = True
    p.send_signal(signal.SIGTERM); p.wait()
