-- The pool benchmark's worker: "spin N" answers after N rounds of Lua
-- arithmetic, "crash" fails the script, "memory" answers the worker's pid,
-- VmRSS and RssAnon (in KiB) after 200 ms, long enough for every other idle
-- worker to take one too; anything else comes back as it is.
local function spin(rounds)
  local x = 0
  for i = 1, rounds do x = (x + i) % 7 end
  return x
end

while true do
  local message = receiveMessage()
  if message == nil then break end
  local rounds = message:match('^spin (%d+)$')
  if rounds then
    sendMessage(tostring(spin(tonumber(rounds))))
  elseif message == 'crash' then
    error('asked to')
  elseif message == 'memory' then
    sleep(200)
    local status = io.open('/proc/self/status'):read('*a')
    sendMessage(io.open('/proc/self/stat'):read('*n') .. ' ' .. status:match('VmRSS:%s*(%d+)') .. ' '
      .. status:match('RssAnon:%s*(%d+)'))
  else
    sendMessage(message)
  end
end
