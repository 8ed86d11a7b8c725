-- wrk script: rounds of requests for 10 hot paths, each round under a fresh prefix, so that no
-- cache can answer a round from an earlier one.
--
--   wrk -c C -t T -s rounds.lua URL -- TAG ROUND_MS
--
-- A round is a window of ROUND_MS of the machine's monotonic clock, shared by all wrk threads:
-- every request sent in window k asks for /TAG/r<k>/p<0..9>. With ROUND_MS no longer than the
-- origin's delay, a coalescing proxy's first request of a round is still in flight when the round
-- ends, so each round should cost the origin exactly 10 requests.

local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } rounds_timespec;
int clock_gettime(int clock, rounds_timespec* out);
]]
local CLOCK_MONOTONIC = 1
local now = ffi.new("rounds_timespec")

local tag = "bench"
local round_ms = 200
local sent = 0

function init(args)
  tag = args[1] or tag
  round_ms = tonumber(args[2]) or round_ms
end

function request()
  ffi.C.clock_gettime(CLOCK_MONOTONIC, now)
  local ms = tonumber(now.tv_sec) * 1000 + tonumber(now.tv_nsec) / 1000000
  local path = string.format("/%s/r%d/p%d", tag, math.floor(ms / round_ms), sent % 10)
  sent = sent + 1
  return wrk.format("GET", path)
end

-- Machine-readable figures for bench/run: totals, then the latency distribution in microseconds.
function done(summary, latency, requests)
  io.write(string.format("RESULT requests %d\n", summary.requests))
  io.write(string.format("RESULT duration_us %d\n", summary.duration))
  io.write(string.format("RESULT errors %d\n", summary.errors.connect + summary.errors.read
    + summary.errors.write + summary.errors.status + summary.errors.timeout))
  io.write(string.format("RESULT p50_us %d\n", latency:percentile(50)))
  io.write(string.format("RESULT p99_us %d\n", latency:percentile(99)))
  io.write(string.format("RESULT max_us %d\n", latency.max))
  for _, p in ipairs({0.1, 1, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 97, 99, 99.5, 99.9}) do
    io.write(string.format("PERCENTILE %s %d\n", p, latency:percentile(p)))
  end
end
