-- wrk script for the soak: FindNear at points read from $KELVO_POINTS, and every eighth
-- request a logon of the guest in $KELVO_NAME / $KELVO_PASSWORD (both percent-encoded).
-- Counts answers that are not HTTP 200 and answers whose returncode is not "0".
local points = {}
for line in io.lines(os.getenv("KELVO_POINTS")) do
  local lat, lon = line:match("(%S+) (%S+)")
  points[#points + 1] = {lat, lon}
end
local api = "/KelvoLocationService/location.asmx/"
local name = os.getenv("KELVO_NAME")
local password = os.getenv("KELVO_PASSWORD")
local credentials = "&userid=" .. os.getenv("KELVO_USERID") .. "&password=" .. password .. "&system=Ulvane!"
local threads = {}
local index = 0
bad_status = 0
bad_code = 0
logons = 0

function setup(thread)
  thread:set("start", math.random(#points))
  threads[#threads + 1] = thread
end

function init(args)
  index = start or 1
end

function request()
  index = index % #points + 1
  if index % 8 == 0 then
    logons = logons + 1
    return wrk.format("GET", api .. "logon?username=" .. name .. "&password=" .. password .. "&system=Ulvane!")
  end
  local p = points[index]
  return wrk.format("GET", api .. "FindNear?latitude=" .. p[1] .. "&longitude=" .. p[2]
    .. "&feet=1000&groupid=2" .. credentials)
end

function response(status, headers, body)
  if status ~= 200 then
    bad_status = bad_status + 1
  elseif not body:find('returncode="0"', 1, true) then
    bad_code = bad_code + 1
  end
end

function done(summary, latency, requests)
  local status, code, logon = 0, 0, 0
  for _, t in ipairs(threads) do
    status = status + t:get("bad_status")
    code = code + t:get("bad_code")
    logon = logon + t:get("logons")
  end
  local e = summary.errors
  io.write(string.format("RESULT %d %.0f %.1f %.1f %d %d %d %d %d %d %d\n",
    summary.requests, summary.requests / (summary.duration / 1e6), latency:percentile(50),
    latency:percentile(99), e.connect, e.read, e.write, e.timeout, status, code, logon))
end
