#!/usr/bin/env bash
# Load test of `kbx-host serve`: starts it on a free loopback port, sends it
# one list request over CONNECTIONS connections from THREADS threads for
# SECONDS with wrk, and checks every answer against the answer of the same
# request by `kbx-host call`. Fails on any non-200 status, different body,
# socket error or time-out, and when the server does not stop cleanly on
# SIGTERM. The server is stopped on every way out.
# usage: load_test.sh KBX_HOST WRK LUA_SCRIPT WORKDIR SECONDS CONNECTIONS THREADS
set -euo pipefail
host=$1 wrk=$2 script=$3 work=$4 seconds=$5 connections=$6 threads=$7

rm -rf "$work"
mkdir -p "$work"
params=(offset=1 limit=5)
query="api=QARO.KBX.Client&version=1&method=list_server&offset=1&limit=5"

"$host" call QARO.KBX.Client 1 list_server "${params[@]}" >"$work/expected.json"
grep -q '"success":true' "$work/expected.json"

server=
stop_server() {
  [ -n "$server" ] || return 0
  kill -TERM "$server" 2>/dev/null || true
  local status=0
  wait "$server" || status=$?
  server=
  return "$status"
}
trap 'stop_server || true' EXIT

"$host" serve --listen 127.0.0.1:0 2>"$work/server.log" &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|^kbx-host: listening on http://127\.0\.0\.1:\([0-9]*\)/webapi$|\1|p' \
    "$work/server.log")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "kbx-host serve did not start:"
  cat "$work/server.log"
  exit 1
fi

status=0
KBX_EXPECTED_BODY=$work/expected.json "$wrk" -t"$threads" -c"$connections" -d"${seconds}s" \
  --timeout 5s -s "$script" "http://127.0.0.1:$port/webapi?$query" >"$work/wrk.txt" 2>&1 ||
  status=$?
cat "$work/wrk.txt"

stopped=0
stop_server || stopped=$?
if [ "$status" -ne 0 ] || [ "$stopped" -ne 0 ]; then
  echo "wrk exited with $status, kbx-host serve with $stopped; server log ends:"
  tail -n 20 "$work/server.log"
  exit 1
fi
summary=$(grep '^load: ' "$work/wrk.txt") || { echo "no summary from the wrk script"; exit 1; }
served=$(sed -n 's/^load: \([0-9]*\) requests served, \([0-9]*\) checked, \([0-9]*\) failures.*/\1 \2 \3/p' \
  <<<"$summary")
read -r requests checked failures <<<"$served"
if [ "$failures" -ne 0 ] || [ "$requests" -eq 0 ] || [ "$checked" -ne "$requests" ]; then
  echo "FAILED: $summary"
  exit 1
fi
logged=$(grep -c '"GET /webapi?' "$work/server.log" || true)
echo "load test passed: $requests requests in $seconds s over $connections connections," \
  "all 200 with the single-request body; server logged $logged requests"
