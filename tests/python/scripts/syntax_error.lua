-- Does not load: the worker ends with status 2 before any request.
local x =
