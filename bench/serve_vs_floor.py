#!/usr/bin/env python3
"""Measures `kbx-host serve` with wrk against nginx serving the same bytes
and against two minimal JSON endpoints on the same HTTP library
(bench/mhd_endpoint.cpp): one that answers with the same bytes, and one
that calls the module's handler for every request.

All four serve the sample hosts on loopback at the same time; for each
number of connections they are loaded in turn with wrk (rotating which goes
first), and every answer is checked by the Lua script (status 200 and the
body of `kbx-host call`). kbx-host writes its log to a file. While wrk runs,
`perf stat` counts the CPU time and the context switches of kbx-host's and
nginx's processes (all their threads, the ones made meanwhile included).
Prints a Markdown table: requests per second, medians of the runs, the
median ratios of kbx-host to nginx and to each endpoint in the same round,
and the medians of CPU microseconds and context switches per request of
kbx-host and of nginx.

usage: bench/serve_vs_floor.py [--build DIR] [--runs N] [--seconds S]
                               [--connections 1,8,64] [--quiet]
                               [--nginx-workers N]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

# Every wrk thread counts the answers that are not the expected one; done()
# adds up the threads' counts.
CHECK = """
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  bad = 0
  want = io.open(os.getenv("KBX_WANT")):read("a")
end
function response(status, headers, body)
  if status ~= 200 or body ~= want then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("bad") end
  io.write(string.format("bad=%d\\n", total))
end
"""


def start(argv, stream, pattern, **kwargs):
    child = subprocess.Popen(argv, text=True, **kwargs)
    for line in getattr(child, stream):
        found = re.search(pattern, line)
        if found:
            return child, int(found.group(1))
    sys.exit(f"{argv[0]} did not start")


# nginx serving one file at /webapi, with the answer's content type, its
# access log off (kbx-host's goes to a file nobody reads), keep-alive for
# as many requests as wrk sends.
NGINX_CONF = """
daemon off;
master_process on;
worker_processes {workers};
pid {scratch}/nginx.pid;
error_log {scratch}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {scratch}/nginx-body;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:0;
    location = /webapi {{
      default_type application/json;
      alias {want};
    }}
  }}
}}
"""


def start_nginx(scratch, want, workers):
    """Starts nginx on a free port; returns the process and the port."""
    import socket
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    # nginx's workers run as an unprivileged user, which must read the file.
    os.chmod(scratch, 0o755)
    os.chmod(want, 0o644)
    conf = os.path.join(scratch, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(workers=workers, scratch=scratch, want=want)
                .replace("127.0.0.1:0", f"127.0.0.1:{port}"))
    child = subprocess.Popen(["nginx", "-c", conf, "-p", scratch, "-e",
                              os.path.join(scratch, "nginx-error.log")])
    import time
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return child, port
        except OSError:
            time.sleep(0.05)
    sys.exit("nginx did not start")


def pids_of(pid):
    """The process `pid` and its children (nginx's workers)."""
    found = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def counted(pids, seconds):
    """Starts perf stat on `pids` for `seconds`; returns the process."""
    return subprocess.Popen(["perf", "stat", "-x,", "-e", "task-clock,context-switches",
                             "-p", ",".join(str(p) for p in pids), "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def counts(perf):
    """CPU ms and context switches that `perf` counted."""
    err = perf.communicate()[1]
    cpu = re.search(r"^([\d.]+),msec,task-clock", err, re.M)
    switches = re.search(r"^(\d+),,context-switches", err, re.M)
    return (float(cpu.group(1)) if cpu else float("nan"),
            int(switches.group(1)) if switches else 0)


def wrk(url, connections, seconds, script, env):
    threads = min(connections, 4)
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
                          "-s", script, url], capture_output=True, text=True, env=env,
                         check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    bad = sum(int(b) for b in re.findall(r"bad=(\d+)", out))
    failed = (non2xx is not None) or (errors is not None) or bad > 0
    return rate, failed, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", default="1,8,64")
    parser.add_argument("--quiet", action="store_true", help="serve with --quiet")
    parser.add_argument("--nginx-workers", default="auto")
    args = parser.parse_args()
    host_bin = os.path.join(args.build, "bin", "kbx-host")
    hosts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "devhost",
                         "sample_hosts.json")
    floor_bin = os.path.join(args.build, "bin", "mhd_endpoint")
    query = "api=QARO.KBX.Client&version=1&method=list_server&sort_by=name"

    with tempfile.TemporaryDirectory() as scratch:
        want = os.path.join(scratch, "want.json")
        with open(want, "w") as f:
            subprocess.run([host_bin, "--hosts", hosts, "call", "QARO.KBX.Client", "1", "list_server",
                            "sort_by=name"], stdout=f, check=True)
        script = os.path.join(scratch, "check.lua")
        with open(script, "w") as f:
            f.write(CHECK)
        env = dict(os.environ, KBX_WANT=want)
        log = open(os.path.join(scratch, "serve.log"), "w")
        serve_argv = [host_bin, "--hosts", hosts, "serve", "--listen", "127.0.0.1:0"] + (
            ["--quiet"] if args.quiet else [])
        host = subprocess.Popen(serve_argv, stderr=subprocess.PIPE, text=True)
        first = host.stderr.readline()
        host_port = int(re.search(r":(\d+)/webapi", first).group(1))
        # From here on the log goes to the file, read by nobody.
        relay = subprocess.Popen(["cat"], stdin=host.stderr, stdout=log)
        floor, floor_port = start([floor_bin, want], "stdout", r"listening on (\d+)",
                                  stdout=subprocess.PIPE)
        work, work_port = start([floor_bin, "--handler"], "stdout", r"listening on (\d+)",
                                stdout=subprocess.PIPE, env=dict(os.environ, QARO_FHOST_FILE=hosts))
        nginx, nginx_port = start_nginx(scratch, want, args.nginx_workers)
        ports = (host_port, nginx_port, floor_port, work_port)
        urls = [f"http://127.0.0.1:{port}/webapi?{query}" for port in ports]
        watched = {0: [host.pid], 1: pids_of(nginx.pid)}
        print("| connections | kbx-host req/s | nginx req/s | ratio | constant endpoint req/s |"
              " ratio | handler endpoint req/s | ratio | kbx-host CPU µs/req |"
              " nginx CPU µs/req | kbx-host switches/req | nginx switches/req |"
              " failed requests |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
        try:
            for connections in (int(c) for c in args.connections.split(",")):
                rates = [[] for _ in urls]
                cpu = {0: [], 1: []}
                switches = {0: [], 1: []}
                failed = False
                for i in range(args.runs):
                    for k in range(len(urls)):
                        which = (i + k) % len(urls)
                        perf = (counted(watched[which], args.seconds)
                                if which in watched else None)
                        rate, bad, out = wrk(urls[which], connections, args.seconds, script, env)
                        rates[which].append(rate)
                        if perf is not None:
                            ms, n = counts(perf)
                            requests = rate * args.seconds
                            cpu[which].append(ms * 1000 / requests)
                            switches[which].append(n / requests)
                        if bad:
                            failed = True
                            print(out, file=sys.stderr)
                ours = rates[0]

                def ratio(others):
                    return statistics.median(o / t for o, t in zip(ours, others))
                print(f"| {connections} | {statistics.median(ours):,.0f} | "
                      f"{statistics.median(rates[1]):,.0f} | {ratio(rates[1]):.2f} | "
                      f"{statistics.median(rates[2]):,.0f} | {ratio(rates[2]):.2f} | "
                      f"{statistics.median(rates[3]):,.0f} | {ratio(rates[3]):.2f} | "
                      f"{statistics.median(cpu[0]):.1f} | {statistics.median(cpu[1]):.1f} | "
                      f"{statistics.median(switches[0]):.2f} | "
                      f"{statistics.median(switches[1]):.2f} | "
                      f"{'some' if failed else 'none'} |", flush=True)
        finally:
            for child in (host, nginx, floor, work):
                child.terminate()
                child.wait()
            relay.wait()
            log.close()


if __name__ == "__main__":
    main()
