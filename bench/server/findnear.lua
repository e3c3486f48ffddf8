-- wrk script: FindNear at points read from $KELVO_POINTS, one after another per thread,
-- with the credentials from $KELVO_USERID and $KELVO_PASSWORD (percent-encoded).
local points = {}
for line in io.lines(os.getenv("KELVO_POINTS")) do
  local lat, lon = line:match("(%S+) (%S+)")
  points[#points + 1] = {lat, lon}
end
local credentials = "&userid=" .. os.getenv("KELVO_USERID") .. "&password=" .. os.getenv("KELVO_PASSWORD")
  .. "&system=Ulvane!"
local index = 0

function setup(thread)
  thread:set("start", math.random(#points))
end

function init(args)
  index = start or 1
end

function request()
  index = index % #points + 1
  local p = points[index]
  return wrk.format("GET", "/KelvoLocationService/location.asmx/FindNear?latitude=" .. p[1]
    .. "&longitude=" .. p[2] .. "&feet=1000&groupid=2" .. credentials)
end

function done(summary, latency, requests)
  io.write(string.format("RESULT %.0f %.1f %.1f %d %d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.requests, summary.errors.status + summary.errors.connect + summary.errors.read
      + summary.errors.write + summary.errors.timeout))
end
