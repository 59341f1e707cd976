-- worker.serve: a worker script's request loop. It answers each request
-- with exactly one reply, in order, which is what a Caller and a Pool count
-- on.
--
--   local serve = require('worker.serve')
--   serve(function(request)
--     return 'reply to ' .. request
--   end)
--
-- serve(handler) takes the parent's messages one by one, calls
-- handler(request) and sends what it returns, as sendMessage sends it (a
-- string or a number; anything else is the empty message). A handler that
-- returns true as a second value makes its reply the last: serve returns
-- once it is sent. Otherwise serve returns when the parent closes its end.
--
-- When the handler raises an error, the error and its traceback go to
-- standard error, and the reply is the error's message (as tostring gives
-- it, with its position), so the parent still gets exactly one reply.
-- A request that cannot be received at all (one too large for memory, or a
-- failed read) is said on standard error and raised again: the worker ends
-- with status 3, and the parent sees that request fail.
--
-- Standard output is made line-buffered, so that what a handler prints
-- reaches a parent that captures it line by line as it is printed. On a
-- non-blocking inbound end serve sleeps 10 ms whenever nothing is waiting.

local pollInterval = 10 -- milliseconds

-- The message for the reply, the traceback for standard error.
local function failure(message)
  return { message = tostring(message), traceback = debug.traceback(tostring(message), 2) }
end

local function serve(handler)
  io.stdout:setvbuf('line')
  while true do
    local received, request, ended = pcall(receiveMessage)
    if not received then
      io.stderr:write('worker.serve: cannot receive a request: ', tostring(request), '\n')
      error(request, 0)
    end
    if request then
      local ok, reply, last = xpcall(handler, failure, request)
      if ok then
        sendMessage(reply)
        if last == true then
          return
        end
      else
        io.stderr:write(reply.traceback, '\n')
        sendMessage(reply.message)
      end
    elseif ended == 'closed' then
      return
    else
      sleep(pollInterval)
    end
  end
end

return serve
