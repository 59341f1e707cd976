-- Times its work with os.realClock, the worker's monotonic clock (seconds, in
-- whole milliseconds). Each message is a count N; the reply is the sum of the
-- square roots of 1 to N and how long the sum took.
--
--   worker-run examples/timing.lua <<< $'1000\n10000000'
--
-- Errors go to standard error with a traceback, as in echo.lua.

local function main()
  local request = receiveMessage()
  while request do
    local count = tonumber(request)
    if count then
      local started = os.realClock()
      local sum = 0
      for i = 1, count do
        sum = sum + math.sqrt(i)
      end
      local milliseconds = (os.realClock() - started) * 1000
      sendMessage(string.format('sum of square roots up to %d: %.6g, in %d ms', count, sum, math.floor(milliseconds + 0.5)))
    else
      sendMessage('not a count: ' .. request)
    end
    request = receiveMessage()
  end
end

local ok, failure = xpcall(main, debug.traceback)
if not ok then
  io.stderr:write(failure, '\n')
  error(failure, 0)
end
