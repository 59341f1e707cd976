-- Times its work with os.realClock, the worker's monotonic clock (seconds, in
-- whole milliseconds). Each message is a count N; the reply is the sum of the
-- square roots of 1 to N and how long the sum took.
--
--   worker-run examples/timing.lua <<< $'1000\n10000000'
--
-- worker.serve answers each message once, as in echo.lua.

package.path = (debug.getinfo(1, 'S').source:match('^@(.*/)') or './') .. '../lua/?.lua;' .. package.path
local serve = require('worker.serve')

serve(function(request)
  local count = tonumber(request)
  if not count then
    return 'not a count: ' .. request
  end
  local started = os.realClock()
  local sum = 0
  for i = 1, count do
    sum = sum + math.sqrt(i)
  end
  local milliseconds = (os.realClock() - started) * 1000
  return string.format('sum of square roots up to %d: %.6g, in %d ms', count, sum, math.floor(milliseconds + 0.5))
end)
