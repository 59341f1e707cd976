-- The batch runner's light requests: each message is a JSON object whose
-- field n comes back one higher.
local cjson = require('cjson')

while true do
  local message = receiveMessage()
  if message == nil then break end
  local object = cjson.decode(message)
  object.n = object.n + 1
  sendMessage(cjson.encode(object))
end
