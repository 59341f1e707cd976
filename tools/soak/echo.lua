-- The soak's echo: its first message says how many to echo; after that many
-- it waits for one more message and ends, so that the parent can read its
-- peak memory first. It polls with sleep(1) while a non-blocking inbound pipe
-- has no whole message and while a non-blocking outbound pipe is full, so it
-- runs on ends of either kind.

local function receive()
  local message = receiveMessage()
  while message == nil do
    sleep(1)
    message = receiveMessage()
  end
  return message
end

local function send(message)
  while true do
    local ok, e = pcall(sendMessage, message)
    if ok then return end
    if e ~= 'Resource temporarily unavailable' then error(e, 0) end
    sleep(1)
  end
end

for _ = 1, tonumber(receive()) do
  send(receive())
end
receive()
