/*
 * Unpacks CPython's vectorcall arguments by hand and installs the methods that use them. A bound
 * body first runs check() over the whole call, then fetches each parameter with get(), whose null
 * for a missing one goes on to bytesArgument, which refuses it, or timeoutArgument, which reads it
 * as no time-out. Failures leave as C++ exceptions, which vectorMethod turns into Python errors.
 */
#include "vector_methods.h"

#include <cstring>
#include <string>

namespace worker::python {

// The count may carry a flag bit beside the number, which PyVectorcall_NARGS masks off.
Arguments::Arguments(PyObject* const* values, Py_ssize_t count, PyObject* names) noexcept
    : values_(values)
    , positional_(PyVectorcall_NARGS(count))
    , names_(names)
{
}

void Arguments::check(const char* method, std::initializer_list<const char*> parameters) const
{
    const auto given = static_cast<Py_ssize_t>(parameters.size());
    if (positional_ > given) {
        throw py::type_error(std::string(method) + "() takes at most " + std::to_string(given) + " arguments ("
            + std::to_string(positional_) + " given)");
    }
    const Py_ssize_t keywords = names_ ? PyTuple_GET_SIZE(names_) : 0;
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        const char* keyword = PyUnicode_AsUTF8(PyTuple_GET_ITEM(names_, i));
        Py_ssize_t position = 0;
        bool known = false;
        for (const char* parameter : parameters) {
            if (keyword && std::strcmp(keyword, parameter) == 0) {
                known = true;
                // In send(b"x", message=b"y") the keyword has position 0 while positional_ is 1,
                // so the parameter was already filled.
                if (position < positional_) {
                    throw py::type_error(std::string(method) + "() got multiple values for argument '" + keyword + "'");
                }
            }
            ++position;
        }
        if (!known) {
            throw py::type_error(std::string(method) + "() got an unexpected keyword argument '"
                + (keyword ? keyword : "") + "'");
        }
    }
}

PyObject* Arguments::get(Py_ssize_t position, const char* name) const noexcept
{
    if (position < positional_) {
        return values_[position];
    }
    const Py_ssize_t keywords = names_ ? PyTuple_GET_SIZE(names_) : 0;
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        const char* keyword = PyUnicode_AsUTF8(PyTuple_GET_ITEM(names_, i));
        if (keyword && std::strcmp(keyword, name) == 0) {
            // Keyword values follow the positional ones in the order of names_: for call(b"x",
            // timeout=2), positional_ is 1 and i is 0, so the value is values_[1].
            return values_[positional_ + i];
        }
    }
    return nullptr;
}

py::bytes bytesArgument(PyObject* value, const char* method, const char* name)
{
    if (!value) {
        throw py::type_error(std::string(method) + "() missing required argument '" + name + "'");
    }
    if (!PyBytes_Check(value)) {
        throw py::type_error(std::string(method) + "() argument '" + name + "' must be bytes, not "
            + Py_TYPE(value)->tp_name);
    }
    return py::reinterpret_borrow<py::bytes>(value);
}

std::optional<double> timeoutArgument(PyObject* value)
{
    if (!value || value == Py_None) {
        return std::nullopt;
    }
    const double seconds = PyFloat_AsDouble(value);
    // -1.0 is also a valid number, so only a pending Python error tells a failed conversion from
    // it.
    if (seconds == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return seconds;
}

void addVectorMethod(const py::handle& type, PyMethodDef& definition)
{
    const py::object method = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), &definition));
    if (!method) {
        throw py::error_already_set();
    }
    py::setattr(type, definition.ml_name, method);
}

} // namespace worker::python
