-- Answers the Python tests' requests, one reply each, through worker.serve:
--   crash          the worker kills itself with SIGKILL while answering
--   exit N         os.exit(N) while answering
--   sleep MS       sleeps, then answers "slept"
--   pid            its process id
--   print TEXT     prints TEXT on standard output, answers "printed"
--   warn TEXT      writes TEXT and a newline on standard error, answers "warned"
--   read PATH      tries to open PATH: "opened", or the error's message
--   stray          sends a message no request asked for, then answers
-- and anything else comes back as it came.

package.path = (debug.getinfo(1, 'S').source:match('^@(.*/)') or './') .. '../../../lua/?.lua;' .. package.path
local serve = require('worker.serve')
local ffi = require('ffi')
ffi.cdef('int getpid(void); int kill(int pid, int signal);')

local handlers = {
  crash = function() ffi.C.kill(ffi.C.getpid(), 9) end,
  exit = function(status) os.exit(tonumber(status)) end,
  sleep = function(ms) sleep(tonumber(ms)); return 'slept' end,
  pid = function() return tostring(ffi.C.getpid()) end,
  print = function(text) print(text); return 'printed' end,
  warn = function(text) io.stderr:write(text, '\n'); io.stderr:flush(); return 'warned' end,
  read = function(path)
    local file, message = io.open(path, 'r')
    if not file then return message end
    file:close()
    return 'opened'
  end,
  stray = function() sendMessage('unasked'); return 'strayed' end,
}

serve(function(request)
  local command, argument = request:match('^(%l+) ?(.*)$')
  local handler = command and handlers[command]
  if handler then
    return handler(argument)
  end
  return request
end)
