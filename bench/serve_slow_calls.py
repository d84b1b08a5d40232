#!/usr/bin/env python3
"""By hand: `kbx-host serve` with slow calls, at 1,000,000 hosts by default.

Three measurements on one server (the bench build, its log to a file):

- fast calls beside slow ones: SLOW concurrent whole-list calls (sorted by
  name) are kept in flight while one client asks for an unknown method
  again and again; prints the fast calls' latencies (median, p99, max), the
  fast calls that failed, and how many slow calls were answered 200;
- memory given back: resident size after one slow call, then 3 s after a
  burst of SLOW concurrent ones (the target: at most twice the first, plus
  100 MB);
- the stop: SIGTERM while SLOW slow calls run; prints the time to the exit
  and its status.

One 1M-host call holds about 0.9 GB while it runs: SLOW calls at once need
SLOW times that. Not for CI.

usage: bench/serve_slow_calls.py [--build DIR] [--hosts N] [--slow N] [--seconds S]
"""
import argparse
import http.client
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1


def get(port, target, timeout=120):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", target)
        answer = connection.getresponse()
        body = answer.read()
        return answer.status, len(body)
    except OSError:
        return 0, 0
    finally:
        connection.close()


SLOW = "/webapi?api=QARO.KBX.Client&version=1&method=list_server&sort_by=name"
FAST = "/webapi?api=QARO.KBX.Client&version=1&method=nothing"


def start(host_bin, hosts, log):
    server = subprocess.Popen([host_bin, "--hosts", hosts, "serve", "--listen", "127.0.0.1:0"],
                              stderr=subprocess.PIPE, text=True)
    line = server.stderr.readline()
    port = int(re.search(r":(\d+)/webapi", line).group(1))
    # The rest of the log goes to a file, read by a thread of its own.
    threading.Thread(target=lambda: log.writelines(server.stderr), daemon=True).start()
    return server, port


def slow_calls(port, n, results):
    threads = [threading.Thread(target=lambda: results.append(get(port, SLOW)))
               for _ in range(n)]
    for thread in threads:
        thread.start()
    return threads


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--hosts", type=int, default=1000000)
    parser.add_argument("--slow", type=int, default=os.cpu_count())
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    host_bin = os.path.join(args.build, "bin", "kbx-host")
    floor_bin = os.path.join(args.build, "bin", "call_floor")
    with tempfile.TemporaryDirectory() as scratch:
        hosts = os.path.join(scratch, "hosts.json")
        subprocess.run([floor_bin, "make-hosts", str(args.hosts), hosts], check=True)
        with open(os.path.join(scratch, "serve.log"), "w") as log:
            server, port = start(host_bin, hosts, log)
            get(port, SLOW)  # the hosts file read once
            print(f"{args.hosts} hosts, {args.slow} slow calls at once, machine with "
                  f"{os.cpu_count()} cores")

            # Fast calls beside slow ones, the slow ones kept in flight.
            stop_slow = threading.Event()
            slow_answers = []

            def keep_slow():
                while not stop_slow.is_set():
                    slow_answers.append(get(port, SLOW))

            keepers = [threading.Thread(target=keep_slow) for _ in range(args.slow)]
            for keeper in keepers:
                keeper.start()
            time.sleep(1)
            latencies = []
            failed = 0
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                asked = time.monotonic()
                status, _ = get(port, FAST, timeout=10)
                latencies.append((time.monotonic() - asked) * 1000)
                failed += 0 if status == 200 else 1
            stop_slow.set()
            for keeper in keepers:
                keeper.join()
            latencies.sort()
            p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
            print(f"fast calls: {len(latencies)}, failed {failed}, median "
                  f"{statistics.median(latencies):.1f} ms, p99 {p99:.1f} ms, "
                  f"max {latencies[-1]:.1f} ms")
            print(f"slow calls: {len(slow_answers)}, answered 200: "
                  f"{sum(1 for status, _ in slow_answers if status == 200)}")

            # Memory: after one call, then 3 s after a burst.
            server.send_signal(signal.SIGTERM)
            server.wait()
            server, port = start(host_bin, hosts, log)
            get(port, SLOW)
            time.sleep(3)
            one = resident_mb(server.pid)
            burst = []
            for thread in slow_calls(port, args.slow, burst):
                thread.join()
            time.sleep(3)
            after = resident_mb(server.pid)
            print(f"resident: {one:.0f} MB after one call, {after:.0f} MB 3 s after "
                  f"{args.slow} at once (target at most {2 * one + 100:.0f} MB); "
                  f"{sum(1 for status, _ in burst if status == 200)} answered 200")

            # The stop, with slow calls running.
            running = []
            threads = slow_calls(port, args.slow, running)
            time.sleep(0.5)
            signalled = time.monotonic()
            server.send_signal(signal.SIGTERM)
            status = server.wait()
            print(f"stop: exit status {status} after {(time.monotonic() - signalled) * 1000:.0f} ms "
                  f"with {args.slow} slow calls running")
            for thread in threads:
                thread.join()
        with open(os.path.join(scratch, "serve.log")) as log:
            text = log.read()
        print("log: " + ", ".join(f"{count} {what}" for what, count in (
            ("'no request line'", text.count("no request line")),
            ("'handler had not returned'", text.count("handler had not returned")),
            ("'log lines dropped'", text.count("log lines dropped")))))


if __name__ == "__main__":
    sys.exit(main())
