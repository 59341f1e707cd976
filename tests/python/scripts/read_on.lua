-- Echoes each request, but for two: "sleep" answers 100 ms later, and
-- "read on, crash" reads the next request and ends without an answer.
while true do
  local request = receiveMessage()
  if not request then break end
  if request == 'read on, crash' then
    receiveMessage()
    os.exit(3)
  end
  if request == 'sleep' then
    sleep(100)
  end
  sendMessage(request)
end
