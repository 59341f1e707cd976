-- Answers each message with itself until the parent closes its end.
while true do
  local message = receiveMessage()
  if message == nil then break end
  sendMessage(message)
end
