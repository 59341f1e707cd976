-- json.lua's work as a filter of lines, for luajit under GNU parallel.
local cjson = require('cjson')

for line in io.lines() do
  local object = cjson.decode(line)
  object.n = object.n + 1
  io.write(cjson.encode(object), '\n')
end
