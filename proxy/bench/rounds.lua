-- wrk script: rounds of requests for 10 hot paths, each round under a fresh prefix, so that no
-- cache can answer a round from an earlier one.
--
--   wrk -c C -t T -s rounds.lua URL -- TAG CONNECTIONS_PER_THREAD
--
-- Every connection has one request outstanding at a time, so a thread's k-th batch of
-- CONNECTIONS_PER_THREAD requests is its k-th round: /TAG/r<k>/p0 ... /TAG/r<k>/p9.

local tag = "bench"
local per_thread = 1
local sent = 0

function init(args)
  tag = args[1] or tag
  per_thread = tonumber(args[2]) or per_thread
end

function request()
  local round = math.floor(sent / per_thread)
  local path = string.format("/%s/r%d/p%d", tag, round, sent % 10)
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
  for _, p in ipairs({1, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 97, 99, 99.5, 99.9, 100}) do
    io.write(string.format("PERCENTILE %s %d\n", p, latency:percentile(p)))
  end
end
