// Per-target training data with anomalous values filled in, and one forecasting model per
// target column.
#include "tessil/outlier_aids_training_data.hpp"

#include <string>

#include "tessil/kernels/label_tallies.hpp"
#include "tessil/outlier_aids_support.hpp"
#include "tessil/sequence_support.hpp"

namespace tessil::outlier_aids {

namespace {

// Raised by both paths of anomaly_fill_val when no label differs from ANOMALY, because the mean of
// zero normal values would be a division by zero.
[[noreturn]] void no_normal_values() {
    tessil::raise(PyExc_ValueError,
                  "Every value is labelled as an anomaly: there is no normal value to fill with.");
}

}  // namespace

// Gives the mean of the values whose label is not ANOMALY. The native path runs only when it can
// show the same result: debug is off, ANOMALY is a plain number, and both inputs convert to
// numeric vectors with no more labels than values. Anything else takes the element-wise Python
// path.
py::object anomaly_fill_val(py::handle cls, py::handle vals, py::handle labels) {
    // Debug mode always takes the Python loop, because only that loop can print each step.
    const bool debug = py::bool_(cls.attr("debug"));
    py::object anomaly = cls.attr("ANOMALY");
    double anomaly_value = 0.0;
    py::array_t<double, py::array::c_style> v, l;
    // Only the first l.shape(0) values are tallied, so the labels must not outnumber the values.
    if (!debug && plain_number(anomaly, anomaly_value) && float64_vector(vals, v) &&
        numeric_vector(labels, l) && l.shape(0) <= v.shape(0)) {
        tessil::kernels::NormalTally tally;
        {
            // The interpreter lock is released here. The buffers of v and l stay alive for the
            // call because the arrays are held outside this block.
            py::gil_scoped_release release;
            tally =
                tessil::kernels::tally_normal_values(v.data(), l.data(), l.shape(0), anomaly_value);
        }
        // The tally holds the normal values' sum and count.
        if (tally.count == 0) no_normal_values();
        return py::float_(tally.sum / static_cast<double>(tally.count));
    }
    // The sum starts from Python int 0, so adding the values keeps their own arithmetic types. For
    // example, vals [1, 2, 9] with labels [0, 0, 1] and ANOMALY 1 sum to 3 over count 2, giving 3
    // / 2 = 1.5.
    py::object total = py::int_(0);
    long long count = 0;
    py::object print = builtin("print");
    // The loop follows the labels' length and indexes vals by position, so vals must have at least
    // that many items.
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(labels));
    for (py::ssize_t t = 0; t < n; ++t) {
        py::object label = labels[py::int_(t)];
        // A label counts as normal whenever it compares unequal to ANOMALY, including labels that
        // are not numbers.
        if (!ne(label, anomaly)) continue;
        py::object value = vals[py::int_(t)];
        total = total + value;
        ++count;
        if (debug) {
            print("Count=", count, " sum=", total, " value ", value, " AnomalyFlag=", label);
        }
    }
    if (count == 0) no_normal_values();
    // This is Python's `/`, so a whole-number sum still yields a fractional mean.
    py::object mean = total / py::int_(count);
    if (debug) print(py::str("Mean Vaue ====== ") + py::str(mean));
    return mean;
}

namespace {

// The keywords of the call `function(name=value, **mapping)`, merged as the interpreter merges
// them: a key of `mapping` that repeats `name` raises the interpreter's TypeError for it.
py::dict call_keywords(py::handle function, const char* name, py::handle value,
                       py::handle mapping) {
    py::dict given = py::reinterpret_borrow<py::object>(mapping);
    if (given.contains(name)) {
        // This is the function's name as the interpreter writes it in its own TypeError. A null
        // result means an error is already set.
        PyObject* shown = _PyObject_FunctionStr(function.ptr());
        if (shown == nullptr) throw py::error_already_set();
        tessil::raise(PyExc_TypeError, py::reinterpret_steal<py::str>(shown).cast<std::string>() +
                                           " got multiple values for keyword argument '" + name +
                                           "'");
    }
    // `name` goes in first and the mapping's items follow, keeping the keyword order the
    // interpreter would build.
    py::dict out;
    out[name] = value;
    for (auto item : given) out[item.first] = item.second;
    return out;
}

// Column j is a target either when target_column_indices is -1 (every column) and j is not the
// time-stamp column, or when j is listed in the indices. For example, indices -1 with ts_col 0
// over three columns selects columns 1 and 2.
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
    // The column comes back exactly as X holds it when the detector learns from anomalies or there
    // are no labels to go by.
    if (py::bool_(caller.attr("update_with_anomaly")) || labels.is_none() ||
        !ne(labels.attr("any")(), py::none()) || py::len(labels) == 0) {
        return vals;
    }
    py::object lbs = labels[py::make_tuple(all, py::int_(j))];
    py::object cls = aids();
    py::object anomaly = cls.attr("ANOMALY");
    // A column with no anomaly is returned unfilled and does not set anomalies_replaced.
    if (!contains(lbs, anomaly)) return vals;
    caller.attr("anomalies_replaced") = true;
    py::object np = global("np");
    // This check comes before any fill, so the error can name the column instead of the fill
    // value's generic one.
    if (py::bool_(np.attr("all")(lbs.attr("__eq__")(anomaly)))) {
        tessil::raise(PyExc_ValueError,
                      "Column " + std::to_string(j) +
                          " has every row labelled as an anomaly: there is no normal value to "
                          "fill its anomalies with.");
    }
    // The copy is what makes the replacements below leave X unchanged.
    py::object column = np.attr("array")(vals, py::arg("copy") = true);
    py::object fill_of = cls.attr("get_anomaly_fill_val");
    if (py::bool_(cls.attr("debug"))) {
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
    // The native fill needs a contiguous one-dimensional float64 column, numeric ANOMALY and fill
    // values, and labels no longer than the column. Otherwise the element-wise loop below runs.
    if (is_ndarray(column) && py::cast<py::array>(column).dtype().is(py::dtype::of<double>()) &&
        py::cast<py::array>(column).ndim() == 1 &&
        py::cast<py::array>(column).flags() & py::array::c_style &&
        plain_number(anomaly, anomaly_value) && plain_number(fill, fill_value) &&
        numeric_vector(lbs, labels_f64) && labels_f64.shape(0) <= py::len(column)) {
        // Borrowing rather than converting makes the kernel write into `column` itself, the copy
        // returned.
        auto out = py::reinterpret_borrow<py::array_t<double, py::array::c_style>>(column);
        double* dst = out.mutable_data();
        const double* lab = labels_f64.data();
        const py::ssize_t n = labels_f64.shape(0);
        // The pointers were taken while the lock was held, and `out` and `labels_f64` keep their
        // buffers alive.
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

}  // namespace

// Appends to the list the caller passes in, in column order, and returns None.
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

// all_args is one dictionary shared by every target column, so a key set for one column stays in
// place for the next.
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
        // The algorithm name is lower-cased, so "BATS" and "bats" both size their windows by
        // seasons.
        const bool sized_by_seasons = contains(py::make_tuple("autoforecaster", "bats"), name);
        py::object bats_samps = py::none();
        if (sized_by_seasons) {
            // The four results are the window, half of it, the BATS sample count and the period.
            // For example, a period of 24 gives window 48 and 24 samples per season; with 240 time
            // stamps that makes 240 / 24 = 10 initial seasons.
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
        // Defaults of 2 are set only when the key is absent, so user settings survive.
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
            // The training size is a multiple of the column's own period, so each model is sized
            // from its own column.
            all_args[py::str("min_training_data")] = multiplier * per;
            all_args[py::str("training_sample_size")] =
                py::object(cls.attr("INIT_SAMPLES_PER_MULTIPLIER")) * per;
            py::object models = caller.attr("model");
            py::object create = cls.attr("create_model");
            // caller_self is merged with all_args as in `create(caller_self=caller, **all_args)`.
            // An all_args key named caller_self raises TypeError there.
            py::dict kwargs = call_keywords(create, "caller_self", caller, caller.attr("all_args"));
            models.attr("append")(create(**kwargs));
            // A scaler is appended only when the caller has a scalers list, one per model, so both
            // lists keep the same positions.
            if (py::hasattr(caller, "scalers")) {
                caller.attr("scalers").attr("append")(global("MinMaxScaler")());
            }
        } catch (py::error_already_set& e) {
            // Errors that ordinary() rejects propagate untouched; the others are re-raised as
            // Exception with the same message.
            if (!ordinary(e)) throw;
            raise_during(PyExc_Exception, py::str(e.value()), e);
        }
    }
    return py::none();
}

}  // namespace tessil::outlier_aids
