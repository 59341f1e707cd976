-- Answers requests, one reply each, polling for them: on a non-blocking
-- inbound end receiveMessage returns nil at once when nothing is waiting, and
-- the script sleeps a little before it looks again (the time it could spend
-- on work of its own).
--
--   worker-run --nonblock-read examples/requests.lua
--
-- Requests: "add A B", "upper TEXT" and "quit". A non-blocking end gives nil
-- both when nothing is waiting and when the parent has closed its end, so the
-- script cannot see the end of its input: it stops at "quit", or after ten
-- seconds without a request.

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

local pollInterval = 10 -- milliseconds
local idlePolls = 0
while idlePolls * pollInterval < 10000 do
  local request = receiveMessage()
  if request == nil then
    sleep(pollInterval)
    idlePolls = idlePolls + 1
  elseif request == 'quit' then
    sendMessage('bye')
    break
  else
    idlePolls = 0
    local verb, rest = request:match('^(%S*)%s*(.*)$')
    local handler = handlers[verb]
    sendMessage(handler and handler(rest) or 'unknown request: ' .. request)
  end
end
