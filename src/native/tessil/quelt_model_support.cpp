/*
 * Reads Python numbers, series and confidence levels into C++ values, raising ValueError on bad
 * input, and keeps timing and readiness attributes on model objects. init_bookkeeping must run
 * before note_times, which reads the _time_count and _first_time it sets. initialized and
 * require_initialized read _initialized and _needed_samples, which training code sets.
 */
#include "tessil/quelt_model_support.hpp"

#include <cmath>
#include <string>

namespace tessil::quelt {

double to_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so the error indicator
    // tells the two apart.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// A 1-D float64 copy of a series (list, array or one column).
py::array_t<double, py::array::c_style> series(py::handle values) {
    auto arr = tessil::f64_copy(values);
    // An (n, 1) column is flattened to n values; a (1, n) row or any other shape raises.
    if (arr.ndim() == 2 && arr.shape(1) == 1) arr = tessil::as_f64(arr.attr("reshape")(-1));
    if (arr.ndim() != 1) {
        tessil::raise(PyExc_ValueError, "values must be a one-dimensional series, got " +
                                            std::to_string(arr.ndim()) + " dimensions");
    }
    return arr;
}

py::ssize_t count_or(py::handle v, py::ssize_t fallback) {
    if (v.is_none()) return fallback;
    const double d = to_double(v);
    // Infinities also pass this test, so inf gives kHuge and -inf gives -kHuge; only NaN reaches
    // the fallback below.
    if (!std::isnan(d) && std::fabs(d) > 1e15) return d > 0 ? kHuge : -kHuge;
    if (!std::isfinite(d)) return fallback;
    // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<py::ssize_t>(d);
}

double z_value(py::handle conf) {
    const double c = to_double(conf);
    // The negated test also rejects NaN.
    if (!(c > 0.0 && c < 1.0)) {
        tessil::raise(PyExc_ValueError,
                      "conf_interval must lie between 0 and 1, got " + std::string(py::str(conf)));
    }
    // For 0.95, (1 + c) / 2 = 0.975, and ndtri gives about 1.96.
    return py::module_::import("scipy.special").attr("ndtri")((1.0 + c) / 2.0).cast<double>();
}

bool initialized(py::handle self) {
    return py::bool_(py::getattr(self, "_initialized", py::bool_(false)));
}

void require_initialized(py::handle self) {
    if (!initialized(self)) {
        tessil::raise(PyExc_ValueError,
                      "The model has not seen enough data to forecast yet; it needs " +
                          std::string(py::str(self.attr("_needed_samples"))) + " samples.");
    }
}

// Time bookkeeping shared by every model: the last stamp seen and the mean step between them.
void note_times(py::handle self, py::handle timestamps, py::ssize_t n_values) {
    auto t = tessil::f64_copy(timestamps);
    if (t.ndim() != 1 || t.shape(0) != n_values) {
        tessil::raise(PyExc_ValueError, "timestamps and values must have the same length (" +
                                            std::to_string(t.size()) + " and " +
                                            std::to_string(n_values) + ")");
    }
    // An empty batch is checked for length but changes no bookkeeping.
    if (n_values == 0) return;
    const double first_new = t.data()[0];
    const double last = t.data()[n_values - 1];
    py::ssize_t count = self.attr("_time_count").cast<py::ssize_t>();
    // The first stamp is fixed by the first non-empty batch. Example: batches 0, 10, 20 and then
    // 30, 40 give count 5 and average (40 - 0) / 4 = 10.
    double first = count == 0 ? first_new : self.attr("_first_time").cast<double>();
    count += n_values;
    self.attr("_first_time") = first;
    self.attr("_time_count") = count;
    // last_time_updated keeps the caller's own stamp object, not the float copy.
    self.attr("last_time_updated") = timestamps[py::int_(-1)];
    self.attr("average_interval") =
        count > 1 ? (last - first) / static_cast<double>(count - 1) : -1.0;
}

// The learning state of a model, set when it first sees data (the constructor stores only the
// settings).
void init_bookkeeping(py::handle self) {
    self.attr("_initialized") = false;
    self.attr("_lambda") = py::none();
    self.attr("_exog_history") = py::none();
    self.attr("_stamps") = tessil::numpy().attr("empty")(0);
    // A count of 0 makes the next note_times take its first stamp from the new batch.
    self.attr("_time_count") = 0;
    self.attr("_first_time") = 0.0;
    self.attr("_history") = tessil::numpy().attr("empty")(0);
    self.attr("_needed_samples") = kMinSamples;
    self.attr("last_time_updated") = -1;
    self.attr("average_interval") = -1;
}

py::object concat(py::handle a, py::handle b) {
    return tessil::numpy().attr("concatenate")(py::make_tuple(a, b));
}

}  // namespace tessil::quelt
