#pragma once

#include "binding/bind.h"

namespace worker {

// receiveMessage(): the next whole message from the parent as a string; nil
// when none has wholly arrived yet; nil and "closed" once the parent's end
// is closed.
Pushed receiveMessage(lua_State* L);

} // namespace worker
