// Sliding-window anomaly model: any base learner trained and scored window by window.
#include <algorithm>
#include <cmath>
#include <string>

#include "tessil/convert.hpp"
#include "tessil/kernels/frame_windows.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

using Table = py::array_t<double, py::array::c_style>;

// The learner that all default-built detectors share, as built when the class was created.
py::object& default_learner() {
    static py::object* learner = new py::object();
    return *learner;
}

struct Geometry {
    py::ssize_t train_start, train_end, test_start, test_end;
};

Geometry geometry(py::handle self, py::ssize_t start) {
    Geometry g;
    g.train_start = start;
    g.train_end = start + tessil::index_of(self.attr("train_window_size"));
    g.test_start = g.train_end + tessil::index_of(self.attr("buffer_window_size"));
    g.test_end = g.test_start + tessil::index_of(self.attr("test_window_size"));
    return g;
}

// The rows one window spans, as a Python integer (three huge sizes add up without overflow).
py::object span_of(py::handle self) {
    py::object span = py::int_(0);
    for (const char* name : {"train_window_size", "buffer_window_size", "test_window_size"}) {
        span = span + py::int_(tessil::index_of(self.attr(name)));
    }
    return span;
}

// DataP as a float64 table, converted once per predict call (the cache holds the array it
// was made from).
Table data_table(py::handle self) {
    py::object data = self.attr("DataP");
    py::object cache = tessil::getattr_or(self, "_data_table", py::none());
    if (!cache.is_none() && cache.attr("__getitem__")(0).is(data)) {
        return cache.attr("__getitem__")(1).cast<Table>();
    }
    return tessil::as_f64(tessil::frame_values(data));
}

// fn() with the interpreter lock released when it works through `cells` values or more.  A
// window's loops are short: while other threads score windows too, each release would hand
// them the lock and wait to get it back, which costs more than the loop itself.
template <typename Fn>
auto without_lock_if_large(py::ssize_t cells, Fn fn) {
    constexpr py::ssize_t kReleaseCells = py::ssize_t{1} << 16;
    if (cells < kReleaseCells) return fn();
    py::gil_scoped_release release;
    return fn();
}

// Rows [start, stop) of the table without the rows that hold NaN, as a (kept, cols) array.
py::array_t<double> complete_window(const Table& table, py::ssize_t start, py::ssize_t stop) {
    const py::ssize_t rows = table.ndim() == 1 ? table.shape(0) : table.shape(0);
    const py::ssize_t cols = table.ndim() == 1 ? 1 : table.shape(1);
    const py::ssize_t room =
        std::max<py::ssize_t>(0, std::min(stop, rows) - std::max<py::ssize_t>(start, 0));
    auto out = tessil::new_f64(room, cols);
    py::ssize_t kept;
    {
        const double* src = table.data();
        double* dst = out.mutable_data();
        kept = without_lock_if_large(room * cols, [&] {
            return tessil::kernels::complete_rows(src, rows, cols, start, stop, dst);
        });
    }
    if (kept == room) return out;
    return out.attr("__getitem__")(py::slice(0, kept, 1))
        .attr("copy")()
        .cast<py::array_t<double>>();
}

// The mean of whatever the scoring method returned, NaN ignored, as a numpy scalar.
py::object nan_mean_of(py::handle score) {
    auto values = tessil::as_f64(score);
    double mean;
    {
        const double* v = values.data();
        const auto n = values.size();
        mean = without_lock_if_large(n, [&] { return tessil::kernels::nan_mean(v, n); });
    }
    if (std::isnan(mean)) {
        py::module_::import("warnings")
            .attr("warn")("Mean of empty slice", py::handle(PyExc_RuntimeWarning));
    }
    return tessil::global("np").attr("float64")(mean);
}

// Trains a copy of the learner on the window's training rows and scores its test rows.
py::object score_window(py::handle self, py::handle learner, py::handle train, py::handle test) {
    py::object tmp_learner = tessil::global("copy").attr("copy")(learner);
    const bool fit_once = py::bool_(self.attr("fit_once"));
    if (!fit_once) tmp_learner.attr("fit")(train);
    py::object base = self.attr("base_learner");
    py::object score;
    if (py::bool_(self.attr("prediction_score"))) {
        score = tmp_learner.attr("predict")(test);
    } else if (py::hasattr(base, "anomaly_score")) {
        score = tmp_learner.attr("anomaly_score")(test);
    } else if (py::hasattr(base, "decision_function")) {
        score = tmp_learner.attr("decision_function")(test);
    } else if (py::hasattr(base, "predict_proba")) {
        score = tmp_learner.attr("predict_proba")(test);
    } else {
        return py::none();
    }
    return nan_mean_of(score);
}

py::object train_and_get_anomaly_score(Args& a) {
    py::object self = a.self();
    const py::ssize_t start = tessil::index_of(a["arg"]);
    const Geometry g = geometry(self, start);
    py::object data = self.attr("DataP");
    const int ndim = py::getattr(data, "ndim").cast<int>();
    if (ndim < 1) tessil::raise(PyExc_Exception, "Error with number of column of Data");
    if (ndim > 2)
        tessil::raise(PyExc_ValueError,
                      "Data must be 1-D or 2-D, got " + std::to_string(ndim) + " dimensions");
    Table table = data_table(self);
    py::array_t<double> train = complete_window(table, g.train_start, g.train_end);
    py::array_t<double> test = complete_window(table, g.test_start, g.test_end);
    const py::ssize_t min_size = tessil::index_of(self.attr("min_size"));
    if (train.shape(0) == 0 || test.shape(0) == 0 || train.shape(0) < min_size) return py::none();

    const bool fit_once = py::bool_(self.attr("fit_once"));
    py::object learner = fit_once
                             ? tessil::getattr_or(self, "base_learner_", self.attr("base_learner"))
                             : self.attr("base_learner");
    try {
        return score_window(self, learner, train, test);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        tessil::global("logger").attr("warning")(
            "Window starting at row %d (training rows %d to %d, test rows %d to %d) gave no "
            "score: %s",
            start, g.train_start, g.train_end - 1, g.test_start, g.test_end - 1,
            py::str(e.value()));
        return py::none();
    }
}

// Windows handed to a joblib worker at a time.  One task per window would make dispatch cost
// more than the windows themselves (they hold the interpreter lock while they run), and joblib
// does not batch thread tasks by itself: each worker gets a few runs of consecutive windows
// instead, enough to balance windows of uneven cost.  Without a count of workers (0, None or an
// unexpected value) joblib decides.
py::object batch_size(py::handle n_jobs, std::size_t windows) {
    constexpr std::size_t kBatchesPerWorker = 4;
    const auto workers = tessil::maybe_index(n_jobs);
    if (!workers || *workers < 1) return py::str("auto");
    if (windows == 0) return py::int_(1);
    const std::size_t batches =
        std::min(static_cast<std::size_t>(*workers), windows) * kBatchesPerWorker;
    return py::int_(std::max<std::size_t>(1, (windows + batches - 1) / batches));
}

py::object predict(Args& a) {
    py::object self = a.self();
    py::object base = self.attr("base_learner");
    if (base.is_none()) {
        tessil::raise(PyExc_RuntimeError, "You must have provided base learner for prediction!");
    }
    if (py::bool_(self.attr("prediction_score"))) {
        if (!py::hasattr(base, "predict")) {
            tessil::raise(PyExc_Exception, "Base learner does not have predict method");
        }
    } else if (!py::hasattr(base, "anomaly_score") && !py::hasattr(base, "decision_function") &&
               !py::hasattr(base, "predict_proba")) {
        tessil::raise(PyExc_Exception,
                      "Base learner does not have required function for anomaly score");
    }
    py::module_ joblib = py::module_::import("joblib");
    py::object X = a["X"];
    self.attr("DataP") = X;
    const py::object span = span_of(self);
    const py::int_ rows(py::len(X));
    py::object builtins = py::module_::import("builtins");
    py::object starts = builtins.attr("range")(0, rows - span, self.attr("jump"));
    // The table of X, made once for all windows of this call.
    if (py::len(starts) > 0) {
        self.attr("_data_table") = py::make_tuple(X, tessil::as_f64(tessil::frame_values(X)));
    }
    py::list results;
    try {
        py::object run = joblib.attr("Parallel")(
            py::arg("n_jobs") = self.attr("n_jobs"), py::arg("verbose") = 1,
            py::arg("backend") = "threading",
            py::arg("batch_size") = batch_size(self.attr("n_jobs"), py::len(starts)));
        py::object task = joblib.attr("delayed")(self.attr("train_and_get_anomaly_score"));
        results = py::list(run(builtins.attr("map")(task, starts)));
    } catch (...) {
        if (py::hasattr(self, "_data_table")) py::delattr(self, "_data_table");
        throw;
    }
    if (py::hasattr(self, "_data_table")) py::delattr(self, "_data_table");
    // One NaN for each start the windows skip.  A span far beyond the table would ask for more
    // NaN than memory holds: refused instead.
    const py::ssize_t limit = 1000 * (static_cast<py::ssize_t>(py::len(X)) + 1);
    const std::size_t pads = py::len(builtins.attr("range")(
        0, span, self.attr("jump"))[py::slice(py::none(), py::int_(limit + 1), py::none())]);
    if (pads > static_cast<std::size_t>(limit)) {
        tessil::raise(PyExc_ValueError,
                      "train_window_size + buffer_window_size + test_window_size spans far more "
                      "rows than the table holds (" +
                          std::to_string(py::len(X)) + " rows)");
    }
    py::list out;
    for (std::size_t i = 0; i < pads; ++i) out.append(py::float_(std::nan("")));
    for (auto v : results) out.append(v);
    return out;
}

py::object fit(Args& a) {
    py::object self = a.self();
    py::object base = self.attr("base_learner");
    if (base.is_none()) tessil::raise(PyExc_RuntimeError, "You must have model for training!");
    if (py::bool_(self.attr("fit_once"))) {
        // The shared default learner is never trained itself: a clone is.
        py::object learner = base.is(default_learner()) ? tessil::global("clone")(base) : base;
        learner.attr("fit")(a["X"], a["y"]);
        self.attr("base_learner_") = learner;
    }
    return self;
}

constexpr const char* kOwnParams[] = {"base_learner",
                                      "train_window_size",
                                      "buffer_window_size",
                                      "test_window_size",
                                      "jump",
                                      "min_size",
                                      "n_jobs",
                                      "prediction_score",
                                      "fit_once"};

py::object set_params(Args& a) {
    py::object self = a.self();
    py::dict kwargs = a["kwargs"];
    py::dict learner_params;
    const std::string marker = "base_learner__";
    for (auto item : kwargs) {
        const std::string key = py::str(item.first).cast<std::string>();
        const auto at = key.find(marker);
        if (at != std::string::npos) {
            std::string rest = key.substr(at + marker.size());
            const auto again = rest.find(marker);
            if (again != std::string::npos) rest = rest.substr(0, again);
            learner_params[py::str(rest)] = item.second;
            continue;
        }
        for (const char* own : kOwnParams) {
            if (key == own) self.attr(own) = item.second;
        }
    }
    if (kwargs.contains("n_jobs") && tessil::maybe_index(self.attr("n_jobs")).value_or(0) < 0) {
        self.attr("n_jobs") = tessil::global("multiprocessing").attr("cpu_count")();
    }
    py::object learner = self.attr("base_learner");
    if (py::len(learner_params) > 0 || !learner.is_none()) {
        learner.attr("set_params")(**learner_params);
    }
    return self;
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("copy") = py::module_::import("copy");
    m.attr("multiprocessing") = py::module_::import("multiprocessing");
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("ClassifierMixin") = tessil::import("sklearn.base.ClassifierMixin");
    m.attr("IsolationForest") = tessil::import("sklearn.ensemble.IsolationForest");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("clone") = tessil::import("sklearn.base.clone");
    m.attr("logger") = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));

    default_learner() = tessil::global("IsolationForest")();
    tessil::ClassBuilder(m, "MovingFrameDetector")
        // ClassifierMixin stands first so that scikit-learn's tags see a classifier.
        .bases({"sklearn.base.ClassifierMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Runs a base anomaly model over a series in sliding windows.\n\n"
            "For each window start (every `jump` rows) a shallow copy of `base_learner` is\n"
            "trained on `train_window_size` rows, `buffer_window_size` rows are skipped, and the\n"
            "copy scores the next `test_window_size` rows; the window's value is the NaN-ignoring\n"
            "mean of the scores (with `prediction_score`, of the learner's predict labels;\n"
            "otherwise of its anomaly_score, decision_function or predict_proba).  Rows holding\n"
            "NaN are dropped first; a window with fewer than `min_size` training rows, or no\n"
            "test rows, gives None, and so does a window whose learner fails (logged as a\n"
            "warning).  With `fit_once`, `fit` trains the learner once (a clone of the shared\n"
            "default) and the windows only score.  `predict` returns a list padded at the front\n"
            "with NaN, as long as X when jump is 1.  Windows run in `n_jobs` joblib threads.")
        .init({{"base_learner", default_learner()},
               {"train_window_size", py::int_(100)},
               {"buffer_window_size", py::int_(7)},
               {"test_window_size", py::int_(30)},
               {"jump", py::int_(1)},
               {"min_size", py::int_(10)},
               {"n_jobs", py::int_(-1)},
               {"prediction_score", py::bool_(true)},
               {"fit_once", py::bool_(false)}},
              [](Args& a) {
                  auto n = tessil::maybe_index(a["n_jobs"]);
                  if (n && *n < 0) {
                      a.self().attr("n_jobs") =
                          tessil::global("multiprocessing").attr("cpu_count")();
                  }
              })
        .method("train_and_get_anomaly_score", {"self", "arg"}, train_and_get_anomaly_score,
                "Scores the window that starts at row `arg` of DataP; None when it is skipped "
                "or fails.")
        .method("fit", {"self", "X", {"y", py::none()}}, fit)
        .method("predict", {"self", "X"}, predict,
                "One value per window, after ceil(W / jump) NaN entries (W: the window span).")
        .method("set_params", {"self", tessil::varkw("kwargs")}, set_params,
                "Sets the detector's own parameters and passes `base_learner__<name>` keys on\n"
                "to the base learner; other keys are ignored.  Returns the detector.")
        .finish();
}
