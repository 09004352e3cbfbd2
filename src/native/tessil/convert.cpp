#include "tessil/convert.hpp"

#include <string>

#include "tessil/module.hpp"

namespace tessil {

py::object numpy() { return py::module_::import("numpy"); }
py::object pandas() { return py::module_::import("pandas"); }

py::ssize_t index_of(py::handle value) {
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    const Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

std::optional<long long> maybe_index(py::handle value) {
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    const long long n = PyLong_AsLongLong(index.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return n;
}

py::object frame_values(py::object X) {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("pandas")) {
        py::object frame = modules["pandas"].attr("DataFrame");
        if (py::isinstance(X, frame)) return X.attr("values");
    }
    return X;
}

py::array_t<double, py::array::c_style> table_2d(py::handle X) {
    auto arr = as_f64(X);
    if (arr.ndim() == 1) return as_f64(arr.attr("reshape")(-1, 1));
    if (arr.ndim() != 2) {
        raise(PyExc_ValueError,
              "Expected a 2-D table, got " + std::to_string(arr.ndim()) + " dimensions.");
    }
    return arr;
}

}  // namespace tessil
