#!/usr/bin/env python3
"""Counts answers of `kbx-host serve` that mix two versions of the hosts file.

A run by hand, not a test: clients call list_server over loopback HTTP while
a writer rewrites the hosts file in place, each time with one pwrite of one
of several versions of the same size (the same keys; every IP names its
version), so that the file's device, inode and size never change and its
times change only when the clock's tick does. Every answer must hold every
host, all of one version.

  python3 devhost/fhost/rewrite_check.py build/release/bin/kbx-host \
      --clients 16 --answers 10000

Prints the answers per version, the mixed and failed ones, the rewrites, and
the stand-in's lines on stderr; exits 1 when an answer was mixed or failed.
"""

import argparse
import http.client
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

TARGET = "/webapi?api=QARO.KBX.Client&version=1&method=list_server"


def version_text(version, hosts):
    members = ",".join('"host%05d":"10.%d.0.1"' % (i, version) for i in range(hosts))
    return ("{" + members + "}\n").encode()


def version_of(body, hosts):
    """The version that every IP of the answer names, or None."""
    answer = json.loads(body)
    servers = answer.get("data", {}).get("servers", [])
    if not answer.get("success") or len(servers) != hosts:
        return None
    named = {server["ip"].split(".")[1] for server in servers}
    return int(named.pop()) if len(named) == 1 else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("kbx_host")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--answers", type=int, default=10000)
    parser.add_argument("--hosts", type=int, default=5000)
    parser.add_argument("--versions", type=int, default=3)
    parser.add_argument("--pause-ms", type=float, default=60.0,
                        help="the longest pause between two rewrites (uniform from 0)")
    args = parser.parse_args()

    texts = [version_text(v, args.hosts) for v in range(args.versions)]
    assert len({len(t) for t in texts}) == 1
    work = tempfile.mkdtemp(prefix="rewrite_check.")
    path = os.path.join(work, "hosts.json")
    with open(path, "wb") as out:
        out.write(texts[0])
    err_path = os.path.join(work, "stderr")
    err = open(err_path, "w+b")
    server = subprocess.Popen(
        [args.kbx_host, "--hosts", path, "serve", "--listen", "127.0.0.1:0", "--quiet"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    port = None
    for _ in range(200):
        found = re.search(rb"listening on http://127\.0\.0\.1:(\d+)/", open(err_path, "rb").read())
        if found:
            port = int(found.group(1))
            break
        time.sleep(0.05)
    if port is None:
        server.kill()
        sys.exit("kbx-host did not say where it listens:\n" + open(err_path).read())

    # The first answer, before any rewrite: the table that a read that cannot
    # be trusted keeps.
    first = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    first.request("GET", TARGET)
    assert version_of(first.getresponse().read(), args.hosts) == 0
    first.close()

    lock = threading.Lock()
    counts = {"answers": 0, "mixed": 0, "failed": 0, "rewrites": 0}
    per_version = [0] * args.versions
    done = threading.Event()

    def writer():
        fd = os.open(path, os.O_WRONLY)
        rng = random.Random(1)
        while not done.is_set():
            os.pwrite(fd, texts[rng.randrange(args.versions)], 0)
            with lock:
                counts["rewrites"] += 1
            time.sleep(rng.uniform(0, args.pause_ms / 1000))
        os.close(fd)

    def client():
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        while not done.is_set():
            try:
                connection.request("GET", TARGET)
                response = connection.getresponse()
                body = response.read()
                version = version_of(body, args.hosts) if response.status == 200 else None
            except (OSError, http.client.HTTPException, ValueError):
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                version, body = None, b""
            with lock:
                if counts["answers"] >= args.answers:
                    done.set()
                    break
                counts["answers"] += 1
                if version is not None:
                    per_version[version] += 1
                elif body.startswith(b'{"success":true'):
                    counts["mixed"] += 1
                else:
                    counts["failed"] += 1
        connection.close()

    started = time.monotonic()
    threads = [threading.Thread(target=writer)]
    threads += [threading.Thread(target=client) for _ in range(args.clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - started
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=30)
    err.seek(0)
    lines = [line for line in err.read().decode(errors="replace").splitlines()
             if line.startswith("libQAROFHost:")]

    print("%d answers in %.1f s from %d clients, %d rewrites of %d bytes: %d mixed, %d failed"
          % (counts["answers"], seconds, args.clients, counts["rewrites"], len(texts[0]),
             counts["mixed"], counts["failed"]))
    print("answers per version: " + ", ".join(str(n) for n in per_version))
    print("the stand-in's lines: %d" % len(lines))
    for line in sorted(set(lines)):
        print("  %dx %s" % (lines.count(line), line))
    subprocess.run(["rm", "-rf", work], check=False)
    sys.exit(1 if counts["mixed"] or counts["failed"] else 0)


if __name__ == "__main__":
    main()
