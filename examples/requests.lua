-- Answers requests, one reply each: "add A B", "upper TEXT" and "quit", the
-- last reply. On a non-blocking inbound end receiveMessage returns nil at
-- once when nothing is waiting, and worker.serve sleeps a little before it
-- looks again; once the parent has closed its end, serve returns and the
-- script ends. A handler's error goes to standard error with a traceback,
-- and its message is the reply.
--
--   worker-run --nonblock-read examples/requests.lua

package.path = (debug.getinfo(1, 'S').source:match('^@(.*/)') or './') .. '../lua/?.lua;' .. package.path
local serve = require('worker.serve')

local handlers = {
  add = function(text)
    local a, b = text:match('^(%S+)%s+(%S+)$')
    a, b = tonumber(a), tonumber(b)
    return a and b and tostring(a + b) or 'add needs two numbers'
  end,
  upper = function(text)
    return text:upper()
  end,
}

serve(function(request)
  if request == 'quit' then
    return 'bye', true
  end
  local verb, rest = request:match('^(%S*)%s*(.*)$')
  local handler = handlers[verb]
  return handler and handler(rest) or 'unknown request: ' .. request
end)
