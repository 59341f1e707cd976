/*
 * Lets threads without the GIL drop a Python object: the destructor takes the GIL unless take()
 * emptied it first.
 */
#include "held_object.h"

#include <utility>

namespace worker::python {

HeldObject::HeldObject(py::object object)
    : object_(std::move(object))
{
}

HeldObject::~HeldObject()
{
    if (object_) {
        const py::gil_scoped_acquire gil;
        object_ = py::object();
    }
}

py::object HeldObject::take()
{
    return std::exchange(object_, py::object());
}

} // namespace worker::python
