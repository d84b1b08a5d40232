-- wrk script of the load test: checks every response against the answer of
-- a single request, read from the file named by KBX_EXPECTED_BODY, counts
-- the mismatches per thread and prints the totals when the run is done.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local file = assert(io.open(os.getenv("KBX_EXPECTED_BODY"), "rb"))
  expected = file:read("*a")
  file:close()
  checked = 0
  wrong_status = 0
  wrong_body = 0
end

function response(status, headers, body)
  checked = checked + 1
  if status ~= 200 then
    wrong_status = wrong_status + 1
  elseif body ~= expected then
    wrong_body = wrong_body + 1
  end
end

function done(summary, latency, requests)
  local checked, wrong_status, wrong_body = 0, 0, 0
  for _, thread in ipairs(threads) do
    checked = checked + thread:get("checked")
    wrong_status = wrong_status + thread:get("wrong_status")
    wrong_body = wrong_body + thread:get("wrong_body")
  end
  local e = summary.errors
  local socket_errors = e.connect + e.read + e.write + e.timeout
  local failures = wrong_status + wrong_body + socket_errors + e.status
  io.write(string.format(
    "load: %d requests served, %d checked, %d failures " ..
    "(status %d, body %d, socket errors %d, timeouts %d), p99 latency %.1f ms\n",
    summary.requests, checked, failures, wrong_status + e.status, wrong_body,
    e.connect + e.read + e.write, e.timeout, latency:percentile(99) / 1000))
end
