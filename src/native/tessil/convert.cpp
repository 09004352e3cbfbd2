/*
 * Converts Python values into the forms the native code reads: C-contiguous float64 arrays,
 * integers and floats. Whatever cannot be converted raises a Python exception through raise.
 * as_f64 underlies f64_copy and table_2d. matrix_view gives a row-major 2-D view of what as_f64
 * returns, and new_f64 makes fresh output arrays.
 */
#include "tessil/convert.hpp"

#include <string>

#include "tessil/module.hpp"

namespace tessil {

py::array_t<double, py::array::c_style> as_f64(py::handle obj) {
    // ensure with forcecast converts to a C-contiguous float64 array when it can, and otherwise
    // yields a null array with the error cleared.
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(obj);
    if (arr) return arr;
    // pybind11 drops the conversion error: numpy's own conversion says what was wrong.
    numpy().attr("asarray")(obj, py::arg("dtype") = "float64");
    raise(PyExc_TypeError, "Cannot convert an object of type " +
                               std::string(py::str(py::type::of(obj).attr("__name__"))) +
                               " to a float64 array.");
}

py::array_t<double, py::array::c_style> f64_copy(py::handle obj) {
    // np.array with copy=True gives a fresh float64 C-ordered buffer, so as_f64 finds nothing left
    // to convert.
    return as_f64(numpy().attr("array")(obj, py::arg("dtype") = "float64", py::arg("order") = "C",
                                        py::arg("copy") = true));
}

Matrix matrix_view(const py::array_t<double, py::array::c_style>& a) {
    // A 1-D array of n values reads as n rows of one column. For example, shape (5,) gives rows 5
    // and cols 1, so at(r, 0) is data[r].
    if (a.ndim() == 1) return {a.data(), a.shape(0), 1};
    if (a.ndim() == 2) return {a.data(), a.shape(0), a.shape(1)};
    raise(PyExc_ValueError,
          "Expected a 1-D or 2-D array, got " + std::to_string(a.ndim()) + " dimensions.");
}

py::array_t<double> new_f64(py::ssize_t rows, py::ssize_t cols) {
    return py::array_t<double>({rows, cols});
}

py::array_t<double> new_f64(py::ssize_t n) { return py::array_t<double>(n); }

py::object numpy() { return py::module_::import("numpy"); }
py::object pandas() { return py::module_::import("pandas"); }

py::ssize_t index_of(py::handle value) {
    // PyNumber_Index returns a new reference, or null with TypeError set for non-integers.
    // Stealing the reference gives it to index.
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    // -1 is a valid result, so only PyErr_Occurred marks a failure. An integer beyond Py_ssize_t
    // sets OverflowError here.
    const Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

std::optional<long long> maybe_index(py::handle value) {
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        // Clearing the error keeps the promise that nothing is left set when the result is empty.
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

double float_of(py::handle value, const char* name) {
    // Text converts with float() too, but is no number here.
    if (!py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value)) {
        const double v = PyFloat_AsDouble(value.ptr());
        // -1.0 is a legitimate float, so it is a failure only when an error is also set.
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        // Errors other than TypeError, such as an exception raised inside the value's own
        // conversion, pass through unchanged. Only a TypeError is replaced by the message naming
        // the parameter.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    raise(PyExc_TypeError,
          std::string(name) + " must be a number, got " + std::string(py::repr(value)) + ".");
}

py::object frame_values(py::object X) {
    // Looking in sys.modules checks for DataFrame without importing pandas.
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("pandas")) {
        py::object frame = modules["pandas"].attr("DataFrame");
        if (py::isinstance(X, frame)) return X.attr("values");
    }
    return X;
}

py::array_t<double, py::array::c_style> table_2d(py::handle X) {
    auto arr = as_f64(X);
    // reshape(-1, 1) turns n values into an (n, 1) column; shape (4,) becomes (4, 1). The result
    // is passed through as_f64 again to get a typed C-contiguous array back.
    if (arr.ndim() == 1) return as_f64(arr.attr("reshape")(-1, 1));
    if (arr.ndim() != 2) {
        raise(PyExc_ValueError,
              "Expected a 2-D table, got " + std::to_string(arr.ndim()) + " dimensions.");
    }
    return arr;
}

}  // namespace tessil
