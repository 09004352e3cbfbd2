// What the stages of the forecaster-based anomaly helpers (`KestrinOutlierAids`, module
// outlier_aids) share: the module's names read at call time, comparisons and errors with the
// interpreter's semantics, and recognisers of the plain numeric forms that have native roads.
//
// The module binds its names with `use_names(tessil::global)` when its body runs; every stage
// then reads numpy, the forecasting library, the logger, the class itself and the rest through
// `global`, so that a name rebound on the module is what the members see.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "tessil/module.hpp"

namespace tessil::outlier_aids {

namespace py = pybind11;

constexpr const char* kClass = "KestrinOutlierAids";

// ---------------------------------------------------------------------------------------------
// The module's names

using Lookup = py::object (*)(const char*);

void use_names(Lookup lookup);

// The module's global `name`, looked up now.
py::object global(const char* name);

// The class `KestrinOutlierAids` as the module binds it now.
py::object aids();

// `tessil_ts_libs.deps.quelt.forecasters`, reached through the package root the module binds.
py::object forecasters();

py::object builtin(const char* name);

// The class-body members with native roads and scipy's ndtri, kept when the module body runs so
// that a member a subclass or a caller put in their place is honoured instead.
void remember_originals(py::handle cls, py::handle ndtri);
bool own_pi_multiplier(py::handle cls);
bool own_unixtimestamp(py::handle cls);
// Whether the module's `ndtri` is still scipy's.
bool scipy_ndtri();

// ---------------------------------------------------------------------------------------------
// The interpreter's operations

bool eq(py::handle a, py::handle b);
bool ne(py::handle a, py::handle b);
bool lt(py::handle a, py::handle b);
bool gt(py::handle a, py::handle b);
bool ge(py::handle a, py::handle b);
bool contains(py::handle container, py::handle item);

// `int(v)`.
py::object to_int(py::handle v);

// Raises `type(*args)`, keeping the arguments apart as the exception's args.
[[noreturn]] void raise_args(py::handle type, py::tuple args);

// Raises `type(message)` while `cause` is being handled: `cause` becomes its context.
[[noreturn]] void raise_during(py::handle type, const std::string& message,
                               py::error_already_set& cause);

// An error the code may fall back from: any Exception, never KeyboardInterrupt or SystemExit.
bool ordinary(py::error_already_set& e);

// ---------------------------------------------------------------------------------------------
// Plain numeric forms

// A number held as a Python float or a plain Python int that converts to a double exactly
// enough (bool excluded).
bool plain_number(py::handle v, double& out);

// The items of a list or tuple of plain numbers (see plain_number); false for anything else.
bool plain_numbers(py::handle seq, std::vector<double>& out);

bool is_ndarray(py::handle v);

// A 1-D numpy array of a real number type (bool, int, uint, float) as float64; false for
// anything else.
bool numeric_vector(py::handle v, py::array_t<double, py::array::c_style>& out);

// A 1-D float64 numpy array; false for anything else.
bool float64_vector(py::handle v, py::array_t<double, py::array::c_style>& out);

}  // namespace tessil::outlier_aids
