-- wrk script of bench/soak.sh: as post-reports.lua, but each connection waits between its posts so that
-- all of them together post about RATE reports a second. Arguments: FOLDER COUNT BASIC-CREDENTIALS RATE
-- CONNECTIONS.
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
  pause = 1000 * tonumber(args[5]) / tonumber(args[4])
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
