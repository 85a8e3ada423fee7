-- wrk script of bench/collector.sh: every request posts the next of the agents' reports, logged in with
-- Basic as the agents' user. Arguments: FOLDER COUNT BASIC-CREDENTIALS [RATE CONNECTIONS]. Each thread
-- starts at another agent, so the threads post different agents at a time. With RATE, each connection
-- waits between its posts so that all of them together post about RATE reports a second.
local reports = {}
local auth
local n = 0
local threads = 0
local pause = 0

function setup(thread)
  thread:set("first", threads)
  threads = threads + 1
end

function init(args)
  local folder, count = args[1], tonumber(args[2])
  auth = args[3]
  if args[4] then
    pause = 1000 * tonumber(args[5]) / tonumber(args[4])
  end
  for i = 0, count - 1 do
    local f = assert(io.open(folder .. "/report-" .. i .. ".xml", "rb"))
    reports[i + 1] = f:read("*a")
    f:close()
  end
  n = (tonumber(wrk.thread:get("first")) * 97) % count
end

function delay()
  return pause
end

function request()
  n = n % #reports + 1
  return wrk.format("POST", "/collector/", {["Content-Type"] = "text/xml", ["Authorization"] = "Basic " .. auth},
    reports[n])
end
