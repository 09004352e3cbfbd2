// Class methods for per-point helpers called in tight loops: a builtin function with the
// interpreter's fast calling convention, bound like a Python function (positional or keyword
// parameters with defaults, the interpreter's TypeError texts) and with a text signature, so
// that a call costs little more than the work it does.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace tessil {

namespace py = pybind11;

// One parameter after the class: its name and default (a null handle: required).
struct FastParam {
    std::string name;
    py::object default_value;
    FastParam(const char* n) : name(n) {}  // NOLINT: implicit by design
    FastParam(const char* n, py::object d) : name(n), default_value(std::move(d)) {}
};

// The body: the class and the bound arguments, one per parameter, in table order.
using FastImpl = py::object (*)(py::handle cls, const py::handle* args);

// `classmethod(<builtin>)` named `qualname` ("Class.method"), with `self_name` ("cls") as the
// first parameter of its signature.  C++ exceptions become Python exceptions.
py::object fast_classmethod(const std::string& module_name, const std::string& qualname,
                            const char* self_name, std::vector<FastParam> params, FastImpl impl,
                            const std::string& doc = "");

}  // namespace tessil
