#pragma once

// The methods Python calls for every message (Worker.send, receive and
// call) go through CPython's vectorcall rather than pybind11's dispatcher,
// whose half a microsecond a call is a twentieth of a round trip. Errors
// are translated as pybind11 translates them.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>

namespace worker::python {

namespace py = pybind11;

// The arguments of one vectorcall: positional ones first, then keywords.
class Arguments {
public:
    Arguments(PyObject* const* values, Py_ssize_t count, PyObject* names) noexcept;

    // Raises TypeError, as Python does, for more than the parameters named
    // or a keyword none of them has.
    void check(const char* method, std::initializer_list<const char*> parameters) const;
    // The argument for the parameter at `position`, named `name`; null when
    // it was not given.
    PyObject* get(Py_ssize_t position, const char* name) const noexcept;

private:
    PyObject* const* values_;
    Py_ssize_t positional_;
    PyObject* names_;
};

// The argument as bytes, or TypeError naming it.
py::bytes bytesArgument(PyObject* value, const char* method, const char* name);
// A time-out in seconds, None or left out for none.
std::optional<double> timeoutArgument(PyObject* value);

// A method of `Class` whose body takes the arguments.
template <class Class, py::object (*Body)(Class&, const Arguments&)>
PyObject* vectorMethod(PyObject* self, PyObject* const* values, Py_ssize_t count, PyObject* names) noexcept
{
    try {
        return Body(py::handle(self).cast<Class&>(), Arguments(values, count, names)).release().ptr();
    } catch (...) {
        auto& local = py::detail::get_local_internals().registered_exception_translators;
        auto& global = py::detail::get_internals().registered_exception_translators;
        if (!py::detail::apply_exception_translators(local) && !py::detail::apply_exception_translators(global)) {
            PyErr_SetString(PyExc_SystemError, "an exception escaped every translator");
        }
        return nullptr;
    }
}

// Its entry of a method table, cast as CPython's own tables cast a
// vectorcall function: through void (*)().
template <class Class, py::object (*Body)(Class&, const Arguments&)>
PyMethodDef vectorMethodDefinition(const char* name, const char* doc)
{
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vectorMethod<Class, Body>)),
        METH_FASTCALL | METH_KEYWORDS, doc};
}

// Puts the method `definition` (which must outlive the module) on `type`.
void addVectorMethod(const py::handle& type, PyMethodDef& definition);

} // namespace worker::python
