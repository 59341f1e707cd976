#pragma once

#include "host/bind.h"

namespace worker {

// receiveMessage(): the next whole message from readFd as a string, or nil
// when none has wholly arrived yet or the parent has closed its end.
Pushed receiveMessage(lua_State* L);

} // namespace worker
