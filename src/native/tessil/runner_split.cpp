#include "tessil/runner_split.hpp"

#include <cmath>
#include <tuple>

#include "tessil/kernels/series_stats.hpp"
#include "tessil/runner_checks.hpp"

namespace tessil::runner {

static bool wants_automatic_lookback(const py::object& lookback_win) {
    return lookback_win.is_none() ||
           (py::isinstance<py::str>(lookback_win) && lookback_win.equal(py::str("auto")));
}

static py::str training_rows_text(std::size_t count) {
    return py::str("{} training row{}").format(count, count == 1 ? "" : "s");
}

// A split that leaves too few training rows to estimate the look-back window from is refused by
// name: the estimate would fail later and blame the look-back window, which was not set.
static Outcome refuse_too_few_to_estimate(const Job& job, std::size_t rows,
                                          std::size_t train_rows) {
    const auto least = static_cast<std::size_t>(kernels::kFewestRowsForLookback);
    if (train_rows >= least || !wants_automatic_lookback(job.lookback_win)) return std::nullopt;
    return error_dict(
        py::str("Provided train-test split ratio {!r} leaves {} of the {} rows the table has after "
                "its checks: the job needs at least {} to estimate the lookback window. "
                "train_test_split_ratio (-sp on the command line) takes a share or a number of "
                "rows to score that leaves at least {} for training; or set the lookback window.")
            .format(job.train_test_split_ratio, training_rows_text(train_rows), rows, least,
                    least));
}

// A time-ordered split: the last rows are scored.  A whole number of rows given as a float (the
// command line reads every ratio as one) is a number of rows, not a share; a share of any real
// type (a numpy float32, say) is handed on as the float it holds, which the splitter takes and
// rounds up to rows.
static Outcome split_by_time(Job& job) {
    const double ratio = py::float_(job.train_test_split_ratio);
    const std::size_t rows = rows_of(job.data);
    py::object test_size = ratio >= 1 ? py::object(py::int_(static_cast<long long>(ratio)))
                                      : py::object(py::float_(ratio));
    const double test_rows = ratio >= 1 ? ratio : std::ceil(ratio * static_cast<double>(rows));
    if (test_rows >= static_cast<double>(rows)) {
        return error_dict(
            py::str("Provided train-test split ratio {!r} leaves no rows for training: the "
                    "table has {} rows after its checks. train_test_split_ratio (-sp on the "
                    "command line) takes {}.")
                .format(job.train_test_split_ratio, rows, kSplitRatioTakes));
    }
    const std::size_t train_rows = rows - static_cast<std::size_t>(test_rows);
    if (auto err = refuse_too_few_to_estimate(job, rows, train_rows)) return err;
    auto parts = global("train_test_split")(job.data, py::arg("test_size") = test_size,
                                            py::arg("shuffle") = false);
    std::tie(job.train, job.test) = unpack2(parts);
    return std::nullopt;
}

// Training and test parts by execution mode.
Outcome split(Job& job) {
    py::object mode = job.execution_mode.attr("value");
    if (mode.equal(py::str("Stream"))) return split_by_time(job);
    if (mode.equal(py::str("Batch"))) {
        job.train = job.data.attr("copy")();
        job.test = job.data.attr("copy")();
        return std::nullopt;
    }
    return error_dict(
        fmt("Provided execution mode {} is not accepted. Accepted values are 'Batch' "
            "or 'Stream'",
            mode));
}

// The largest of six look-back estimates, each capped at 50.
static Outcome estimate_lookback(Job& job) {
    py::object columns = job.train.attr("columns").attr("tolist")();
    py::list features = positions(columns, job.feature_columns);
    py::list targets = positions(columns, job.target_columns);
    py::object values = job.train.attr("values");
    py::object estimator = global("intelligent_lookback_window");
    py::list estimates;
    for (const char* approach : {"aic", "bic", "t-stat", "cv", "model-cv", "multi-stat"}) {
        estimates.append(estimator(values, py::arg("feature_columns") = features,
                                   py::arg("target_columns") = targets,
                                   py::arg("approach") = approach, py::arg("max_lookback") = 50));
    }
    py::object np = global("np");
    py::object as_float = np.attr("asarray")(estimates, py::arg("dtype") = builtin("float"));
    if (is_true(np.attr("isnan")(as_float).attr("all")())) {
        return error_dict(
            py::str("The lookback window could not be estimated from the data. Set "
                    "lookback window to any positive integer lower than size of "
                    "input data and try again."));
    }
    const double best = py::float_(np.attr("nanmax")(as_float));
    // A whole-number window is handed on as an integer, as a caller would give it.
    if (std::isfinite(best) && best == std::floor(best)) {
        job.lookback_win = py::int_(static_cast<long long>(best));
    } else {
        job.lookback_win = py::float_(best);
    }
    return std::nullopt;
}

// The look-back window: estimated when asked to, then checked against the training rows.
Outcome fix_lookback(Job& job) {
    if (wants_automatic_lookback(job.lookback_win)) {
        if (auto err = estimate_lookback(job)) return err;
    }
    if (job.lookback_win < py::int_(0)) {
        return error_dict(
            fmt("Provided lookback window {} is not accepted. Set lookback window to "
                "any positive integer lower than size of input data and try again.",
                job.lookback_win));
    }
    if (job.lookback_win > py::int_(rows_of(job.train))) {
        return error_dict(
            py::str("Lookback window value should be lower than size of data to be "
                    "used for training. Set lookback window to any positive integer "
                    "lower than size of input data and try again."));
    }
    return std::nullopt;
}
}  // namespace tessil::runner
