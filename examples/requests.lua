-- Answers requests, one reply each, polling for them: on a non-blocking
-- inbound end receiveMessage returns nil at once when nothing is waiting, and
-- the script sleeps a little before it looks again (the time it could spend
-- on work of its own). Once the parent has closed its end, receiveMessage
-- returns nil and "closed", and the script ends.
--
--   worker-run --nonblock-read examples/requests.lua
--
-- Requests: "add A B", "upper TEXT" and "quit". Errors go to standard error
-- with a traceback, as in echo.lua.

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

local function main()
  while true do
    local request, ended = receiveMessage()
    if request == 'quit' then
      sendMessage('bye')
      return
    elseif request then
      local verb, rest = request:match('^(%S*)%s*(.*)$')
      local handler = handlers[verb]
      sendMessage(handler and handler(rest) or 'unknown request: ' .. request)
    elseif ended == 'closed' then
      return
    else
      sleep(pollInterval)
    end
  end
end

local ok, failure = xpcall(main, debug.traceback)
if not ok then
  io.stderr:write(failure, '\n')
  error(failure, 0)
end
