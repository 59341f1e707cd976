-- Sends every message back as it came, until the parent closes its end.
--
--   worker-run examples/echo.lua <<< $'hello\nworld'
--
-- The worker.serve module answers each message once; run from the source
-- tree, the tree's own copy is found first.

package.path = (debug.getinfo(1, 'S').source:match('^@(.*/)') or './') .. '../lua/?.lua;' .. package.path
local serve = require('worker.serve')

serve(function(message)
  return message
end)
