#pragma once

// A Python object that the library's threads hold: a callback's future, an
// output handler. Whichever thread lets go of it last takes the GIL to.

#include <pybind11/pybind11.h>

#include <memory>

namespace worker::python {

namespace py = pybind11;

class HeldObject {
public:
    // With the GIL.
    explicit HeldObject(py::object object);
    HeldObject(const HeldObject&) = delete;
    HeldObject& operator=(const HeldObject&) = delete;
    // Takes the GIL when it still holds the object.
    ~HeldObject();

    // With the GIL: the object, which this one no longer holds.
    py::object take();
    // With the GIL.
    const py::object& get() const { return object_; }

private:
    py::object object_;
};

using SharedObject = std::shared_ptr<HeldObject>;

} // namespace worker::python
