-- Sends every message back as it came, until the parent closes its end.
--
--   worker-run examples/echo.lua <<< $'hello\nworld'

local message = receiveMessage()
while message do
  sendMessage(message)
  message = receiveMessage()
end
