// Ensemble of isolation forests, each trained on its own fixed random projection of the rows.
#include <algorithm>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/kernels/random_projection.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

constexpr py::ssize_t kUnits = 20;

// Share of the training rows that fall below the label cut.  The members' own cut (an
// isolation depth equal to the average depth of a random split) sits near the centre of rows
// squashed through tanh, which spreads them almost evenly; so the cut is taken from the
// training rows instead, as scikit-learn's forest does for a given contamination, at the share
// its forest labels on normal rows at its defaults.
constexpr double kContamination = 0.1;

// The member's projection weights, (n_features, 20), in float32 like the network.
py::object weights_of(py::handle network) {
    return network.attr("layers")[py::int_(0)].attr("kernel").attr("numpy")();
}

// The rows in float32: the network's precision, and what the forests' trees compare in.
py::object rows_of(py::handle X) {
    return tessil::global("np").attr("ascontiguousarray")(tessil::table_2d(X),
                                                          py::arg("dtype") = "float32");
}

// Projected rows; with a scaler, standardised by its statistics and squashed with tanh.  The
// projection runs natively, outside the interpreter lock; the rest runs in place.
py::object member_features(py::handle rows, py::handle W, py::handle scaler = py::handle()) {
    const auto d = rows.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    const auto fitted = W.attr("shape")[py::int_(0)].cast<py::ssize_t>();
    if (fitted != d) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(d) +
                                            " features, but LayeredSplitForest was fitted with " +
                                            std::to_string(fitted) + " features.");
    }
    py::object np = tessil::global("np");
    using F32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
    auto x = F32::ensure(rows);
    auto w = F32::ensure(W);
    if (!x || !w) tessil::raise(PyExc_ValueError, "rows and weights must be float32 tables");
    const auto n = x.shape(0);
    const auto k = w.shape(1);
    F32 out({n, k});
    {
        const float* xp = x.data();
        const float* wp = w.data();
        float* op = out.mutable_data();
        py::gil_scoped_release release;
        tessil::kernels::project_rows(xp, n, d, wp, k, op);
    }
    if (scaler) {
        np.attr("subtract")(out, scaler.attr("mean_").attr("astype")("float32"),
                            py::arg("out") = out);
        np.attr("divide")(out, scaler.attr("scale_").attr("astype")("float32"),
                          py::arg("out") = out);
        np.attr("tanh")(out, py::arg("out") = out);
    }
    return out;
}

py::object build_network(py::object seed, py::ssize_t features) {
    py::object layers = tessil::global("layers");
    py::object initializer =
        tessil::global("initializers")
            .attr("RandomNormal")(py::arg("mean") = 0.0, py::arg("stddev") = 1.0,
                                  py::arg("seed") = seed);
    py::list stack;
    stack.append(layers.attr("Dense")(kUnits, py::arg("activation") = py::none(),
                                      py::arg("name") = "layer1", py::arg("use_bias") = false,
                                      py::arg("kernel_initializer") = initializer));
    py::object network = tessil::global("keras").attr("Sequential")(stack);
    network.attr("build")(py::make_tuple(py::none(), features));
    return network;
}

// The members' mean decision value below which kContamination of the training rows lie.
py::object training_rows_cut(py::list member_scores) {
    if (member_scores.empty()) return py::float_(0.0);
    py::object np = tessil::global("np");
    py::object mean = np.attr("mean")(member_scores, py::arg("axis") = 0);
    return py::float_(np.attr("percentile")(mean, 100.0 * kContamination));
}

// The fitted networks as their weights, which pickle under every protocol (a keras model
// pickles through an in-memory file, which protocols 0 and 1 cannot hold).
py::object pickled_state(Args& a) {
    // A copy: the base may hand back the instance's own attribute dict.
    py::dict state =
        py::module_::import("builtins")
            .attr("dict")(tessil::global("BaseEstimator").attr("__getstate__")(a.self()));
    if (state.contains("net_lst_")) {
        py::list weights;
        for (auto network : state["net_lst_"]) weights.append(weights_of(network));
        state["net_lst_"] = weights;
    }
    return state;
}

// Rebuilds each member's network around its pickled weights.
py::object restore_state(Args& a) {
    py::dict state = py::dict(a["state"]);
    if (state.contains("net_lst_")) {
        py::list networks;
        for (auto item : state["net_lst_"]) {
            py::object weights = py::reinterpret_borrow<py::object>(item);
            if (!py::isinstance(weights, tessil::global("np").attr("ndarray"))) {
                networks.append(weights);
                continue;
            }
            const auto features = weights.attr("shape")[py::int_(0)].cast<py::ssize_t>();
            py::object network = build_network(py::none(), features);
            py::list kernel;
            kernel.append(weights);
            network.attr("layers")[py::int_(0)].attr("set_weights")(kernel);
            networks.append(network);
        }
        state["net_lst_"] = networks;
    }
    tessil::global("BaseEstimator").attr("__setstate__")(a.self(), state);
    return py::none();
}

py::object pre_fit(Args& a) {
    py::object self = a.self();
    for (const char* name : {"net_lst_", "iForest_lst_", "x_reduced_lst_", "scaler_lst_"}) {
        self.attr(name) = py::list();
    }
    py::object seed = self.attr("random_state");
    if (!seed.is_none()) tessil::global("np").attr("random").attr("seed")(seed);
    return py::none();
}

py::object fit(Args& a) {
    py::object self = a.self();
    self.attr("_pre_fit")();
    py::object np = tessil::global("np");
    py::object X = rows_of(a["X"]);
    const auto features_in = X.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    py::object seeds = np.attr("random").attr("randint")(0, 100000, self.attr("n_ensemble"));
    py::list nets = self.attr("net_lst_"), forests = self.attr("iForest_lst_"),
             reduced = self.attr("x_reduced_lst_"), scalers = self.attr("scaler_lst_");
    py::object tf = tessil::global("tf");
    py::list training_scores;
    for (auto item : seeds) {
        py::object seed = py::int_(py::reinterpret_borrow<py::object>(item));
        tf.attr("random").attr("set_seed")(seed);
        // Each member's own initialiser seed: a fixed seed would give every member the same
        // weights, since seeded initialisers are stateless.
        py::object network = build_network(seed, features_in);
        py::object W = weights_of(network);
        py::object projected = member_features(X, W);
        py::object scaler = tessil::global("StandardScaler")();
        scaler.attr("fit")(projected);
        py::object features = member_features(X, W, scaler);
        py::object forest = tessil::global("IsolationForest")(
            py::arg("n_estimators") = self.attr("n_estimators"),
            py::arg("max_samples") = self.attr("max_samples"),
            py::arg("n_jobs") = self.attr("n_jobs"), py::arg("random_state") = seed);
        reduced.append(features);
        nets.append(network);
        scalers.append(scaler);
        forests.append(forest);
        forest.attr("fit")(features);
        training_scores.append(forest.attr("decision_function")(features));
    }
    self.attr("offset_") = training_rows_cut(training_scores);
    return self;
}

py::object decision_function(Args& a) {
    py::object self = a.self();
    tessil::global("check_is_fitted")(self, "net_lst_");
    py::object X = rows_of(a["X"]);
    const auto members = tessil::index_of(self.attr("n_ensemble"));
    py::list nets = self.attr("net_lst_"), forests = self.attr("iForest_lst_"),
             scalers = self.attr("scaler_lst_");
    if (members < 1 || members > static_cast<py::ssize_t>(py::len(nets))) {
        tessil::raise(PyExc_IndexError, "n_ensemble is " + std::to_string(members) + " but " +
                                            std::to_string(py::len(nets)) + " members were fitted");
    }
    const auto rows = static_cast<py::ssize_t>(py::len(X));
    auto score_lst = tessil::new_f64(members, rows);
    double* block = score_lst.mutable_data();
    for (py::ssize_t i = 0; i < members; ++i) {
        py::object features = member_features(X, weights_of(nets[i]), scalers[i]);
        auto scores = tessil::as_f64(forests[i].attr("decision_function")(features));
        std::copy(scores.data(), scores.data() + rows, block + i * rows);
    }
    self.attr("score_lst") = score_lst;
    auto out = tessil::new_f64(rows);
    {
        double* o = out.mutable_data();
        py::gil_scoped_release release;
        tessil::kernels::column_means(block, members, rows, o);
    }
    // Instances fitted before the cut was kept score as the members do.
    py::object offset = tessil::getattr_or(self, "offset_", py::float_(0.0));
    return out.attr("__sub__")(offset);
}

py::object predict(Args& a) {
    py::object self = a.self();
    tessil::global("check_is_fitted")(self);
    py::object np = tessil::global("np");
    py::object decision_func = self.attr("decision_function")(a["X"]);
    py::object is_inlier = np.attr("ones_like")(
        decision_func, py::arg("dtype") = py::module_::import("builtins").attr("int"));
    is_inlier.attr("__setitem__")(decision_func.attr("__lt__")(0), -1);
    return is_inlier;
}

// Imports tensorflow, or says which extra of the project installs it.
py::object tensorflow() {
    try {
        return py::module_::import("tensorflow");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        tessil::raise(PyExc_ImportError,
                      "layered_split_forest needs tensorflow: install it with the project's "
                      "'deep' extra (pip install 'tessil_ts_libs[deep]', which installs "
                      "tensorflow-cpu)");
    }
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("np") = py::module_::import("numpy");
    m.attr("check_array") = tessil::import("sklearn.utils.check_array");
    m.attr("StandardScaler") = tessil::import("sklearn.preprocessing.StandardScaler");
    m.attr("IsolationForest") = tessil::import("sklearn.ensemble.IsolationForest");
    m.attr("tf") = tensorflow();
    m.attr("keras") = m.attr("tf").attr("keras");
    m.attr("layers") = tessil::import("tensorflow.keras.layers");
    m.attr("initializers") = tessil::import("tensorflow.keras.initializers");
    m.attr("check_is_fitted") = tessil::import("sklearn.utils.validation.check_is_fitted");
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");

    tessil::ClassBuilder(m, "LayeredSplitForest")
        .bases({"sklearn.base.BaseEstimator"})
        .doc("_summary_")
        .init({{"network", py::none()},
               {"n_ensemble", py::int_(50)},
               {"n_estimators", py::int_(6)},
               {"max_samples", py::int_(256)},
               {"n_jobs", py::int_(1)},
               {"random_state", py::int_(42)},
               {"n_processes", py::int_(15)},
               {"batch_size", py::int_(10000)},
               {"device", py::str("cuda")},
               {"verbose", py::int_(1)},
               tessil::varkw("network_args")},
              [](Args& a) { a.self().attr("network_args") = a["network_args"]; })
        .method("_pre_fit", {"self"}, pre_fit)
        .method("fit", {"self", "X", {"y", py::none()}}, fit,
                "Fits n_ensemble members: each projects the rows on 20 fixed random directions\n"
                "(its own keras network), standardises and squashes them with tanh, and trains\n"
                "an isolation forest on the result.")
        .method("decision_function", {"self", "X"}, decision_function,
                "Mean of the members' isolation-forest decision values, less `offset_`: the\n"
                "mean below which a tenth of the training rows lie.  Negative for an "
                "anomaly.\nScored rows are standardised with each member's training "
                "statistics.")
        .method("predict", {"self", "X"}, predict,
                "-1 for an anomaly (negative score), 1 otherwise.")
        .method("__getstate__", {"self"}, pickled_state)
        .method("__setstate__", {"self", "state"}, restore_state)
        .finish();
}
