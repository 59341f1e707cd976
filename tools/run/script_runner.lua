-- worker-run runs a script under this chunk, so that an uncaught error is
-- seen: its message and traceback go to standard error, and the worker still
-- ends with status 3. The script is loaded as the worker loads it (the chunk
-- named "@" and its path, a byte-order mark and a "#" line skipped, source
-- or bytecode), its main chunk called with no arguments, and it sees the
-- environment without the variable that names it. Its standard output is
-- line-buffered, so that output read through a pipe comes line by line.
local ffi = require('ffi')
ffi.cdef('int unsetenv(const char *);')
local path = os.getenv('WORKER_RUN_SCRIPT')
ffi.C.unsetenv('WORKER_RUN_SCRIPT')
io.stdout:setvbuf('line')

local main = loadfile(path)
if not main then
  -- The worker's own status for it; worker-run loads it again to say why.
  os.exit(2)
end
local ok, err = xpcall(main, function(e)
  -- The traceback ends at the script's main chunk, not in this one.
  local traceback = debug.traceback(e, 2)
  return type(traceback) == 'string' and traceback:gsub("\n%s*%[C%]: in function 'xpcall'.*$", '') or e
end)
if not ok then
  io.stderr:write(tostring(err), '\n')
  error(err, 0)
end
