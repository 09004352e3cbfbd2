// Time stamps as POSIX seconds (one at a time and element-wise), the last update time and
// sampling interval of a detector's models, and model copies.
#include "tessil/outlier_aids_time_stamps.hpp"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "tessil/kernels/civil_time.hpp"
#include "tessil/outlier_aids_support.hpp"

namespace tessil::outlier_aids {

namespace {

// Naive wall-clock text with seconds precision and no zone, used by the strptime fallback.
const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

}  // namespace

// Exact ints are returned unchanged. Anything else tries int() first, so floats truncate and digit
// text parses, then strptime, whose naive datetime timestamp() reads as local time.
py::object unixtimestamp(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    try {
        return to_int(value);
    } catch (py::error_already_set& first) {
        // Only ordinary errors fall through to parsing; KeyboardInterrupt and SystemExit
        // propagate.
        if (!ordinary(first)) throw;
    }
    py::object seconds;
    try {
        py::object parsed =
            global("datetime").attr("datetime").attr("strptime")(value, kTimeFormat);
        seconds = parsed.attr("timestamp")();
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        // A failed parse becomes TypeError, with the parse error as context. A float NaN or
        // infinity ends here too, since both int() and strptime fail on it.
        raise_during(PyExc_TypeError, "Data format conversion not supported", e);
    }
    return to_int(seconds);
}

namespace {

// Element-wise time stamps for the common element forms, without the interpreter lock.
// Elements in other forms, or that fail, are marked in `pending` for the general road.
void convert_text_block(const char32_t* text, std::ptrdiff_t count, std::ptrdiff_t width,
                        std::int64_t* out, std::vector<unsigned char>& pending) {
    // NumPy 'U' elements are fixed-width UCS4 padded with NUL, so the length stops at the first
    // NUL or at width.
    std::vector<char> ascii(static_cast<std::size_t>(width) + 1);
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const char32_t* s = text + i * width;
        std::ptrdiff_t len = 0;
        bool plain = true;
        while (len < width && s[len] != 0) {
            if (s[len] > 127) plain = false;
            ascii[len] = static_cast<char>(s[len]);
            ++len;
        }
        std::int64_t v = 0;
        // Tried in the order unixtimestamp uses: integer text first, then the date-time form read
        // as local wall time.
        if (plain && tessil::kernels::parse_plain_integer(ascii.data(), len, v)) {
            out[i] = v;
            continue;
        }
        std::int64_t naive = 0;
        if (plain && tessil::kernels::parse_civil_seconds(ascii.data(), len, naive) &&
            tessil::kernels::local_wall_to_posix(naive, v)) {
            out[i] = v;
            continue;
        }
        // Non-ASCII text and every failure go to the interpreter road, so results and errors stay
        // those of the single conversion.
        pending[i] = 1;
    }
}

}  // namespace

py::object vectorized_unixts(py::handle cls, py::handle values) {
    py::object np = global("np");
    // A replaced get_unixtimestamp is honoured element by element through np.vectorize.
    if (!own_unixtimestamp(cls)) {
        return np.attr("vectorize")(cls.attr("get_unixtimestamp"))(values);
    }
    py::array arr = np.attr("asarray")(values);
    const char kind = arr.dtype().kind();
    py::object shape = arr.attr("shape");
    py::array flat = np.attr("ascontiguousarray")(arr.attr("reshape")(-1));
    const py::ssize_t n = flat.size();
    py::array_t<std::int64_t> out(n);
    std::int64_t* dst = out.mutable_data();
    // Empty input gives an empty int64 array in the input's shape.
    if (n == 0) return out.attr("reshape")(shape);
    // Bools, signed ints and unsigned ints up to 32 bits fit int64 exactly and are cast whole.
    // uint64 goes to the general road, where values above the int64 range become wide.
    if (kind == 'b' || kind == 'i' || (kind == 'u' && arr.dtype().itemsize() < 8)) {
        return arr.attr("astype")("int64");
    }
    std::vector<unsigned char> pending(static_cast<std::size_t>(n), 0);
    if (kind == 'f') {
        auto f = tessil::as_f64(flat);
        const double* src = f.data();
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i) {
            // Truncation matches int() on a float. 9.2e18 lies below the int64 limit, so the cast
            // is defined; NaN, infinity and larger values are left for the general road.
            const double v = std::trunc(src[i]);
            if (std::isfinite(v) && std::fabs(v) < 9.2e18) {
                dst[i] = static_cast<std::int64_t>(v);
            } else {
                pending[i] = 1;
            }
        }
    } else if (kind == 'U') {
        const auto* text = static_cast<const char32_t*>(flat.data());
        // itemsize counts 4 bytes per code point.
        const std::ptrdiff_t width = flat.dtype().itemsize() / 4;
        py::gil_scoped_release release;
        convert_text_block(text, n, width, dst, pending);
    } else {
        // Object, bytes, uint64 and every other kind convert element by element.
        std::fill(pending.begin(), pending.end(), 1);
    }
    // The general road; a stamp beyond 64 bits turns the result into an array of the
    // interpreter's integers, as the single conversion gives them.
    std::vector<std::pair<py::ssize_t, py::object>> wide;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!pending[i]) continue;
        py::object element = flat[py::int_(i)];
        // For text and object arrays, item() yields the Python str or object. Other kinds keep the
        // numpy scalar, which int() accepts.
        if (kind == 'U' || kind == 'O') element = flat.attr("item")(i);
        py::object stamp = unixtimestamp(element);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(stamp.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // For example, a float 1e19 passes int() as 10000000000000000000, which is beyond int64
        // and kept aside here.
        if (overflow != 0) {
            wide.emplace_back(i, stamp);
        } else {
            dst[i] = v;
        }
    }
    if (wide.empty()) return out.attr("reshape")(shape);
    // Any wide stamp turns the whole result into an object array: the int64 values are converted
    // and the exact ints are set at their positions.
    py::object exact = out.attr("astype")("object");
    for (auto& [i, stamp] : wide) exact[py::int_(i)] = stamp;
    return exact.attr("reshape")(shape);
}

namespace {

// Exogenous models and detectors without a model attribute read stamps from _timestamps instead of
// from models.
bool exogenous_or_modelless(py::handle caller) {
    py::object names = aids().attr("get_exogenous_modelnames")();
    return contains(names, caller.attr("model_name")) || !py::hasattr(caller, "model");
}

}  // namespace

py::object get_last_updated(Args& a) {
    py::object caller = a["caller_self"];
    py::object last = py::int_(-1);
    if (exogenous_or_modelless(caller)) {
        py::object stamps = caller.attr("_timestamps");
        // An empty _timestamps leaves -1.
        if (py::len(stamps) > 0) last = stamps[py::int_(-1)];
        return last;
    }
    py::object models = a["inmodle_array"];
    // An inmodle_array of None falls back to the caller's own model list.
    if (models.is_none()) models = caller.attr("model");
    for (py::handle m : models) {
        // Each initialized model overwrites the value, so the last initialized one in the sequence
        // wins; the result stays -1 when none is initialized.
        if (py::bool_(m.attr("is_initialized")())) last = m.attr("last_time_updated");
    }
    return last;
}

py::object get_train_interval(Args& a) {
    py::object caller = a["caller_self"];
    py::object interval = py::int_(-1);
    if (exogenous_or_modelless(caller)) {
        py::object stamps = caller.attr("_timestamps");
        // Needs at least two stamps; the interval is the last minus the one before, e.g. 120 and
        // 180 give 60.
        if (py::len(stamps) > 1)
            interval = py::object(stamps[py::int_(-1)]) - py::object(stamps[py::int_(-2)]);
        return interval;
    }
    for (py::handle m : caller.attr("model")) {
        // As in get_last_updated, the last initialized model's average_interval is returned.
        if (py::bool_(m.attr("is_initialized")())) interval = m.attr("average_interval");
    }
    return interval;
}

py::object get_models_copy(Args& a) {
    py::object model = a["model"];
    if (model.is_none()) {
        global("logger").attr("error")("No model defined");
        return py::none();
    }
    py::object pickle = global("pickle");
    // A list is copied element by element by a pickle round trip with no fallback, so a failing
    // element raises. Any other model is copied whole, and a failure logs and returns None.
    if (py::isinstance<py::list>(model)) {
        py::list out;
        for (py::handle m : model) out.append(pickle.attr("loads")(pickle.attr("dumps")(m)));
        return out;
    }
    try {
        return pickle.attr("loads")(pickle.attr("dumps")(model));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        global("logger").attr("error")("Model Copy failed");
        return py::none();
    }
}

}  // namespace tessil::outlier_aids
