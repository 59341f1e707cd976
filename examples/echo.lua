-- Sends every message back as it came, until the parent closes its end.
--
--   worker-run examples/echo.lua <<< $'hello\nworld'
--
-- The worker prints no error of its own, so the work runs under xpcall with
-- debug.traceback: an error goes to standard error with where it came from,
-- and is raised again, so that the run still ends with status 3.

local function main()
  local message = receiveMessage()
  while message do
    sendMessage(message)
    message = receiveMessage()
  end
end

local ok, failure = xpcall(main, debug.traceback)
if not ok then
  io.stderr:write(failure, '\n')
  error(failure, 0)
end
