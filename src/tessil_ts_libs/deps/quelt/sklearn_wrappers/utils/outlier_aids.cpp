// Helpers for forecaster-based anomaly detectors: forecasting models created by algorithm
// name, initial training sizes, per-target training data with anomalies filled in, labels,
// votes and interval scores, time stamps and model copies.  `KestrinOutlierAids` is a
// namespace class; functions that need a detector's state take the detector as `caller_self`.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tessil/fastcall_support.hpp"
#include "tessil/kernels/civil_time.hpp"
#include "tessil/kernels/label_tallies.hpp"
#include "tessil/module.hpp"
#include "tessil/sequence_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

constexpr const char* kClass = "KestrinOutlierAids";
// The smallest training window the forecasting models accept.
constexpr long long kMinTrainingSamples = 8;

// The module namespace, looked up at call time (names rebound on the module are seen).
PyObject* g_namespace = nullptr;

py::object global(const char* name) {
    PyObject* v = PyDict_GetItemString(g_namespace, name);
    if (v == nullptr) {
        tessil::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object aids() { return global(kClass); }
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

bool truthy(py::handle v) {
    const int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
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

// Raises `type(*args)`, keeping the arguments apart as the exception's args.
[[noreturn]] void raise_args(py::handle type, py::tuple args) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(*args);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Raises `type(message)` while `cause` is being handled: `cause` becomes its context.
[[noreturn]] void raise_during(py::handle type, const std::string& message,
                               py::error_already_set& cause) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    PyObject* context = cause.value().ptr();
    Py_INCREF(context);
    PyException_SetContext(exc.ptr(), context);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// An error the code may fall back from: any Exception, never KeyboardInterrupt or SystemExit.
bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// A number held as a Python float or a plain Python int that converts to a double exactly
// enough (bool excluded).
bool plain_number(py::handle v, double& out) {
    if (PyFloat_Check(v.ptr())) {
        out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow != 0 || (i == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (i > (1LL << 53) || i < -(1LL << 53)) return false;
        out = static_cast<double>(i);
        return true;
    }
    return false;
}

bool is_ndarray(py::handle v) { return py::isinstance<py::array>(v); }

// The items of a list or tuple of plain numbers (see plain_number); false for anything else.
bool plain_numbers(py::handle seq, std::vector<double>& out) {
    if (!PyList_CheckExact(seq.ptr()) && !PyTuple_CheckExact(seq.ptr())) return false;
    const py::ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    out.resize(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!plain_number(items[i], out[i])) return false;
    }
    return true;
}

char dtype_kind(py::handle arr) { return py::cast<py::array>(arr).dtype().kind(); }

// A 1-D numpy array of a real number type (bool, int, uint, float) as float64; false for
// anything else.
bool numeric_vector(py::handle v, py::array_t<double, py::array::c_style>& out) {
    if (!is_ndarray(v)) return false;
    auto arr = py::reinterpret_borrow<py::array>(v);
    const char kind = arr.dtype().kind();
    if (arr.ndim() != 1 || (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')) {
        return false;
    }
    out = tessil::as_f64(arr);
    return true;
}

// A 1-D float64 numpy array; false for anything else.
bool float64_vector(py::handle v, py::array_t<double, py::array::c_style>& out) {
    if (!is_ndarray(v)) return false;
    auto arr = py::reinterpret_borrow<py::array>(v);
    if (arr.ndim() != 1 || !arr.dtype().is(py::dtype::of<double>())) return false;
    out = tessil::as_f64(arr);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Model ids and algorithm dispatch

py::object item_or_none(const py::dict& d, const char* key) {
    return d.contains(key) ? py::object(d[key]) : py::object(py::none());
}

py::object get_model_id(Args& a) {
    py::dict params = a["params"];
    std::string id = "st_";
    py::object name = a["algorithm_name"].attr("lower")();
    py::object f = py::bool_(false), t = py::bool_(true), none = py::none();
    if (eq(name, py::str("hw"))) {
        auto kind = [&] { return item_or_none(params, "algorithm_type").attr("lower")(); };
        auto item = [&](const char* k) { return item_or_none(params, k); };
        if (eq(kind(), py::str("additive")) && eq(item("compute_seasonality"), f) &&
            eq(item("use_full_error_history"), f)) {
            id += "1";
        }
        if (eq(kind(), py::str("multiplicative")) && eq(item("compute_seasonality"), f) &&
            eq(item("use_full_error_history"), none)) {
            id += "2";
        }
        if (eq(kind(), py::str("additive")) && eq(item("is_season_length"), f) &&
            !item("number_of_samples").is_none()) {
            id += "6";
        }
        if (eq(kind(), py::str("multiplicative")) && eq(item("is_season_length"), f) &&
            !item("number_of_samples").is_none()) {
            id += "7";
        }
    }
    if (eq(name, py::str("bats")) && eq(item_or_none(params, "box_cox_transform"), f)) id += "3";
    if (eq(name, py::str("arima")) && eq(item_or_none(params, "use_full_error_history"), t) &&
        eq(item_or_none(params, "force_model"), t) &&
        eq(item_or_none(params, "min_training_data"), py::int_(-1))) {
        id += "4";
    }
    if (eq(name, py::str("autoforecaster"))) id += "5";
    return py::str(id);
}

struct Key {
    const char* name;
    bool sized = false;
    // Replacement of a scaled result of 0 or less (none when `replace` is false).
    bool replace = false;
    long long replacement = 0;
    bool cap_half = false;  // a fraction above 0.5 is first capped at 0.5
};

// The argument dictionary of one algorithm: each listed key present in kw_args with a value
// other than None, sized keys given as a fraction below 1 scaled by the detector's sample count.
py::dict build_arguments(const py::dict& kw, py::handle caller, std::initializer_list<Key> keys) {
    py::dict out;
    for (const Key& k : keys) {
        if (!kw.contains(k.name)) continue;
        py::object v = kw[k.name];
        if (v.is_none()) continue;
        if (k.sized && lt(v, py::int_(1))) {
            py::object total = caller.attr("_totalsamples");
            if (!total.is_none()) {
                if (k.cap_half && gt(v, py::float_(0.5))) v = py::float_(0.5);
                py::object scaled = to_int(builtin("round")(v * total, 14));
                if (k.replace && !gt(scaled, py::int_(0))) scaled = py::int_(k.replacement);
                out[k.name] = scaled;
                continue;
            }
        }
        out[k.name] = v;
    }
    return out;
}

void record(py::handle caller, py::handle algorithm, const py::dict& arguments) {
    caller.attr("model_id") = aids().attr("get_model_id")(algorithm, **arguments);
    caller.attr("model_description") =
        py::object(caller.attr("algorithm")) + py::str("_") + py::str(arguments);
}

// Appends "_<algorithm_type>" to the detector's algorithm and model names unless both already
// hold an underscore.
void suffix_names(py::handle caller, const py::dict& arguments) {
    py::str underscore("_");
    if (!contains(caller.attr("algorithm"), underscore) ||
        !contains(caller.attr("model_name"), underscore)) {
        py::object tail = underscore + arguments["algorithm_type"];
        caller.attr("algorithm") = py::object(caller.attr("algorithm")) + tail;
        caller.attr("model_name") = py::object(caller.attr("model_name")) + tail;
    }
}

py::object forecasters() {
    return global("tessil_ts_libs").attr("deps").attr("quelt").attr("forecasters");
}

py::object create_hw(py::handle caller, py::dict& kw, py::handle algorithm) {
    if (kw.contains("min_training_data")) {
        py::object given = kw["min_training_data"];
        py::object n = given;
        if (lt(n, py::int_(1)) && ge(given, py::float_(0.99))) n = caller.attr("_totalsamples");
        if (lt(n, py::int_(1)) && lt(given, py::float_(0.99))) {
            n = to_int(py::object(caller.attr("_totalsamples")) * n);
        }
        if (gt(n, py::int_(1000000))) n = py::int_(1000000);
        py::dict args;
        args["algorithm_type"] =
            kw.contains("algorithm_type") ? py::object(kw["algorithm_type"]) : py::str("additive");
        args["number_of_samples"] = n;
        args["min_training_data"] = given;
        args["is_season_length"] = py::bool_(false);
        suffix_names(caller, args);
        record(caller, algorithm, args);
        return forecasters().attr("hws")(py::arg("is_season_length") = false,
                                         py::arg("number_of_samples") = to_int(n),
                                         py::arg("algorithm_type") = args["algorithm_type"]);
    }
    py::dict args = build_arguments(kw, caller,
                                    {{"samples_per_season", true, true, 2, true},
                                     {"initial_training_seasons"},
                                     {"algorithm_type"},
                                     {"compute_seasonality"},
                                     {"error_history_length", true, true, 2, true},
                                     {"use_full_error_history"}});
    py::object total = caller.attr("_totalsamples");
    if (!args.contains("samples_per_season")) {
        py::object sps =
            total.is_none() ? py::object(py::int_(2)) : to_int(total * py::float_(0.25));
        args["samples_per_season"] = sps;
        caller.attr("all_args")[py::str("samples_per_season")] = sps;
    }
    if (!args.contains("initial_training_seasons")) {
        py::object sps = args["samples_per_season"];
        py::object seasons = py::int_(2);
        if (!total.is_none() && !sps.is_none()) {
            py::object whole = to_int(sps);
            if (!truthy(whole)) {
                tessil::raise(PyExc_ValueError,
                              "Holt-Winters needs at least 4 training samples to size its "
                              "seasons (a season of a quarter of the samples), got " +
                                  std::string(py::str(total)));
            }
            seasons = to_int(total / whole);
        }
        args["initial_training_seasons"] = seasons;
        caller.attr("all_args")[py::str("initial_training_seasons")] = seasons;
    }
    args["algorithm_type"] = caller.attr("algorithm_type");
    suffix_names(caller, args);
    record(caller, algorithm, args);
    return forecasters().attr("hws")(**args);
}

py::object create_model(Args& a) {
    py::object caller = a["caller_self"];
    py::dict kw = a["kw_args"];
    py::object algorithm = kw["algorithm"];
    py::object f = py::bool_(false);
    py::object disable =
        kw.contains("disable_difference") ? py::object(kw["disable_difference"]) : f;
    py::object all_data =
        kw.contains("difference_all_data") ? py::object(kw["difference_all_data"]) : f;
    py::object eta = kw.contains("diff_eta") ? py::object(kw["diff_eta"]) : f;
    py::object name = algorithm.attr("lower")();
    for (const char* exo : {"arimax", "arimax_palr", "arimax_rsr", "arimax_rar", "arimax_dmlr"}) {
        if (eq(name, py::str(exo))) {
            return forecasters().attr(exo)(py::arg("disable_difference") = disable,
                                           py::arg("difference_all_data") = all_data,
                                           py::arg("diff_eta") = eta);
        }
    }
    if (eq(name, py::str("hw"))) return create_hw(caller, kw, algorithm);
    const py::float_ nearly_all(0.999999);
    if (eq(name, py::str("arima"))) {
        if (!kw.contains("min_training_data")) kw["min_training_data"] = nearly_all;
        py::dict args = build_arguments(kw, caller,
                                        {{"error_horizon_length", true, true, 2},
                                         {"use_full_error_history"},
                                         {"force_model"},
                                         {"min_training_data", true, true, -1},
                                         {"p_min"},
                                         {"p_max"},
                                         {"d"},
                                         {"q_min"},
                                         {"q_max"}});
        record(caller, algorithm, args);
        return forecasters().attr("arima")(**args);
    }
    if (eq(name, py::str("arma"))) {
        if (!kw.contains("min_training_data")) kw["min_training_data"] = nearly_all;
        py::dict args = build_arguments(
            kw, caller,
            {{"min_training_data", true, true, -1}, {"p_min"}, {"p_max"}, {"q_min"}, {"q_max"}});
        record(caller, algorithm, args);
        return forecasters().attr("arma")(**args);
    }
    if (eq(name, py::str("bats"))) {
        if (!kw.contains("training_sample_size")) kw["training_sample_size"] = nearly_all;
        py::dict args =
            build_arguments(kw, caller, {{"training_sample_size", true}, {"box_cox_transform"}});
        if (!args.contains("training_sample_size")) {
            py::object total = caller.attr("_totalsamples");
            args["training_sample_size"] = total.is_none() ? py::object(py::int_(8)) : total;
        }
        record(caller, algorithm, args);
        return forecasters().attr("bats")(**args);
    }
    if (eq(name, py::str("autoforecaster"))) {
        if (!kw.contains("min_training_data")) kw["min_training_data"] = nearly_all;
        py::dict args = build_arguments(
            kw, caller,
            {{"min_training_data", true, true, 2}, {"error_history_length", true, true, 2}});
        if (!args.contains("min_training_data")) {
            py::object total = caller.attr("_totalsamples");
            args["min_training_data"] = total;
            caller.attr("all_args")[py::str("min_training_data")] = total;
        } else if (lt(args["min_training_data"], py::int_(8))) {
            args["min_training_data"] = py::int_(8);
        }
        record(caller, algorithm, args);
        return forecasters().attr("auto")(**args);
    }
    tessil::raise(PyExc_ValueError, "Unknown Algorithm");
}

// ---------------------------------------------------------------------------------------------
// Initial-window sizing

py::object get_regular_season_periodicity(Args& a) {
    py::object per = py::int_(1);
    py::object seasons = py::none();
    try {
        py::object selector = forecasters().attr("season_selector")(a["sub_season_percent_delta"]);
        seasons = selector.attr("get_multi_season_length")(a["max_num_seasons"], a["X"]);
        if (py::len(seasons) > 0) {
            seasons.attr("sort")();
            per = seasons[py::int_(-1)];
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        global("logger").attr("warning")("Cannot find seasons");
    }
    return py::make_tuple(per, seasons);
}

py::object get_bats_init_samples(Args& a) {
    py::object n = a["num_data_samples"];
    py::object given = a["all_seasson_lens"];
    py::object base = py::int_(1000);
    if (given.is_none()) return gt(n, base) ? base : n;
    // The caller's list stays as it was: the lengths are sorted in a copy.
    py::list lens = builtin("sorted")(given);
    const std::size_t count = py::len(lens);
    if (count <= 1) base = py::int_(2200);
    if (!gt(n, base)) return n;
    py::object span = py::int_(2);
    if (count > 0) {
        py::object largest = lens[count - 1];
        py::object twice = to_int(py::int_(2) * largest);
        span = lt(twice, n) ? twice : largest;
    }
    py::object increment = base + to_int(n / global("np").attr("log")(n));
    py::object candidate = lt(increment, n) ? increment : n;
    py::object result = lt(candidate, span) ? candidate : span;
    if (gt(base, result)) result = base;
    const py::int_ limit(2200);
    if (count > 1 && gt(n, limit) && gt(result, limit)) result = limit;
    const py::int_ cap(300000);
    return gt(result, cap) ? py::object(cap) : result;
}

py::object get_init_samples(Args& a) {
    py::object cls = a["cls"];
    py::object X = a["X"];
    const py::int_ length(py::len(X));
    auto found =
        tessil::unpack(cls.attr("get_regular_season_periodicity")(
                           py::arg("X") = X, py::arg("kestrin_context") = a["kestrin_context"]),
                       2);
    py::object per = found[0];
    py::object bats = cls.attr("get_bats_init_samples")(length, found[1]);
    if (lt(bats, py::int_(8))) bats = py::int_(8);
    py::object lower = a["lower_limit"];
    py::object window;
    if (ne(per, py::int_(-1))) {
        py::object twice = py::int_(2) * to_int(per);
        window = gt(lower, twice) ? lower : twice;
    } else {
        py::object share = to_int(py::int_(py::len(X)) * a["init_perc"]);
        window = gt(lower, share) ? lower : share;
        if (gt(window, a["upper_limit"])) window = a["upper_limit"];
    }
    py::object half = to_int(window / py::int_(2));
    return py::make_tuple(window, half, bats, per);
}

py::object get_arima_init_size(Args& a) {
    py::object trial = a["trial_ind"];
    py::object length = a["data_len"];
    const py::int_ cap_limit(300000);
    py::object cap = gt(length, cap_limit) ? py::object(cap_limit) : length;
    if (eq(trial, py::int_(4))) return py::int_(-1);
    py::object size = cap - to_int(trial * length / py::int_(4));
    // Later trials would shrink the window below anything a model can train on.
    if (lt(size, py::int_(kMinTrainingSamples))) size = py::int_(kMinTrainingSamples);
    return size;
}

// ---------------------------------------------------------------------------------------------
// Fill values and per-target training data

[[noreturn]] void no_normal_values() {
    tessil::raise(PyExc_ValueError,
                  "Every value is labelled as an anomaly: there is no normal value to fill with.");
}

py::object anomaly_fill_val(py::handle cls, py::handle vals, py::handle labels) {
    const bool debug = truthy(cls.attr("debug"));
    py::object anomaly = cls.attr("ANOMALY");
    double anomaly_value = 0.0;
    py::array_t<double, py::array::c_style> v, l;
    if (!debug && plain_number(anomaly, anomaly_value) && float64_vector(vals, v) &&
        numeric_vector(labels, l) && l.shape(0) <= v.shape(0)) {
        tessil::kernels::NormalTally tally;
        {
            py::gil_scoped_release release;
            tally =
                tessil::kernels::tally_normal_values(v.data(), l.data(), l.shape(0), anomaly_value);
        }
        if (tally.count == 0) no_normal_values();
        return py::float_(tally.sum / static_cast<double>(tally.count));
    }
    py::object total = py::int_(0);
    long long count = 0;
    py::object print = builtin("print");
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(labels));
    for (py::ssize_t t = 0; t < n; ++t) {
        py::object label = labels[py::int_(t)];
        if (!ne(label, anomaly)) continue;
        py::object value = vals[py::int_(t)];
        total = total + value;
        ++count;
        if (debug) {
            print("Count=", count, " sum=", total, " value ", value, " AnomalyFlag=", label);
        }
    }
    if (count == 0) no_normal_values();
    py::object mean = total / py::int_(count);
    if (debug) print(py::str("Mean Vaue ====== ") + py::str(mean));
    return mean;
}

// The keywords of the call `function(name=value, **mapping)`, merged as the interpreter merges
// them: a key of `mapping` that repeats `name` raises the interpreter's TypeError for it.
py::dict call_keywords(py::handle function, const char* name, py::handle value,
                       py::handle mapping) {
    py::dict given = py::reinterpret_borrow<py::object>(mapping);
    if (given.contains(name)) {
        PyObject* shown = _PyObject_FunctionStr(function.ptr());
        if (shown == nullptr) throw py::error_already_set();
        tessil::raise(PyExc_TypeError, py::reinterpret_steal<py::str>(shown).cast<std::string>() +
                                           " got multiple values for keyword argument '" + name +
                                           "'");
    }
    py::dict out;
    out[name] = value;
    for (auto item : given) out[item.first] = item.second;
    return out;
}

bool is_target(py::handle caller, py::ssize_t j, py::handle ts_col) {
    py::object indices = caller.attr("target_column_indices");
    const py::int_ pos(j), minus_one(-1);
    if (ne(pos, ts_col) && eq(indices, minus_one)) return true;
    return ne(indices, minus_one) && contains(indices, pos);
}

// The column of X at position j, with values labelled anomalous replaced by the mean of the
// others (unless the detector learns from anomalies).  X itself is never written to.
py::object prepared_column(py::handle caller, py::handle X, py::ssize_t j, py::handle labels) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object vals = X[py::make_tuple(all, py::int_(j))];
    if (truthy(caller.attr("update_with_anomaly")) || labels.is_none() ||
        !ne(labels.attr("any")(), py::none()) || py::len(labels) == 0) {
        return vals;
    }
    py::object lbs = labels[py::make_tuple(all, py::int_(j))];
    py::object cls = aids();
    py::object anomaly = cls.attr("ANOMALY");
    if (!contains(lbs, anomaly)) return vals;
    caller.attr("anomalies_replaced") = true;
    py::object np = global("np");
    if (truthy(np.attr("all")(lbs.attr("__eq__")(anomaly)))) {
        tessil::raise(PyExc_ValueError,
                      "Column " + std::to_string(j) +
                          " has every row labelled as an anomaly: there is no normal value to "
                          "fill its anomalies with.");
    }
    py::object column = np.attr("array")(vals, py::arg("copy") = true);
    py::object fill_of = cls.attr("get_anomaly_fill_val");
    if (truthy(cls.attr("debug"))) {
        // The value is recomputed for every anomalous point, each call printing its trace.
        const py::ssize_t n = static_cast<py::ssize_t>(py::len(lbs));
        for (py::ssize_t t = 0; t < n; ++t) {
            if (eq(lbs[py::int_(t)], anomaly)) column[py::int_(t)] = fill_of(column, lbs);
        }
        return column;
    }
    // Only anomalous positions change, so one fill value serves them all.
    py::object fill = fill_of(column, lbs);
    double anomaly_value = 0.0, fill_value = 0.0;
    py::array_t<double, py::array::c_style> labels_f64;
    if (is_ndarray(column) && py::cast<py::array>(column).dtype().is(py::dtype::of<double>()) &&
        py::cast<py::array>(column).ndim() == 1 &&
        py::cast<py::array>(column).flags() & py::array::c_style &&
        plain_number(anomaly, anomaly_value) && plain_number(fill, fill_value) &&
        numeric_vector(lbs, labels_f64) && labels_f64.shape(0) <= py::len(column)) {
        auto out = py::reinterpret_borrow<py::array_t<double, py::array::c_style>>(column);
        double* dst = out.mutable_data();
        const double* lab = labels_f64.data();
        const py::ssize_t n = labels_f64.shape(0);
        py::gil_scoped_release release;
        tessil::kernels::fill_anomalies(dst, lab, n, anomaly_value, fill_value);
        return column;
    }
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(lbs));
    for (py::ssize_t t = 0; t < n; ++t) {
        if (eq(lbs[py::int_(t)], anomaly)) column[py::int_(t)] = fill;
    }
    return column;
}

py::object populate_data(Args& a) {
    py::object caller = a["caller_self"], X = a["X"], ts = a["ts_col"], labels = a["labels"];
    py::object out = a["vals_df_array"];
    const py::ssize_t cols = X.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    for (py::ssize_t j = 0; j < cols; ++j) {
        if (!is_target(caller, j, ts)) continue;
        out.attr("append")(prepared_column(caller, X, j, labels));
    }
    return py::none();
}

py::object generate_ad_models(Args& a) {
    py::object caller = a["caller_self"], X = a["X"], ts = a["ts_col"], labels = a["labels"];
    py::object out = a["vals_df_array"];
    py::object cls = aids();
    const py::ssize_t cols = X.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    for (py::ssize_t j = 0; j < cols; ++j) {
        if (!is_target(caller, j, ts)) continue;
        py::object vals = prepared_column(caller, X, j, labels);
        out.attr("append")(vals);
        py::object all_args = caller.attr("all_args");
        py::object name = caller.attr("algorithm").attr("lower")();
        const bool sized_by_seasons = contains(py::make_tuple("autoforecaster", "bats"), name);
        py::object bats_samps = py::none();
        if (sized_by_seasons) {
            auto sizes =
                tessil::unpack(cls.attr("get_init_samples")(out[py::int_(-1)].attr("tolist")(),
                                                            py::arg("upper_limit") = 200,
                                                            py::arg("lower_limit") = 8),
                               4);
            py::object ac_per = sizes[1];
            bats_samps = sizes[2];
            all_args[py::str("samples_per_season")] = ac_per;
            all_args[py::str("initial_training_seasons")] =
                to_int(py::int_(py::len(caller.attr("_timestamps"))) / ac_per);
        }
        py::object keys = all_args.attr("keys")();
        if (!contains(keys, py::str("error_history_length"))) {
            all_args[py::str("error_history_length")] = 2;
        }
        keys = all_args.attr("keys")();
        if (!contains(keys, py::str("error_horizon_length"))) {
            all_args[py::str("error_horizon_length")] = 2;
        }
        if (contains(py::make_tuple("autoforecaster", "bats"),
                     caller.attr("algorithm").attr("lower")())) {
            all_args[py::str("min_training_data")] = bats_samps;
            all_args[py::str("training_sample_size")] = bats_samps;
        }
        try {
            py::object per = tessil::unpack(cls.attr("get_regular_season_periodicity")(vals), 2)[0];
            py::object multiplier = cls.attr("INIT_SAMPLES_PER_MULTIPLIER");
            all_args[py::str("min_training_data")] = multiplier * per;
            all_args[py::str("training_sample_size")] =
                py::object(cls.attr("INIT_SAMPLES_PER_MULTIPLIER")) * per;
            py::object models = caller.attr("model");
            py::object create = cls.attr("create_model");
            py::dict kwargs = call_keywords(create, "caller_self", caller, caller.attr("all_args"));
            models.attr("append")(create(**kwargs));
            if (py::hasattr(caller, "scalers")) {
                caller.attr("scalers").attr("append")(global("MinMaxScaler")());
            }
        } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            raise_during(PyExc_Exception, py::str(e.value()), e);
        }
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Labels, votes and interval scores

// The vote's result: [the winning constant], or the error for the label at position `bad`.
template <typename T>
py::object vote_result(const T* data, std::ptrdiff_t count, const double* values,
                       const py::object* consts, py::handle labels) {
    std::ptrdiff_t bad = -1;
    int winner = 0;
    {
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

py::object majority_vote(Args& a) {
    py::object labels = a["anomaly_labels"];
    if (labels.is_none() || py::len(labels) == 0) return py::none();
    py::object cls = a["cls"];
    py::object consts[3] = {cls.attr("ANOMALY"), cls.attr("NON_ANOMALY"),
                            cls.attr("UNKNOWN_ANOMALY")};
    double values[3];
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

// Rows of floats for the element-wise mean: a 2-D float64 array, or a list or tuple whose
// items are 1-D float64 arrays or lists/tuples of Python floats.  False for anything else.
bool float_rows(py::handle rows, std::vector<py::array_t<double, py::array::c_style>>& keep,
                std::vector<std::vector<double>>& copies, std::vector<const double*>& ptrs,
                py::ssize_t& width) {
    width = -1;
    auto take = [&](const double* p, py::ssize_t n) {
        ptrs.push_back(p);
        width = width < 0 ? n : std::min(width, n);
    };
    if (is_ndarray(rows)) {
        auto arr = py::reinterpret_borrow<py::array>(rows);
        if (arr.ndim() != 2 || !arr.dtype().is(py::dtype::of<double>())) return false;
        keep.push_back(tessil::as_f64(arr));
        const auto& m = keep.back();
        for (py::ssize_t r = 0; r < m.shape(0); ++r) take(m.data() + r * m.shape(1), m.shape(1));
        if (m.shape(0) == 0) width = 0;
        return true;
    }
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
    if (width < 0) width = 0;
    return true;
}

py::object average_listoflists(Args& a) {
    py::object rows = a["listoflist"];
    std::vector<py::array_t<double, py::array::c_style>> keep;
    std::vector<std::vector<double>> copies;
    std::vector<const double*> ptrs;
    py::ssize_t width = 0;
    if (float_rows(rows, keep, copies, ptrs, width)) {
        std::vector<double> means(static_cast<std::size_t>(ptrs.empty() ? 0 : width));
        if (!ptrs.empty()) {
            py::gil_scoped_release release;
            tessil::kernels::mean_of_rows(ptrs.data(), static_cast<std::ptrdiff_t>(ptrs.size()),
                                          width, means.data());
        }
        py::list out(means.size());
        for (std::size_t i = 0; i < means.size(); ++i) {
            PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), PyFloat_FromDouble(means[i]));
        }
        return out;
    }
    py::object sum = builtin("sum");
    py::list out;
    for (py::handle column : builtin("zip")(*rows)) {
        out.append(sum(column) / py::int_(py::len(column)));
    }
    return out;
}

py::object compute_PI_multiplier(Args& a) {
    py::object level = (py::int_(1) + a["conf_interval"]) / py::int_(2);
    return global("ndtri")(level);
}

// The original members (the class-body objects), to tell them from members a subclass or a
// caller put in their place.
PyObject* g_pi_multiplier = nullptr;
PyObject* g_unixtimestamp = nullptr;
PyObject* g_pi_name = nullptr;
PyObject* g_unixtimestamp_name = nullptr;
PyObject* g_ndtri = nullptr;
PyObject* g_ndtri_name = nullptr;
PyObject* g_anomaly_name = nullptr;
PyObject* g_normal_name = nullptr;

// Whether `cls` resolves `name` to the class-body object `original`.
bool own_member(py::handle cls, PyObject* name, PyObject* original) {
    if (!PyType_Check(cls.ptr())) return false;
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name) == original;
}

// The class's compute_PI_multiplier at `conf` as a double, when it is this module's own and
// ndtri is still scipy's; false otherwise.
bool native_multiplier(py::handle cls, double conf, double& out) {
    if (!own_member(cls, g_pi_name, g_pi_multiplier)) return false;
    PyObject* ndtri = PyDict_GetItem(g_namespace, g_ndtri_name);
    if (ndtri != g_ndtri) return false;
    static double last_level = std::numeric_limits<double>::quiet_NaN();
    static double last_value = 0.0;
    const double level = (1.0 + conf) / 2.0;
    if (level == last_level) {
        out = last_value;
        return true;
    }
    py::object value = py::reinterpret_borrow<py::object>(ndtri)(py::float_(level));
    if (!PyFloat_Check(value.ptr())) return false;
    last_level = level;
    last_value = PyFloat_AS_DOUBLE(value.ptr());
    out = last_value;
    return true;
}

// Two plain numbers from a list, a tuple or a 1-D float64 array of length 2.
bool interval_pair(py::handle pi, double& lo, double& hi) {
    if (PyList_CheckExact(pi.ptr()) || PyTuple_CheckExact(pi.ptr())) {
        if (PySequence_Fast_GET_SIZE(pi.ptr()) != 2) return false;
        PyObject** items = PySequence_Fast_ITEMS(pi.ptr());
        return plain_number(items[0], lo) && plain_number(items[1], hi);
    }
    // A float64 array of two elements in native byte order, read where it lies (a row of a
    // table of intervals is a view).
    auto& api = py::detail::npy_api::get();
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
    if (sigma == 0 && std::fabs(mean - truth) != 0) {
        return global(kClass).attr("MAX_ANOMALY_SCORE");
    }
    if (sigma == 0 || std::isnan(sigma)) return py::int_(0);
    return py::float_(std::fabs(truth - mean) / sigma);
}

py::object compute_score_from_interval(py::handle cls, const py::handle* args) {
    py::object pi = py::reinterpret_borrow<py::object>(args[0]);
    py::handle truth = args[1], conf = args[2];
    double lo = 0, hi = 0, gt_value = 0, conf_value = 0, c = 0;
    if (interval_pair(pi, lo, hi) && plain_number(truth, gt_value) &&
        plain_number(conf, conf_value)) {
        if (std::isinf(lo) || std::isinf(hi)) return py::int_(0);
        if (native_multiplier(cls, conf_value, c)) {
            double mean = (lo + hi) / 2.0;
            if (std::isnan(mean)) mean = 0.0;
            const double diff = std::fabs(hi - mean);
            return score_from_parts(mean, diff / c, gt_value);
        }
    }
    py::object np = global("np");
    if (truthy(builtin("any")(np.attr("isinf")(pi)))) return py::int_(0);
    if (!is_ndarray(pi)) pi = np.attr("asarray")(pi);
    if (py::len(pi) != 2) {
        raise_args(
            PyExc_ValueError,
            py::make_tuple(
                "Prediction Interval array should be lenght 2, provided prediction_interval=", pi));
    }
    py::object mean = pi.attr("mean")();
    if (truthy(np.attr("isnan")(mean))) mean = py::int_(0);
    py::object diff = np.attr("abs")(py::object(pi[py::int_(-1)]) - mean);
    py::object sigma = diff / cls.attr("compute_PI_multiplier")(conf);
    py::object zero = py::int_(0);
    py::object observed = py::reinterpret_borrow<py::object>(truth);
    py::object off = np.attr("abs")(mean - observed);
    if (eq(sigma, zero) && ne(off, zero)) return global(kClass).attr("MAX_ANOMALY_SCORE");
    if (eq(sigma, zero)) return zero;
    if (truthy(np.attr("isnan")(sigma))) return zero;
    return np.attr("abs")(observed - mean) / sigma;
}

// ---------------------------------------------------------------------------------------------
// Time stamps, update times and model copies

const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

py::object unixtimestamp(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    try {
        return to_int(value);
    } catch (py::error_already_set& first) {
        if (!ordinary(first)) throw;
    }
    py::object seconds;
    try {
        py::object parsed =
            global("datetime").attr("datetime").attr("strptime")(value, kTimeFormat);
        seconds = parsed.attr("timestamp")();
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        raise_during(PyExc_TypeError, "Data format conversion not supported", e);
    }
    return to_int(seconds);
}

// Element-wise time stamps for the common element forms, without the interpreter lock.
// Elements in other forms, or that fail, are marked in `pending` for the general road.
void convert_text_block(const char32_t* text, std::ptrdiff_t count, std::ptrdiff_t width,
                        std::int64_t* out, std::vector<unsigned char>& pending) {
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
        pending[i] = 1;
    }
}

py::object vectorized_unixts(py::handle cls, py::handle values) {
    py::object np = global("np");
    if (!own_member(cls, g_unixtimestamp_name, g_unixtimestamp)) {
        return np.attr("vectorize")(cls.attr("get_unixtimestamp"))(values);
    }
    py::array arr = np.attr("asarray")(values);
    const char kind = arr.dtype().kind();
    py::object shape = arr.attr("shape");
    py::array flat = np.attr("ascontiguousarray")(arr.attr("reshape")(-1));
    const py::ssize_t n = flat.size();
    py::array_t<std::int64_t> out(n);
    std::int64_t* dst = out.mutable_data();
    if (n == 0) return out.attr("reshape")(shape);
    if (kind == 'b' || kind == 'i' || (kind == 'u' && arr.dtype().itemsize() < 8)) {
        return arr.attr("astype")("int64");
    }
    std::vector<unsigned char> pending(static_cast<std::size_t>(n), 0);
    if (kind == 'f') {
        auto f = tessil::as_f64(flat);
        const double* src = f.data();
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < n; ++i) {
            const double v = std::trunc(src[i]);
            if (std::isfinite(v) && std::fabs(v) < 9.2e18) {
                dst[i] = static_cast<std::int64_t>(v);
            } else {
                pending[i] = 1;
            }
        }
    } else if (kind == 'U') {
        const auto* text = static_cast<const char32_t*>(flat.data());
        const std::ptrdiff_t width = flat.dtype().itemsize() / 4;
        py::gil_scoped_release release;
        convert_text_block(text, n, width, dst, pending);
    } else {
        std::fill(pending.begin(), pending.end(), 1);
    }
    // The general road; a stamp beyond 64 bits turns the result into an array of the
    // interpreter's integers, as the single conversion gives them.
    std::vector<std::pair<py::ssize_t, py::object>> wide;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!pending[i]) continue;
        py::object element = flat[py::int_(i)];
        if (kind == 'U' || kind == 'O') element = flat.attr("item")(i);
        py::object stamp = unixtimestamp(element);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(stamp.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) {
            wide.emplace_back(i, stamp);
        } else {
            dst[i] = v;
        }
    }
    if (wide.empty()) return out.attr("reshape")(shape);
    py::object exact = out.attr("astype")("object");
    for (auto& [i, stamp] : wide) exact[py::int_(i)] = stamp;
    return exact.attr("reshape")(shape);
}

bool exogenous_or_modelless(py::handle caller) {
    py::object names = aids().attr("get_exogenous_modelnames")();
    return contains(names, caller.attr("model_name")) || !py::hasattr(caller, "model");
}

py::object get_last_updated(Args& a) {
    py::object caller = a["caller_self"];
    py::object last = py::int_(-1);
    if (exogenous_or_modelless(caller)) {
        py::object stamps = caller.attr("_timestamps");
        if (py::len(stamps) > 0) last = stamps[py::int_(-1)];
        return last;
    }
    py::object models = a["inmodle_array"];
    if (models.is_none()) models = caller.attr("model");
    for (py::handle m : models) {
        if (truthy(m.attr("is_initialized")())) last = m.attr("last_time_updated");
    }
    return last;
}

py::object get_train_interval(Args& a) {
    py::object caller = a["caller_self"];
    py::object interval = py::int_(-1);
    if (exogenous_or_modelless(caller)) {
        py::object stamps = caller.attr("_timestamps");
        if (py::len(stamps) > 1)
            interval = py::object(stamps[py::int_(-1)]) - py::object(stamps[py::int_(-2)]);
        return interval;
    }
    for (py::handle m : caller.attr("model")) {
        if (truthy(m.attr("is_initialized")())) interval = m.attr("average_interval");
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

const char* kCreateModelDoc =
    "\n"
    "        Returns the model for the given algorithm.\n"
    "        :param caller_self: the calling detector\n"
    "        :param kw_args: all the parameters passed to the calling detector\n"
    "        :return: the created model; the model id and the model description are set on the\n"
    "        calling detector\n"
    "        ";

const char* kMajorityVoteDoc =
    "\n"
    "        Computes majority voting i.e., the labels occurs the most and returns that label. In "
    "case all are equal we return\n"
    "        it to be an anomaly.\n"
    "        :param anomaly_labels: array of anomaly labels 1, 0, -1\n"
    "        :return: Anomaly flag i.e., 1, 0 or -1. Returns None if empty array is passed.\n"
    "        ";

const char* kScoreDoc =
    "\n"
    "        :param prediction_interval: array of prediction interval with [low,high]\n"
    "        :param ground_truth: ground truth value\n"
    "        :return: unscaled score computed from prediction intervals\n"
    "        score = |GT-Mean|/sigma\n"
    "        ";

}  // namespace

TESSIL_MODULE(m) {
    g_namespace = m.attr("__dict__").ptr();
    Py_INCREF(g_namespace);  // kept for the life of the process, like the module itself

    m.attr("math") = py::module_::import("math");
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("logging") = py::module_::import("logging");
    m.attr("np") = py::module_::import("numpy");
    m.attr("datetime") = py::module_::import("datetime");
    py::object ndtri = py::module_::import("scipy.special").attr("ndtri");
    g_ndtri = ndtri.ptr();
    Py_INCREF(g_ndtri);
    m.attr("ndtri") = ndtri;
    g_ndtri_name = PyUnicode_InternFromString("ndtri");
    g_anomaly_name = PyUnicode_InternFromString("ANOMALY");
    g_normal_name = PyUnicode_InternFromString("NON_ANOMALY");
    m.attr("MinMaxScaler") = py::module_::import("sklearn.preprocessing").attr("MinMaxScaler");
    // The forecasting library is reached through the package root at call time; its
    // `forecasters` module is loaded here so that it is an attribute of the package.
    py::module_::import("tessil_ts_libs.deps.quelt.forecasters");
    m.attr("tessil_ts_libs") = py::module_::import("tessil_ts_libs");

    py::object logger = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
    logger.attr("setLevel")("WARNING");
    m.attr("logger") = logger;

    py::set exogenous;
    for (const char* name : {"arimax", "arimax_palr", "arimax_rsr", "arimax_rar", "arimax_dmlr"}) {
        exogenous.add(py::str(name));
    }
    m.attr("EXOGENOUS_MODELS") = exogenous;
    m.attr("RUNMODE_BENCHMARK") = "benchmark";
    m.attr("RUNMODE_TEST") = "test";
    m.attr("RUNMODE_INTEGRATION") = "integration";

    using tessil::varkw;
    const py::none none;
    py::object cls =
        tessil::ClassBuilder(m, kClass)
            .attr("debug", py::bool_(false))
            .attr("ANOMALY", py::int_(-1))
            .attr("NON_ANOMALY", py::int_(1))
            .attr("UNKNOWN_ANOMALY", py::int_(0))
            .attr("MAX_ANOMALY_SCORE", py::int_(10000000000LL))
            .attr("SCORE_NOISE", py::float_(1e-07))
            .attr("INIT_SAMPLES_PER_MULTIPLIER", py::int_(2))
            .attr("get_anomaly_label",
                  tessil::fast_classmethod(
                      TESSIL_MODULE_DOTTED, std::string(kClass) + ".get_anomaly_label", "cls",
                      {"flag"},
                      [](py::handle cls, const py::handle* args) -> py::object {
                          return cls.attr(truthy(args[0]) ? g_anomaly_name : g_normal_name);
                      }))
            .classmethod("create_model", {"cls", "caller_self", varkw("kw_args")}, create_model,
                         kCreateModelDoc)
            .method("get_last_updated", {"caller_self", {"inmodle_array", none}}, get_last_updated)
            .method("get_train_interval", {"caller_self"}, get_train_interval)
            .classmethod("get_anomaly_fill_val", {"cls", "vals", "labels"},
                         [](Args& a) { return anomaly_fill_val(a["cls"], a["vals"], a["labels"]); })
            .method("generate_ad_models",
                    {"caller_self", "X", "ts_col", "vals_df_array", {"labels", none}},
                    generate_ad_models)
            .method("populate_data",
                    {"caller_self", "X", "ts_col", "vals_df_array", {"labels", none}},
                    populate_data)
            .classmethod("majority_vote", {"cls", "anomaly_labels"}, majority_vote,
                         kMajorityVoteDoc)
            .classmethod("get_exogenous_modelnames", {"cls"},
                         [](Args&) { return global("EXOGENOUS_MODELS"); })
            .classmethod("get_arima_init_size", {"cls", "trial_ind", "data_len"},
                         get_arima_init_size)
            .classmethod("get_model_id", {"cls", "algorithm_name", varkw("params")}, get_model_id)
            .classmethod("get_init_samples",
                         {"cls",
                          "X",
                          {"kestrin_context", none},
                          {"init_perc", py::float_(0.25)},
                          {"upper_limit", py::int_(300)},
                          {"lower_limit", py::int_(10)}},
                         get_init_samples)
            .classmethod("get_regular_season_periodicity",
                         {"cls",
                          "X",
                          {"kestrin_context", none},
                          {"sub_season_percent_delta", py::float_(0.0)},
                          {"max_num_seasons", py::int_(2)}},
                         get_regular_season_periodicity)
            .classmethod("get_bats_init_samples", {"cls", "num_data_samples", "all_seasson_lens"},
                         get_bats_init_samples)
            .attr("get_unixtimestamp",
                  tessil::fast_classmethod(
                      TESSIL_MODULE_DOTTED, std::string(kClass) + ".get_unixtimestamp", "cls",
                      {"datetime_timestamp"},
                      [](py::handle, const py::handle* args) { return unixtimestamp(args[0]); }))
            .classmethod("get_vectorize_unixts", {"cls"},
                         [](Args& a) -> py::object {
                             py::object owner = a["cls"];
                             return tessil::make_callable(
                                 TESSIL_MODULE_DOTTED,
                                 std::string(kClass) + ".get_vectorize_unixts.<locals>.convert",
                                 {"values"}, [owner](Args& b) {
                                     return vectorized_unixts(owner, b["values"]);
                                 });
                         })
            .classmethod("compute_PI_multiplier", {"self", {"conf_interval", py::float_(0.95)}},
                         compute_PI_multiplier)
            .classmethod("average_listoflists", {"cls", "listoflist"}, average_listoflists)
            .attr("compute_score_from_interval",
                  tessil::fast_classmethod(
                      TESSIL_MODULE_DOTTED, std::string(kClass) + ".compute_score_from_interval",
                      "cls",
                      {"prediction_interval", "ground_truth", {"conf_interval", py::float_(0.95)}},
                      compute_score_from_interval, kScoreDoc))
            .classmethod("get_models_copy", {"cls", "model", {"verbose", py::bool_(false)}},
                         get_models_copy)
            .finish();

    // The original members, so that a subclass's replacements are honoured.
    g_pi_name = PyUnicode_InternFromString("compute_PI_multiplier");
    g_unixtimestamp_name = PyUnicode_InternFromString("get_unixtimestamp");
    g_pi_multiplier = cls.attr("__dict__")["compute_PI_multiplier"].ptr();
    g_unixtimestamp = cls.attr("__dict__")["get_unixtimestamp"].ptr();
}
