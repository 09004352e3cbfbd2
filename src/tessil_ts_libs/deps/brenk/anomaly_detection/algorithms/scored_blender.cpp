// Ensemble anomaly detector: members weighted by the spread of the rows each one finds normal.
#include <algorithm>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/detector_support.hpp"
#include "tessil/kernels/blend_weights.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// The shared default member list, as built when the class was created.
py::object& default_members() {
    // Allocated once and never freed, so its destructor never runs. Module init fills it with the
    // default list before the class is built, and members_to_fit recognises that object by
    // identity.
    static py::object* members = new py::object();
    return *members;
}

// Each member entry is a [label, model] pair, and the model is read from index 1 through
// __getitem__, so a list or a tuple both work.
py::object member_model(py::handle entry) { return entry.attr("__getitem__")(1); }

// The members to fit: the shared default list gets clones (fitting one default blender must not
// change another's members); a caller's list is fitted as it is.
py::list members_to_fit(py::handle self) {
    py::object given = self.attr("base_models");
    py::list out;
    // Identity, not equality: only the very list object made at module load counts as shared. An
    // equal list that a caller builds is fitted as it is.
    const bool shared = given.is(default_members());
    py::object clone = tessil::global("clone");
    for (auto entry : given) {
        // A caller's entries go in unchanged, so their models are fitted in place and keep that
        // fitted state after fit returns.
        if (!shared) {
            out.append(entry);
            continue;
        }
        // A new [label, clone] pair. clone gives an unfitted model with the same parameters, so
        // the shared default models themselves are never fitted.
        py::list copy;
        copy.append(entry.attr("__getitem__")(0));
        copy.append(clone(member_model(entry)));
        out.append(copy);
    }
    return out;
}

// The score at the `N`-th largest position, with Python's indexing of `argsort()[-N]`.
double nth_largest(const py::array_t<double>& scores, py::handle N) {
    // N is read with Python's index rules: k > 0 counts back from the end, and k <= 0 counts from
    // the front, as argsort()[-k] does.
    const auto n = static_cast<py::ssize_t>(scores.size());
    const auto k = tessil::index_of(N);
    // For example, with n=10: N=5 gives pos 5, the fifth largest score; N=0 gives pos 0, the
    // smallest; N=-2 gives pos 2.
    const py::ssize_t pos = k > 0 ? n - k : -k;
    // With n=3 and N=5, pos is -2, and the error text is numpy's for argsort()[-5]: "index -5 is
    // out of bounds for axis 0 with size 3".
    if (pos < 0 || pos >= n) {
        tessil::raise(PyExc_IndexError, "index " + std::to_string(-k) +
                                            " is out of bounds for axis 0 with size " +
                                            std::to_string(n));
    }
    // The sort works on a copy, so the member's scores stay in row order for the spread kernel
    // that reads them next.
    std::vector<double> sorted(scores.data(), scores.data() + n);
    std::stable_sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(pos)];
}

py::object fit(Args& a) {
    py::object self = a.self();
    py::list spreads;
    // An empty list is put in SSE_Score_ first. If any member's fit or scoring raises, SSE_Score_
    // is left empty and base_models_ keeps whatever it held before.
    self.attr("SSE_Score_") = spreads;
    // One copy of X serves for fitting, scoring and the table that the spread kernel reads, so all
    // three see the same rows.
    py::object X1 = a["X"].attr("copy")();
    auto table = tessil::table_2d(X1);
    const py::ssize_t rows = table.shape(0), d = table.shape(1);
    py::list members = members_to_fit(self);
    for (auto entry : members) {
        py::object model = member_model(entry);
        model.attr("fit")(X1);
        auto scores =
            tessil::row_scores(model.attr("anomaly_score")(X1), rows, "a member's anomaly_score");
        // Rows scoring at or below this value count as normal for the spread, so each member is
        // weighed without its N highest-scored rows, as the docstring states.
        const double threshold = nth_largest(scores, self.attr("N"));
        double spread;
        {
            const double* x = table.data();
            const double* s = scores.data();
            // Only the kernel runs without the GIL. x and s point into table and scores, which
            // stay alive until the end of this block.
            py::gil_scoped_release release;
            spread = tessil::kernels::normal_rows_spread(x, rows, d, s, threshold);
        }
        // A NaN spread gets the RuntimeWarning text that numpy's mean gives for an empty slice,
        // and it is still appended, so MinMaxScaler receives it.
        if (std::isnan(spread)) {
            py::module_::import("warnings")
                .attr("warn")("Mean of empty slice.", py::handle(PyExc_RuntimeWarning));
        }
        spreads.append(spread);
    }
    // The spreads become an (m, 1) column. MinMaxScaler maps them onto [0, 1], so spreads [2, 4,
    // 6] become weights [0, 0.5, 1], and the smallest spread gets weight 0.
    py::object sse = tessil::global("np").attr("array")(spreads);
    py::object scaler = tessil::global("MinMaxScaler")();
    // base_models_ holds the fitted entries: the clones for the shared default list, or the
    // caller's own entries.
    self.attr("base_models_") = members;
    self.attr("SSE_Score_") = scaler.attr("fit_transform")(sse.attr("reshape")(-1, 1));
    return self;
}

py::object anomaly_score(Args& a) {
    py::object self = a.self();
    py::object X1 = a["X"].attr("copy")();
    // anomaly_score needs a prior fit; every fitted member scores the same copy of X and must give
    // one score per row.
    py::object members = tessil::fitted_attr(self, "base_models_");
    const auto rows = static_cast<py::ssize_t>(py::len(X1));
    std::vector<py::array_t<double>> scores;
    for (auto entry : members) {
        scores.push_back(tessil::row_scores(member_model(entry).attr("anomaly_score")(X1), rows,
                                            "a member's anomaly_score"));
    }
    // SSE_Score_ from fit holds one weight per member, so its size m sets how many member columns
    // are combined.
    auto weights = tessil::as_f64(self.attr("SSE_Score_"));
    const auto m = static_cast<py::ssize_t>(weights.size());
    // Fewer member score columns than weights raises IndexError, as Python list indexing would. If
    // there are more members than weights, the extra members are scored but not combined.
    if (static_cast<py::ssize_t>(scores.size()) < m) {
        tessil::raise(PyExc_IndexError, "list index out of range");
    }
    std::vector<const double*> columns;
    for (py::ssize_t i = 0; i < m; ++i) columns.push_back(scores[i].data());
    // The output is a rows x 1 float table that the kernel fills from column pointers; it owns no
    // member data.
    auto out = tessil::new_f64(rows, 1);
    {
        const double* w = weights.data();
        double* o = out.mutable_data();
        py::gil_scoped_release release;
        // columns[i] is member i's score per row and w[i] is its weight; the kernel writes one
        // combined value per row into o.
        tessil::kernels::weighted_member_sum(columns.data(), w, m, rows, o);
    }
    // One one-element array per row, as a plain list.
    return py::list(out);
}

py::list default_list() {
    // adapter wraps a detector in BroadOutlierModel, which fits a clone of it and scores rows with
    // `method` times `sign`.
    auto adapter = [](py::object learner, const char* method, int sign) {
        return tessil::global("BroadOutlierModel")(py::arg("base_learner") = learner,
                                                   py::arg("predict_function") = method,
                                                   py::arg("score_sign") = sign);
    };
    // entry builds the [label, model] pair layout that member_model reads.
    auto entry = [](const char* label, py::object model) {
        py::list pair;
        pair.append(label);
        pair.append(model);
        return pair;
    };
    py::list members;
    // Every member's score grows with anomaly: scikit-learn's decision_function of the forest
    // and of the one-class SVM grows with normality (sign -1); the ensembler's decision
    // function and the neighbour distance grow with anomaly (sign 1).
    members.append(entry("IsolationForest",
                         adapter(tessil::global("IsolationForest")(
                                     py::arg("random_state") = tessil::global("RANDOM_STATE")),
                                 "decision_function", -1)));
    // The SVM and the ensembler are built with their own defaults; only the forest gets a fixed
    // random_state.
    members.append(
        entry("OneClassSVM", adapter(tessil::global("OneClassSVM")(), "decision_function", -1)));
    members.append(entry("AnomalyEnsembler",
                         adapter(tessil::global("AnomalyEnsembler")(), "decision_function", 1)));
    members.append(
        entry("NearestNeighborAnomalyModel",
              adapter(tessil::global("NearestNeighborAnomalyModel")(), "anomaly_score", 1)));
    return members;
}

}  // namespace

TESSIL_MODULE(m) {
    const std::string algorithms = "tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.";
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("OneClassSVM") = tessil::import("sklearn.svm.OneClassSVM");
    m.attr("NearestNeighborAnomalyModel") =
        tessil::import(algorithms + "nearest_neighbor.NearestNeighborAnomalyModel");
    m.attr("MinMaxScaler") = tessil::import("sklearn.preprocessing.MinMaxScaler");
    m.attr("BroadOutlierModel") = tessil::import(
        "tessil_ts_libs.deps.brenk.anomaly_detection.broad_outlier_model.BroadOutlierModel");
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("OneClassSVM") = tessil::import("sklearn.svm.OneClassSVM");
    m.attr("IsolationForest") = tessil::import("sklearn.ensemble.IsolationForest");
    m.attr("AnomalyEnsembler") = tessil::import(algorithms + "anomaly_ensembler.AnomalyEnsembler");
    // A fixed seed for the default IsolationForest. Clones keep random_state, so fitting the
    // default blender twice on the same data gives the same forest.
    m.attr("RANDOM_STATE") = 42;
    m.attr("clone") = tessil::import("sklearn.base.clone");

    // This must come before the class is built: the constructor default for base_models is this
    // exact object, and members_to_fit tests identity against it.
    default_members() = default_list();
    // predict always returns None, and __sklearn_is_fitted__ only checks that base_models_ exists,
    // which fit sets after every member has been fitted and weighed.
    tessil::ClassBuilder(m, "ScoredBlender")
        .bases({"sklearn.base.BaseEstimator"})
        .doc("Ensemble model based Anomaly.")
        .init({{"base_models", default_members()}, {"N", py::int_(5)}})
        .method("fit", {"self", "X", {"y", py::none()}}, fit,
                "Fits every member on a copy of X and weighs it by the spread of the rows it\n"
                "finds normal (all but its N highest-scored), min-max scaled over the members.")
        .method(
            "predict", {"self", "X"}, [](Args&) -> py::object { return py::none(); },
            "No labelling rule is defined for this ensemble: returns None.")
        .method("anomaly_score", {"self", "X"}, anomaly_score,
                "Weighted sum of the members' scores divided by the number of members: a list\n"
                "of one-element arrays, one per row.")
        .method("__sklearn_is_fitted__", {"self"},
                [](Args& a) { return py::bool_(py::hasattr(a.self(), "base_models_")); })
        .finish();
}
