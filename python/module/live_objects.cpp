#include "live_objects.h"

#include <set>
#include <stdexcept>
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

// Runs in the child alone, right after the fork, with the GIL.
void abandonAll()
{
    for (LiveObject* object : liveObjects()) {
        object->abandon();
    }
    liveObjects().clear();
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

void watchLiveObjects()
{
    py::module_::import("atexit").attr("register")(py::cpp_function(killAll));
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(abandonAll));
}

void refuseInForkedChild()
{
    throw std::runtime_error("this belongs to the process that started it, not to a child forked from it");
}

} // namespace worker::python
