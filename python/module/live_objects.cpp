#include "live_objects.h"

#include <set>
#include <utility>
#include <vector>

namespace worker::python {
namespace {

namespace py = pybind11;

// Changed and read only with the GIL.
std::set<LiveObject*>& liveObjects()
{
    static std::set<LiveObject*> objects;
    return objects;
}

void killAll()
{
    // Held by their Python objects, since a kill releases the GIL and
    // another thread could drop the last reference meanwhile.
    std::vector<std::pair<py::object, LiveObject*>> alive;
    for (LiveObject* object : liveObjects()) {
        alive.emplace_back(object->self(), object);
    }
    for (const auto& [holder, object] : alive) {
        object->killForExit();
    }
}

} // namespace

LiveObject::LiveObject()
{
    liveObjects().insert(this);
}

LiveObject::~LiveObject()
{
    liveObjects().erase(this);
}

void killLiveObjectsAtExit()
{
    py::module_::import("atexit").attr("register")(py::cpp_function(killAll));
}

} // namespace worker::python
