-- luajit echo_ffi.lua <readFd> <writeFd>
--
-- The echo a user might write for the stock interpreter instead of adopting
-- the worker: frames read and written with read(2) and write(2) through ffi,
-- each body made into a Lua string, as a script receives it from the worker.
local ffi = require("ffi")
ffi.cdef[[
long read(int fd, void *buf, size_t count);
long write(int fd, const void *buf, size_t count);
void *aligned_alloc(size_t alignment, size_t size);
void free(void *p);
]]
local C = ffi.C
local EINTR = 4
local pageSize = 4096

local readFd, writeFd = tonumber(arg[1]), tonumber(arg[2])
local header = ffi.new("uint32_t[1]")
local body, capacity = nil, 0

-- The slow paths (short counts, EINTR, growing the buffer) live in
-- functions of their own: a loop in the hot path makes LuaJIT abort its trace.

local function readRest(into, size, got)
  local bytes = ffi.cast("char *", into)
  while true do
    if got > 0 then
      bytes, size = bytes + got, size - got
      if size == 0 then return true end
    elseif got == 0 then
      return false
    elseif ffi.errno() ~= EINTR then
      error("read failed: errno " .. ffi.errno())
    end
    got = tonumber(C.read(readFd, bytes, size))
  end
end

-- False at the end of input.
local function readExactly(into, size)
  local got = tonumber(C.read(readFd, into, size))
  if got == size then return true end
  return readRest(into, size, got)
end

local function writeRest(from, size, written)
  local bytes = ffi.cast("const char *", from)
  while true do
    if written >= 0 then
      bytes, size = bytes + written, size - written
      if size == 0 then return end
    elseif ffi.errno() ~= EINTR then
      error("write failed: errno " .. ffi.errno())
    end
    written = tonumber(C.write(writeFd, bytes, size))
  end
end

local function writeAll(from, size)
  local written = tonumber(C.write(writeFd, from, size))
  if written ~= size then writeRest(from, size, written) end
end

-- Page-aligned, like the worker's buffer: the kernel copies pipe pages into
-- such a buffer fastest.
local function reserve(size)
  capacity = math.ceil(size / pageSize) * pageSize
  body = ffi.gc(ffi.cast("char *", C.aligned_alloc(pageSize, capacity)), C.free)
  if body == nil then error("out of memory") end
end

while readExactly(header, 4) do
  local length = header[0]
  if length > capacity then reserve(length) end
  if length > 0 and not readExactly(body, length) then break end
  local message = ffi.string(body, length)
  writeAll(header, 4)
  if length > 0 then writeAll(message, length) end
end
