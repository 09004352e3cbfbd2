/*
 * Shared machinery for the outlier aids' native members. A lookup function installed by use_names
 * serves every module global at call time. remember_originals captures the raw class-body objects
 * and scipy's ndtri once, so callers can tell whether a member has been replaced. Comparisons,
 * membership and raising go through the C API, so results and errors match the interpreter's. The
 * recognisers accept only floats, exact ints, exact lists or tuples of these, and 1-D numeric
 * numpy arrays, and return false so the caller can take the general road. use_names must run
 * before global, and remember_originals before the own_* checks and scipy_ndtri, which read its
 * pointers.
 */
#include "tessil/outlier_aids_support.hpp"

namespace tessil::outlier_aids {

namespace {

Lookup g_lookup = nullptr;

PyObject* g_pi_multiplier = nullptr;
PyObject* g_unixtimestamp = nullptr;
PyObject* g_ndtri = nullptr;
// The module's namespace, for the one name read on every interval score.
PyObject* g_namespace = nullptr;

// Whether `cls` resolves `name` (an interned text) to the class-body object `original`.
bool own_member(py::handle cls, PyObject* name, PyObject* original) {
    // _PyType_Lookup searches the type's MRO and returns the raw class-body object without binding
    // it. A subclass override or a reassigned member therefore yields a different pointer and
    // false. A non-type argument is false as well.
    if (!PyType_Check(cls.ptr())) return false;
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name) == original;
}

bool compare(py::handle a, py::handle b, int op) {
    // A result of -1 means an error and becomes a C++ exception here. For Py_EQ and Py_NE,
    // identical objects short-circuit, so a NaN object compares equal to itself.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

void use_names(Lookup lookup) { g_lookup = lookup; }

py::object global(const char* name) {
    // Every lookup fails with RuntimeError until use_names installs the function.
    if (g_lookup == nullptr) {
        raise(PyExc_RuntimeError, "the outlier aids' names are not bound yet");
    }
    return g_lookup(name);
}

py::object aids() { return global(kClass); }

py::object forecasters() {
    // Resolved link by link on each call, so rebinding tessil_ts_libs on the module takes effect.
    return global("tessil_ts_libs").attr("deps").attr("quelt").attr("forecasters");
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

void remember_originals(py::handle cls, py::handle ndtri) {
    // Kept for the life of the process, like the module itself.
    g_pi_multiplier = cls.attr("__dict__")["compute_PI_multiplier"].ptr();
    g_unixtimestamp = cls.attr("__dict__")["get_unixtimestamp"].ptr();
    g_ndtri = ndtri.ptr();
    // release() hands over the dict's reference for good. The three raw pointers above are
    // borrowed from temporaries and need the explicit increments below.
    g_namespace = global("__dict__").release().ptr();
    Py_INCREF(g_pi_multiplier);
    Py_INCREF(g_unixtimestamp);
    Py_INCREF(g_ndtri);
}

bool own_pi_multiplier(py::handle cls) {
    static PyObject* name = PyUnicode_InternFromString("compute_PI_multiplier");
    return own_member(cls, name, g_pi_multiplier);
}

bool own_unixtimestamp(py::handle cls) {
    static PyObject* name = PyUnicode_InternFromString("get_unixtimestamp");
    return own_member(cls, name, g_unixtimestamp);
}

bool scipy_ndtri() {
    // A dictionary read: a lookup through the module's import would cost more than the score.
    static PyObject* name = PyUnicode_InternFromString("ndtri");
    // PyDict_GetItem returns a borrowed pointer, or null when the name is gone, so a deleted or
    // rebound ndtri both give false.
    return PyDict_GetItem(g_namespace, name) == g_ndtri;
}

bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
bool lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

bool contains(py::handle container, py::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object to_int(py::handle v) { return builtin("int")(v); }

void raise_args(py::handle type, py::tuple args) {
    // Unpacking the tuple keeps each item as a separate entry of the exception's args.
    py::object exc = py::reinterpret_borrow<py::object>(type)(*args);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

void raise_during(py::handle type, const std::string& message, py::error_already_set& cause) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    PyObject* context = cause.value().ptr();
    Py_INCREF(context);
    // PyException_SetContext steals a reference, hence the increment above; the cause's value
    // becomes the new error's __context__.
    PyException_SetContext(exc.ptr(), context);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

bool plain_number(py::handle v, double& out) {
    if (PyFloat_Check(v.ptr())) {
        out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    // Exact ints only, so bool and other int subclasses are rejected.
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow != 0 || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        // Limited to ±2^53, within which every integer is exactly a double; 2^53 + 1 is rejected.
        if (i > (1LL << 53) || i < -(1LL << 53)) return false;
        out = static_cast<double>(i);
        return true;
    }
    return false;
}

bool is_ndarray(py::handle v) { return py::isinstance<py::array>(v); }

bool plain_numbers(py::handle seq, std::vector<double>& out) {
    // Only an exact list or tuple is accepted, as the fast item access requires. On false, out may
    // be partly filled.
    if (!PyList_CheckExact(seq.ptr()) && !PyTuple_CheckExact(seq.ptr())) return false;
    const py::ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    out.resize(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!plain_number(items[i], out[i])) return false;
    }
    return true;
}

bool numeric_vector(py::handle v, py::array_t<double, py::array::c_style>& out) {
    if (!is_ndarray(v)) return false;
    auto arr = py::reinterpret_borrow<py::array>(v);
    const char kind = arr.dtype().kind();
    // Only kinds b, i, u and f pass; complex, text, object and time dtypes are rejected.
    if (arr.ndim() != 1 || (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')) {
        return false;
    }
    out = tessil::as_f64(arr);
    return true;
}

bool float64_vector(py::handle v, py::array_t<double, py::array::c_style>& out) {
    if (!is_ndarray(v)) return false;
    auto arr = py::reinterpret_borrow<py::array>(v);
    // Exact float64 dtype only, so float32 or an integer array is rejected.
    if (arr.ndim() != 1 || !arr.dtype().is(py::dtype::of<double>())) return false;
    out = tessil::as_f64(arr);
    return true;
}

}  // namespace tessil::outlier_aids
