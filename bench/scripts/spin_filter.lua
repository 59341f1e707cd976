-- pool.lua's "spin N" as a filter of lines, for plain luajit processes and
-- GNU parallel: each line is answered after N rounds of Lua arithmetic.
local function spin(rounds)
  local x = 0
  for i = 1, rounds do x = (x + i) % 7 end
  return x
end

for line in io.lines() do
  io.write(tostring(spin(tonumber(line:match('^spin (%d+)$')))), '\n')
end
