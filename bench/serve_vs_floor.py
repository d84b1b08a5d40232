#!/usr/bin/env python3
"""Measures `kbx-host serve` with wrk against two minimal JSON endpoints on
the same HTTP library (bench/mhd_endpoint.cpp): one that answers with the
same bytes, and one that calls the module's handler for every request.

All three serve the sample hosts on loopback at the same time; for each
number of connections they are loaded in turn with wrk (rotating which goes
first), and every answer is checked by the Lua script (status 200 and the
body of `kbx-host call`). kbx-host writes its log to a file. Prints a
Markdown table: requests per second, medians of the runs, and the median
ratios of kbx-host to each endpoint in the same round.

usage: bench/serve_vs_floor.py [--build DIR] [--runs N] [--seconds S]
                               [--connections 1,8,64] [--quiet]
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
        urls = [f"http://127.0.0.1:{port}/webapi?{query}"
                for port in (host_port, floor_port, work_port)]
        print("| connections | kbx-host req/s | constant endpoint req/s | ratio |"
              " handler endpoint req/s | ratio | failed requests |")
        print("|---:|---:|---:|---:|---:|---:|---|")
        try:
            for connections in (int(c) for c in args.connections.split(",")):
                rates = [[], [], []]
                failed = False
                for i in range(args.runs):
                    for k in range(3):
                        which = (i + k) % 3
                        rate, bad, out = wrk(urls[which], connections, args.seconds, script, env)
                        rates[which].append(rate)
                        if bad:
                            failed = True
                            print(out, file=sys.stderr)
                ours, constant, handler = rates
                print(f"| {connections} | {statistics.median(ours):,.0f} | "
                      f"{statistics.median(constant):,.0f} | "
                      f"{statistics.median(o / t for o, t in zip(ours, constant)):.2f} | "
                      f"{statistics.median(handler):,.0f} | "
                      f"{statistics.median(o / t for o, t in zip(ours, handler)):.2f} | "
                      f"{'some' if failed else 'none'} |", flush=True)
        finally:
            for child in (host, floor, work):
                child.terminate()
                child.wait()
            relay.wait()
            log.close()


if __name__ == "__main__":
    main()
