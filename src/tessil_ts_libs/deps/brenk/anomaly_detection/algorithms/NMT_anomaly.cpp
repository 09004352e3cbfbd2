// Stand-in: provides the encoder-decoder reconstruction model that the delivered modules call.
// Encoder-decoder reconstruction model for windows of a series.
#include <algorithm>
#include <string>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

using tessil::numpy;

py::object standardised(py::handle self, py::handle X) {
    py::object np = numpy();
    py::object arr = np.attr("asarray")(X, py::arg("dtype") = "float64");
    if (arr.attr("ndim").cast<int>() != 2) {
        tessil::raise(PyExc_ValueError, "NMT_anomaly expects a 2-D array of flattened windows");
    }
    const long width = arr.attr("shape")[py::int_(1)].cast<long>();
    if (py::hasattr(self, "mean_") && width != static_cast<long>(py::len(self.attr("mean_")))) {
        tessil::raise(PyExc_ValueError, "X has " + std::to_string(width) +
                                            " values per row, but NMT_anomaly was fitted on " +
                                            std::to_string(py::len(self.attr("mean_"))));
    }
    return arr.attr("__sub__")(self.attr("mean_")).attr("__truediv__")(self.attr("scale_"));
}

void require_fitted(py::handle self) {
    tessil::require_fitted(self, "network_",
                           "This NMT_anomaly instance is not fitted yet. Call 'fit' first.");
}

// The network's reconstruction of standardised windows Z, one row per window.
py::object network_output(py::handle self, const py::object& Z) {
    py::object R = numpy().attr("asarray")(self.attr("network_").attr("predict")(Z));
    return R.attr("reshape")(py::len(Z), -1);
}

// The standardised windows the network learns from: at most max_train_rows of X, spread evenly
// over the series.
py::object training_rows(py::handle self, py::handle X) {
    const long cap =
        std::max<long>(2, tessil::integer_of(self.attr("max_train_rows"), "max_train_rows"));
    return tessil::evenly_spread(standardised(self, X), cap);
}

// Largest mini-batch of the network's optimiser (scikit-learn's own cap).
constexpr long kLargestBatch = 200;

// Mini-batches of half the training rows, up to kLargestBatch: on fewer than 2 x kLargestBatch
// rows a pass is then two steps of the optimiser, not one.  With one step a pass, max_iter
// passes over a short series were max_iter steps, and the network stayed far from its training
// windows (it brought sunspot peaks of 5 standardised units back near 1), so that ordinary
// values beyond the middle of the range scored like anomalies.
long mini_batch_size(long rows) { return std::clamp<long>((rows + 1) / 2, 1, kLargestBatch); }

py::object fit(Args& a) {
    py::object self = a.self();
    py::object np = numpy();
    py::object X = np.attr("asarray")(a["X"], py::arg("dtype") = "float64");
    if (X.attr("ndim").cast<int>() != 2 || py::len(X) < 2) {
        tessil::raise(PyExc_ValueError,
                      "NMT_anomaly needs a 2-D array of at least 2 flattened windows");
    }
    const long width = X.attr("shape")[py::int_(1)].cast<long>();
    auto [mean, scale] = tessil::location_and_scale(X, py::int_(0));
    self.attr("mean_") = mean;
    self.attr("scale_") = scale;

    py::object Z = training_rows(self, X);
    py::object layers = self.attr("hidden_layer_sizes");
    if (layers.is_none()) {
        // Encoder to a bottleneck and back: the code is narrower than the window.
        const long outer = std::clamp<long>(width / 2, 2, 64);
        const long code = std::clamp<long>(width / 4, 1, 16);
        layers = py::make_tuple(outer, code, outer);
    }
    py::object net = tessil::import("sklearn.neural_network.MLPRegressor")(
        py::arg("hidden_layer_sizes") = layers, py::arg("activation") = self.attr("activation"),
        py::arg("alpha") = self.attr("alpha"), py::arg("max_iter") = self.attr("max_iter"),
        py::arg("batch_size") = mini_batch_size(static_cast<long>(py::len(Z))),
        py::arg("random_state") = self.attr("random_state"));
    tessil::without_convergence_warnings([&] { return net.attr("fit")(Z, Z); });
    self.attr("network_") = net;
    self.attr("n_features_in_") = width;
    return self;
}

// Trains the fitted network `epochs` more passes over X from its current weights, X
// standardised as in the fit: cheaper than a new fit where X adds a few windows to those it
// learned from.
py::object train_further(Args& a) {
    py::object self = a.self();
    require_fitted(self);
    const long epochs = tessil::integer_of(a["epochs"], "epochs");
    py::object Z = training_rows(self, a["X"]);
    py::object net = self.attr("network_");
    for (long e = 0; e < epochs; ++e) {
        tessil::without_convergence_warnings([&] { return net.attr("partial_fit")(Z, Z); });
    }
    return self;
}

py::object reconstruct(py::handle self, py::handle X) {
    require_fitted(self);
    py::object Z = standardised(self, X);
    py::object R = network_output(self, Z);
    return R.attr("__mul__")(self.attr("scale_")).attr("__add__")(self.attr("mean_"));
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Encoder-decoder reconstruction model for windows of a series.";
    py::object none = py::none();
    tessil::ClassBuilder(m, "NMT_anomaly")
        .bases({"sklearn.base.BaseEstimator"})
        .doc(
            "Encoder-decoder network that learns to reproduce flattened windows of normal\n"
            "behaviour through a narrow code; windows it reproduces badly are anomalous.\n\n"
            "The values are standardised, then a multi-layer perceptron maps each window to\n"
            "itself (hidden_layer_sizes None: widths w/2, w/4, w/2 of the window width w, capped\n"
            "at 64 and 16).  It trains on at most max_train_rows windows spread over the input,\n"
            "in mini-batches of half of them (at most 200).\n"
            "predict returns the reconstruction; score_samples the negated mean squared\n"
            "standardised reconstruction error (higher is more normal).")
        .init({{"hidden_layer_sizes", none},
               {"activation", py::str("tanh")},
               {"alpha", py::float_(1e-4)},
               {"max_iter", py::int_(200)},
               {"max_train_rows", py::int_(4000)},
               {"random_state", py::int_(42)}})
        .method("fit", {"self", "X", {"y", none}}, fit)
        .method("_train_further", {"self", "X", "epochs"}, train_further)
        .method(
            "predict", {"self", "X"}, [](Args& a) { return reconstruct(a.self(), a["X"]); },
            "Reconstruction of each flattened window, in the input's units.")
        .method(
            "score_samples", {"self", "X"},
            [](Args& a) -> py::object {
                require_fitted(a.self());
                py::object np = numpy();
                py::object Z = standardised(a.self(), a["X"]);
                py::object e = Z.attr("__sub__")(network_output(a.self(), Z));
                return np.attr("mean")(e.attr("__mul__")(e), py::arg("axis") = 1).attr("__neg__")();
            },
            "Negated mean squared standardised reconstruction error of each window.")
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("network_"))
        .finish();
}
