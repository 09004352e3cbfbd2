// Anomaly labels, majority votes, element-wise means and scores of observed values against
// their prediction intervals.
#include "tessil/outlier_aids_interval_scores.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tessil/kernels/label_tallies.hpp"
#include "tessil/outlier_aids_support.hpp"

namespace tessil::outlier_aids {

py::object anomaly_label(py::handle cls, const py::handle* args) {
    // The interned attribute names are made once and kept for the life of the process. The truth
    // value of the first argument picks `cls.ANOMALY` or `cls.NON_ANOMALY`.
    static PyObject* anomaly = PyUnicode_InternFromString("ANOMALY");
    static PyObject* normal = PyUnicode_InternFromString("NON_ANOMALY");
    return cls.attr(py::bool_(py::reinterpret_borrow<py::object>(args[0])) ? anomaly : normal);
}

namespace {

// The vote's result: [the winning constant], or the error for the label at position `bad`.
template <typename T>
py::object vote_result(const T* data, std::ptrdiff_t count, const double* values,
                       const py::object* consts, py::handle labels) {
    std::ptrdiff_t bad = -1;
    int winner = 0;
    {
        // The tally runs without the GIL, reading only `data`, which the caller keeps alive. A
        // negative winner means an unknown label at index `bad`, and the error message shows the
        // original item `labels[bad]`.
        py::gil_scoped_release release;
        winner = tessil::kernels::vote_labels(data, count, values[0], values[1], values[2], bad);
    }
    if (winner < 0) {
        raise_args(PyExc_ValueError, py::make_tuple("Unknown label label=", labels[py::int_(bad)],
                                                    " in the input array"));
    }
    py::list out;
    out.append(consts[winner]);
    return out;
}

}  // namespace

py::object majority_vote(Args& a) {
    py::object labels = a["anomaly_labels"];
    // None or an empty sequence returns None rather than a vote.
    if (labels.is_none() || py::len(labels) == 0) return py::none();
    py::object cls = a["cls"];
    py::object consts[3] = {cls.attr("ANOMALY"), cls.attr("NON_ANOMALY"),
                            cls.attr("UNKNOWN_ANOMALY")};
    double values[3];
    // The fast paths are tried only when `plain_number` accepts all three class constants. They
    // are tried in this order: a 1-D int64 ndarray read in place, a numeric vector buffer, then a
    // list of plain numbers.
    if (plain_number(consts[0], values[0]) && plain_number(consts[1], values[1]) &&
        plain_number(consts[2], values[2])) {
        // Integer labels are read as they are; other number types as float64.
        if (is_ndarray(labels) && py::cast<py::array>(labels).ndim() == 1 &&
            py::cast<py::array>(labels).dtype().is(py::dtype::of<std::int64_t>())) {
            auto ints = py::array_t<std::int64_t, py::array::c_style>::ensure(labels);
            if (!ints) throw py::error_already_set();
            return vote_result(ints.data(), ints.shape(0), values, consts, labels);
        }
        py::array_t<double, py::array::c_style> buf;
        if (numeric_vector(labels, buf)) {
            return vote_result(buf.data(), buf.shape(0), values, consts, labels);
        }
        std::vector<double> listed;
        if (plain_numbers(labels, listed)) {
            return vote_result(listed.data(), static_cast<std::ptrdiff_t>(listed.size()), values,
                               consts, labels);
        }
    }
    // The generic loop compares each label by equality. ANOMALY uses `<=`, so it wins any tie.
    // NON_ANOMALY and UNKNOWN_ANOMALY need a strictly higher count, so between those two the one
    // that reached the tied count first wins. Example: [N, A] gives ANOMALY, and [U, N] gives
    // UNKNOWN_ANOMALY.
    long long counts[3] = {0, 0, 0};
    long long best = 0;
    int winner = 0;
    for (py::handle label : labels) {
        if (eq(label, consts[0])) {
            if (best <= ++counts[0]) best = counts[0], winner = 0;
        } else if (eq(label, consts[1])) {
            if (best < ++counts[1]) best = counts[1], winner = 1;
        } else if (eq(label, consts[2])) {
            if (best < ++counts[2]) best = counts[2], winner = 2;
        } else {
            raise_args(PyExc_ValueError,
                       py::make_tuple("Unknown label label=", label, " in the input array"));
        }
    }
    py::list out;
    out.append(consts[winner]);
    return out;
}

namespace {

// Rows of floats for the element-wise mean: a 2-D float64 array, or a list or tuple whose
// items are 1-D float64 arrays or lists/tuples of Python floats.  False for anything else.
bool float_rows(py::handle rows, std::vector<py::array_t<double, py::array::c_style>>& keep,
                std::vector<std::vector<double>>& copies, std::vector<const double*>& ptrs,
                py::ssize_t& width) {
    // `width` ends as the shortest row length, so longer rows are cut, as `zip` does in the
    // fallback: rows of lengths 3 and 2 give 2 means. The pointers point into `keep` and `copies`,
    // which the caller holds until the kernel finishes.
    width = -1;
    auto take = [&](const double* p, py::ssize_t n) {
        ptrs.push_back(p);
        width = width < 0 ? n : std::min(width, n);
    };
    if (is_ndarray(rows)) {
        auto arr = py::reinterpret_borrow<py::array>(rows);
        // Only a 2-D float64 array is accepted here. Rows are taken as consecutive runs of
        // `shape(1)` values in the C-ordered array that `keep` holds, and zero rows give width 0.
        if (arr.ndim() != 2 || !arr.dtype().is(py::dtype::of<double>())) return false;
        keep.push_back(tessil::as_f64(arr));
        const auto& m = keep.back();
        for (py::ssize_t r = 0; r < m.shape(0); ++r) take(m.data() + r * m.shape(1), m.shape(1));
        if (m.shape(0) == 0) width = 0;
        return true;
    }
    // Only exact lists and tuples are accepted. An item that is neither a 1-D float64 array nor a
    // list or tuple of exact Python floats (an int, for one) sends the whole call to the generic
    // path.
    if (!PyList_CheckExact(rows.ptr()) && !PyTuple_CheckExact(rows.ptr())) return false;
    py::sequence seq = py::reinterpret_borrow<py::sequence>(rows);
    copies.reserve(py::len(seq));
    for (py::handle item : seq) {
        py::array_t<double, py::array::c_style> v;
        if (float64_vector(item, v)) {
            keep.push_back(v);
            take(keep.back().data(), keep.back().shape(0));
            continue;
        }
        if (!PyList_CheckExact(item.ptr()) && !PyTuple_CheckExact(item.ptr())) return false;
        std::vector<double> values;
        PyObject* fast = item.ptr();
        const py::ssize_t n = PySequence_Fast_GET_SIZE(fast);
        PyObject** items = PySequence_Fast_ITEMS(fast);
        values.reserve(static_cast<std::size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) {
            if (!PyFloat_CheckExact(items[i])) return false;
            values.push_back(PyFloat_AS_DOUBLE(items[i]));
        }
        copies.push_back(std::move(values));
        take(copies.back().data(), static_cast<py::ssize_t>(copies.back().size()));
    }
    // A list or tuple with no rows gives width 0.
    if (width < 0) width = 0;
    return true;
}

}  // namespace

py::object average_listoflists(Args& a) {
    py::object rows = a["listoflist"];
    std::vector<py::array_t<double, py::array::c_style>> keep;
    std::vector<std::vector<double>> copies;
    std::vector<const double*> ptrs;
    py::ssize_t width = 0;
    if (float_rows(rows, keep, copies, ptrs, width)) {
        // With no rows the result is an empty list. Example: [[1.0, 2.0], [3.0, 4.0]] gives [2.0,
        // 3.0].
        std::vector<double> means(static_cast<std::size_t>(ptrs.empty() ? 0 : width));
        if (!ptrs.empty()) {
            py::gil_scoped_release release;
            tessil::kernels::mean_of_rows(ptrs.data(), static_cast<std::ptrdiff_t>(ptrs.size()),
                                          width, means.data());
        }
        py::list out(means.size());
        for (std::size_t i = 0; i < means.size(); ++i) {
            // `PyList_SET_ITEM` takes over the new float's reference, filling the list that was
            // pre-sized to `means.size()`.
            PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), PyFloat_FromDouble(means[i]));
        }
        return out;
    }
    py::object sum = builtin("sum");
    py::list out;
    // The generic path uses Python's own `zip`, `sum` and `/`, so element types are kept as
    // Python's arithmetic gives them.
    for (py::handle column : builtin("zip")(*rows)) {
        out.append(sum(column) / py::int_(py::len(column)));
    }
    return out;
}

py::object compute_PI_multiplier(Args& a) {
    // The two-sided level goes to `ndtri`, looked up on the module at call time. Example: conf
    // 0.95 gives level 0.975 and a multiplier of about 1.96.
    py::object level = (py::int_(1) + a["conf_interval"]) / py::int_(2);
    return global("ndtri")(level);
}

namespace {

// The class's compute_PI_multiplier at `conf` as a double, when it is this module's own and
// ndtri is still scipy's; false otherwise.
bool native_multiplier(py::handle cls, double conf, double& out) {
    // A one-entry cache, shared by all calls, keyed on the level. It starts as NaN, which never
    // compares equal, so the first call always computes. A non-float result from `ndtri` sends the
    // caller to the generic path.
    if (!own_pi_multiplier(cls) || !scipy_ndtri()) return false;
    static double last_level = std::numeric_limits<double>::quiet_NaN();
    static double last_value = 0.0;
    const double level = (1.0 + conf) / 2.0;
    if (level == last_level) {
        out = last_value;
        return true;
    }
    py::object value = global("ndtri")(py::float_(level));
    if (!PyFloat_Check(value.ptr())) return false;
    last_level = level;
    last_value = PyFloat_AS_DOUBLE(value.ptr());
    out = last_value;
    return true;
}

// Two plain numbers from a list, a tuple or a 1-D float64 array of length 2.
bool interval_pair(py::handle pi, double& lo, double& hi) {
    // Accepts a list or tuple of exactly two items, both taken by `plain_number`.
    if (PyList_CheckExact(pi.ptr()) || PyTuple_CheckExact(pi.ptr())) {
        if (PySequence_Fast_GET_SIZE(pi.ptr()) != 2) return false;
        PyObject** items = PySequence_Fast_ITEMS(pi.ptr());
        return plain_number(items[0], lo) && plain_number(items[1], hi);
    }
    // A float64 array of two elements in native byte order, read where it lies (a row of a
    // table of intervals is a view).
    auto& api = py::detail::npy_api::get();
    // Only a 1-D float64 array of length 2 in the host's byte order is read. The second value is
    // read through `strides[0]`, so a strided row view works without a copy. `probe` tells which
    // byte-order character is native.
    if (!api.PyArray_Check_(pi.ptr())) return false;
    const auto* arr = py::detail::array_proxy(pi.ptr());
    if (arr->nd != 1 || arr->dimensions[0] != 2) return false;
    const auto* descr = py::detail::array_descriptor_proxy(arr->descr);
    const std::uint16_t probe = 1;
    const char native = *reinterpret_cast<const char*>(&probe) == 1 ? '<' : '>';
    if (descr->type_num != py::detail::npy_api::NPY_DOUBLE_ ||
        (descr->byteorder != '=' && descr->byteorder != native)) {
        return false;
    }
    std::memcpy(&lo, arr->data, sizeof(double));
    std::memcpy(&hi, arr->data + arr->strides[0], sizeof(double));
    return true;
}

py::object score_from_parts(double mean, double sigma, double truth) {
    // A zero sigma with an observed value off the mean gets `MAX_ANOMALY_SCORE`. A zero or NaN
    // sigma otherwise scores 0.
    if (sigma == 0 && std::fabs(mean - truth) != 0) {
        return aids().attr("MAX_ANOMALY_SCORE");
    }
    if (sigma == 0 || std::isnan(sigma)) return py::int_(0);
    return py::float_(std::fabs(truth - mean) / sigma);
}

}  // namespace

py::object compute_score_from_interval(py::handle cls, const py::handle* args) {
    py::object pi = py::reinterpret_borrow<py::object>(args[0]);
    py::handle truth = args[1], conf = args[2];
    double lo = 0, hi = 0, gt_value = 0, conf_value = 0, c = 0;
    // The fast path needs a two-number interval, a plain truth and a plain confidence. An infinite
    // bound scores 0. Example: interval (8, 12) at conf 0.95 gives mean 10, half-width 2 and sigma
    // about 1.02, so truth 13 scores about 2.94.
    if (interval_pair(pi, lo, hi) && plain_number(truth, gt_value) &&
        plain_number(conf, conf_value)) {
        if (std::isinf(lo) || std::isinf(hi)) return py::int_(0);
        if (native_multiplier(cls, conf_value, c)) {
            double mean = (lo + hi) / 2.0;
            // A NaN mean is taken as 0, as the numpy path does.
            if (std::isnan(mean)) mean = 0.0;
            const double diff = std::fabs(hi - mean);
            return score_from_parts(mean, diff / c, gt_value);
        }
    }
    py::object np = global("np");
    // The generic path repeats the same steps with numpy and the class's own
    // `compute_PI_multiplier`. Infinities score 0 even before the length is checked.
    if (py::bool_(builtin("any")(np.attr("isinf")(pi)))) return py::int_(0);
    if (!is_ndarray(pi)) pi = np.attr("asarray")(pi);
    if (py::len(pi) != 2) {
        raise_args(
            PyExc_ValueError,
            py::make_tuple(
                "Prediction Interval array should be lenght 2, provided prediction_interval=", pi));
    }
    py::object mean = pi.attr("mean")();
    if (py::bool_(np.attr("isnan")(mean))) mean = py::int_(0);
    // The half-width is taken from the last element minus the mean.
    py::object diff = np.attr("abs")(py::object(pi[py::int_(-1)]) - mean);
    py::object sigma = diff / cls.attr("compute_PI_multiplier")(conf);
    py::object zero = py::int_(0);
    py::object observed = py::reinterpret_borrow<py::object>(truth);
    py::object off = np.attr("abs")(mean - observed);
    if (eq(sigma, zero) && ne(off, zero)) return aids().attr("MAX_ANOMALY_SCORE");
    if (eq(sigma, zero)) return zero;
    if (py::bool_(np.attr("isnan")(sigma))) return zero;
    return np.attr("abs")(observed - mean) / sigma;
}

}  // namespace tessil::outlier_aids
