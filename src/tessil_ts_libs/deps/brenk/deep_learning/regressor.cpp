// Stand-in: provides the network regressors of the deep-learning catalogues that the delivered
// modules call.
#include <algorithm>
#include <cmath>
#include <string>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// The eight architectures; is_sequence sorts them into the two dense networks, which take flat
// rows, and the six recurrent or convolutional ones, which take (length, channels) sequences.
enum class Net { DNN, DeepDNN, SimpleLSTM, DeepLSTM, SimpleCNN, DeepCNN, WaveNet, SeriesNet };

bool is_sequence(Net net) { return net != Net::DNN && net != Net::DeepDNN; }

// Training runs for about this many gradient steps, within these epochs.
constexpr long kGradientSteps = 600;
// Rows per gradient step, used both as the Keras batch_size and to count the batches of one epoch.
constexpr long kBatch = 32;
// With kMaxEpochs, bounds the epoch count that fit derives from kGradientSteps, so tiny sets are
// not trained for hundreds of epochs and large ones still see their data more than once.
constexpr long kMinEpochs = 3;
constexpr long kMaxEpochs = 20;

// Layers with initialisers seeded one after another, so that runs repeat and no two layers start
// from the same weights.
class Layers {
   public:
    // Imports keras once per builder; L_ is its layers module, from which every layer below is
    // made.
    Layers() : keras_(py::module_::import("keras")), L_(keras_.attr("layers")) {}

    // Each call takes the next seed, so every initialiser in one network differs, yet a fresh
    // Layers restarts at 42 and the same architecture and shape always start from the same
    // weights.
    py::object init() {
        return keras_.attr("initializers").attr("GlorotUniform")(py::arg("seed") = seed_++);
    }
    py::object dense(long units, const char* activation) {
        return L_.attr("Dense")(units, py::arg("activation") = activation,
                                py::arg("kernel_initializer") = init());
    }
    // Uses two seeds per LSTM, one for the kernel and one for the orthogonal recurrent weights.
    py::object lstm(long units, bool sequences) {
        return L_.attr("LSTM")(
            units, py::arg("return_sequences") = sequences, py::arg("kernel_initializer") = init(),
            py::arg("recurrent_initializer") =
                keras_.attr("initializers").attr("Orthogonal")(py::arg("seed") = seed_++));
    }
    // Causal padding keeps the output as long as the input, which lets WaveNet and SeriesNet add a
    // convolution's output to its input.
    py::object conv(long filters, long width, long dilation, const char* activation) {
        return L_.attr("Conv1D")(
            filters, width, py::arg("padding") = "causal", py::arg("dilation_rate") = dilation,
            py::arg("activation") = activation, py::arg("kernel_initializer") = init());
    }
    // Builds a layer that takes no arguments, such as Add, Flatten or ReLU, by its Keras name.
    py::object layer(const char* name) { return L_.attr(name)(); }
    py::object keras() { return keras_; }

   private:
    py::object keras_, L_;
    long seed_ = 42;
};

// shape is one sample's shape without the batch axis; outputs is the number of target columns.
py::object build(Net net, py::tuple shape, long outputs) {
    Layers ly;
    py::object keras = ly.keras();
    py::object inputs = keras.attr("Input")(py::arg("shape") = shape);
    py::object x = inputs;
    // For dense networks the length is 1, and it only feeds the CNN kernel width.
    const long length = is_sequence(net) ? shape[0].cast<long>() : 1;
    // The kernel width is clamped to 1..3 so it never exceeds the sequence: length 2 gives width
    // 2, length 50 gives 3.
    const long width = std::min<long>(3, std::max<long>(1, length));
    // Keras Add takes its inputs as one list.
    auto add = [&](py::object a, py::object b) {
        py::list pair;
        pair.append(a);
        pair.append(b);
        return ly.layer("Add")(pair);
    };
    switch (net) {
        case Net::DNN:
            x = ly.dense(32, "relu")(x);
            break;
        case Net::DeepDNN:
            for (long units : {64L, 32L, 16L}) x = ly.dense(units, "relu")(x);
            break;
        case Net::SimpleLSTM:
            x = ly.lstm(32, false)(x);
            break;
        case Net::DeepLSTM:
            x = ly.lstm(32, true)(x);
            x = ly.lstm(16, false)(x);
            break;
        case Net::SimpleCNN:
            x = ly.layer("Flatten")(ly.conv(16, width, 1, "relu")(x));
            break;
        case Net::DeepCNN:
            x = ly.conv(32, width, 1, "relu")(x);
            x = ly.conv(16, width, 1, "relu")(x);
            x = ly.dense(16, "relu")(ly.layer("Flatten")(x));
            break;
        case Net::WaveNet:
            // Causal convolutions with doubling dilation, each added to its input.
            x = ly.conv(16, 2, 1, "linear")(x);
            // Dilations 2, 4, 8 and so on while below the length: length 10 gives blocks at 2, 4
            // and 8, and length 2 or less gives none; each block keeps 16 channels so the sum
            // fits.
            for (long d = 2; d < length; d *= 2) x = add(x, ly.conv(16, 2, d, "relu")(x));
            x = ly.layer("Flatten")(x);
            break;
        case Net::SeriesNet: {
            // Dilated causal blocks whose outputs are summed through skip connections.
            py::object skips = py::none();
            x = ly.conv(16, 2, 1, "relu")(x);
            // max(2, length) makes the loop run at least once, so skips is a tensor, not None,
            // when the ReLU is applied below; length 10 runs d = 1, 2, 4, 8.
            for (long d = 1; d < std::max<long>(2, length); d *= 2) {
                py::object h = ly.conv(16, 2, d, "relu")(x);
                // A 1x1 convolution projects each block's 16 channels to 8 before the skip sum.
                py::object skip = ly.conv(8, 1, 1, "linear")(h);
                skips = skips.is_none() ? skip : add(skips, skip);
                x = add(x, h);
            }
            x = ly.layer("Flatten")(ly.layer("ReLU")(skips));
            break;
        }
    }
    // One linear unit per target column, so predictions come out in standardised target units.
    py::object out = ly.dense(outputs, "linear")(x);
    py::object model = keras.attr("Model")(inputs, out);
    // Mean squared error on standardised targets with a fixed Adam rate of 0.001.
    model.attr("compile")(
        py::arg("optimizer") =
            keras.attr("optimizers").attr("Adam")(py::arg("learning_rate") = 1e-3),
        py::arg("loss") = "mse");
    return model;
}

// The samples in the form the network takes: flat rows for the dense networks, (length,
// channels) sequences for the others (a 2-D table gives one channel).
py::object samples(py::handle X, Net net) {
    py::object np = tessil::numpy();
    py::object arr = np.attr("asarray")(tessil::frame_values(py::reinterpret_borrow<py::object>(X)),
                                        py::arg("dtype") = "float32");
    const int ndim = arr.attr("ndim").cast<int>();
    // A 1-D input is refused: each row must be a sample with its own values.
    if (ndim < 2 || ndim > 3) {
        tessil::raise(PyExc_ValueError, "Expected a 2-D table or 3-D windows; got " +
                                            std::to_string(ndim) + " dimensions.");
    }
    const py::ssize_t n = py::len(arr);
    // A sample without values would reach the network's native kernels as a zero-width layer,
    // which aborts the process instead of raising.
    for (int axis = 1; axis < ndim; ++axis) {
        if (arr.attr("shape")[py::int_(axis)].cast<py::ssize_t>() == 0) {
            tessil::raise(PyExc_ValueError,
                          "Each sample needs at least one value; got samples of shape " +
                              py::repr(arr.attr("shape")).cast<std::string>() + ".");
        }
    }
    // Dense networks flatten windows: (n, 24, 2) becomes (n, 48).
    if (!is_sequence(net)) return arr.attr("reshape")(n, -1);
    // A 2-D table (n, features) becomes (n, features, 1): each feature is one time step of a
    // single channel.
    if (ndim == 2) return arr.attr("reshape")(n, -1, 1);
    return arr;
}

// Drops the sample axis: (500, 24, 1) gives (24, 1), the shape the network is built for and
// checked against in predict.
py::tuple sample_shape(py::handle X) {
    py::tuple full(X.attr("shape"));
    py::tuple out(full.size() - 1);
    for (std::size_t i = 1; i < full.size(); ++i) out[i - 1] = full[i];
    return out;
}

py::object fit(Args& a, Net net) {
    py::object self = a.self();
    py::object np = tessil::numpy();
    // y defaults to None in the signature, yet these regressors cannot train without it.
    if (a["y"].is_none()) tessil::raise(PyExc_ValueError, "The network regressors need a target y");
    py::object X = samples(a["X"], net);
    const py::ssize_t n = py::len(X);
    py::object y = np.attr("asarray")(tessil::frame_values(a["y"]), py::arg("dtype") = "float32");
    // y must have exactly one entry per sample; at least two samples are required.
    if (n < 2 || static_cast<py::ssize_t>(py::len(y)) != n) {
        tessil::raise(PyExc_ValueError, "X and y must hold the same number of rows, at least 2");
    }
    // A 1-D target is remembered so that predict returns a 1-D array for it.
    const bool flat_target = y.attr("ndim").cast<int>() == 1;
    if (y.attr("size").cast<py::ssize_t>() == 0) {
        tessil::raise(PyExc_ValueError, "y needs at least one target value per row");
    }
    // Targets become (n, outputs): a 1-D y of n values gives (n, 1), so outputs is 1.
    py::object Y = y.attr("reshape")(n, -1);
    // Sequences are scaled per channel over samples and time steps; flat rows per column over
    // samples.
    py::object axes = is_sequence(net) ? py::object(py::make_tuple(0, 1)) : py::object(py::int_(0));
    // Inputs and targets are standardised, so that one learning rate suits every scale.
    auto [x_mean, x_scale] = tessil::location_and_scale(X, axes);
    auto [y_mean, y_scale] = tessil::location_and_scale(Y, py::int_(0));
    py::object Xs = X.attr("__sub__")(x_mean).attr("__truediv__")(x_scale);
    py::object Ys = Y.attr("__sub__")(y_mean).attr("__truediv__")(y_scale);
    // The check runs on the scaled arrays, so NaN or infinity from the data or from the division
    // is refused before Keras sees it.
    if (!np.attr("all")(np.attr("isfinite")(Xs)).cast<bool>() ||
        !np.attr("all")(np.attr("isfinite")(Ys)).cast<bool>()) {
        tessil::raise(PyExc_ValueError, "X and y must hold finite numbers only");
    }

    py::tuple shape = sample_shape(X);
    const long outputs = Y.attr("shape")[py::int_(1)].cast<long>();
    py::object model = build(net, shape, outputs);
    // Batches per epoch, rounded up: 100 rows give 4.
    const long batches = (static_cast<long>(n) + kBatch - 1) / kBatch;
    // Epochs to reach about 600 steps, clamped: 100 rows give ceil(600 / 4) = 150, cut to 20;
    // 10000 rows give 313 batches and 2 epochs, raised to 3.
    const long epochs =
        std::clamp((kGradientSteps + batches - 1) / batches, kMinEpochs, kMaxEpochs);
    // shuffle is off, so each epoch visits the rows in their given order.
    model.attr("fit")(Xs, Ys, py::arg("epochs") = epochs, py::arg("batch_size") = kBatch,
                      py::arg("shuffle") = false, py::arg("verbose") = self.attr("verbose"));

    // These attributes are what predict reads; model_ also marks the estimator as fitted.
    self.attr("model_") = model;
    self.attr("input_shape_") = shape;
    self.attr("x_mean_") = x_mean;
    self.attr("x_scale_") = x_scale;
    self.attr("y_mean_") = y_mean;
    self.attr("y_scale_") = y_scale;
    self.attr("_flat_target") = py::bool_(flat_target);
    return self;
}

py::object predict(Args& a, Net net, const std::string& name) {
    py::object self = a.self();
    // Raises with the class's own name when fit has not stored model_.
    tessil::require_fitted(self, "model_",
                           "This " + name + " instance is not fitted yet. Call 'fit' first.");
    py::object X = samples(a["X"], net);
    py::tuple shape = sample_shape(X);
    // A network accepts only samples of the shape it was built for, after the same reshaping as in
    // fit.
    if (!shape.equal(self.attr("input_shape_"))) {
        tessil::raise(PyExc_ValueError,
                      "Samples of shape " + py::repr(shape).cast<std::string>() +
                          " do not fit a network built for " +
                          py::repr(self.attr("input_shape_")).cast<std::string>());
    }
    py::object Xs =
        X.attr("__sub__")(self.attr("x_mean_")).attr("__truediv__")(self.attr("x_scale_"));
    // Fitted scales of another size could broadcast the samples to a zero-width input, which
    // aborts the network's native kernels instead of raising.
    if (!Xs.attr("shape").equal(X.attr("shape"))) {
        tessil::raise(PyExc_ValueError, "x_mean_ and x_scale_ do not match samples of shape " +
                                            py::repr(shape).cast<std::string>() +
                                            "; fit the model again.");
    }
    // The network's output is in standardised units; the next step multiplies by y_scale_ and adds
    // y_mean_ to return to the target's scale.
    py::object raw =
        self.attr("model_").attr("predict")(Xs, py::arg("verbose") = self.attr("verbose"));
    py::object out = tessil::numpy()
                         .attr("asarray")(raw, py::arg("dtype") = "float64")
                         .attr("__mul__")(self.attr("y_scale_"))
                         .attr("__add__")(self.attr("y_mean_"));
    // A target given as 1-D in fit comes back 1-D: (n, 1) becomes (n,).
    if (self.attr("_flat_target").cast<bool>()) out = out.attr("ravel")();
    return out;
}

// Registers one scikit-learn regressor class for an architecture; fit and predict capture net and
// the class name by value, so each class keeps its own.
void define(py::module_& m, const char* name, Net net, const char* what) {
    const std::string label = name;
    // Sequence classes default input_dimension to a 2-tuple and dense classes to a 1-tuple; fit
    // stores but never reads it, building from the data's shape.
    const bool sequence = is_sequence(net);
    tessil::ClassBuilder(m, name)
        .bases({"sklearn.base.RegressorMixin", "sklearn.base.BaseEstimator"})
        .doc(std::string(what) +
             "\n\n`input_dimension` is the shape of one sample the network is meant for, "
             "`output_dimension`\nthe number of outputs; `fit` builds the network for the shapes "
             "of the data it is given\n(" +
             (sequence ? "(n, length, channels) windows; a 2-D table is one channel"
                       : "one row per sample; windows are flattened") +
             ").  Inputs and targets are standardised; training\nruns about 600 Adam steps "
             "(3 to 20 epochs of 32 rows) from seeded weights.\n`verbose` is passed to the "
             "network's fit and predict.")
        .init({{"input_dimension",
                sequence ? py::object(py::make_tuple(1, 1)) : py::object(py::make_tuple(1))},
               {"output_dimension", py::int_(1)},
               {"verbose", py::int_(0)}})
        .method("fit", {"self", "X", {"y", py::none()}}, [net](Args& a) { return fit(a, net); })
        .method("predict", {"self", "X"}, [net, label](Args& a) { return predict(a, net, label); })
        .method("__sklearn_is_fitted__", {"self"}, tessil::fitted_when_set("model_"))
        .finish();
}

}  // namespace

// Imports tensorflow onto the module as tf before the eight regressor classes are registered.
TESSIL_MODULE(m) {
    m.doc() = "Neural-network regressors.";
    m.attr("tf") = py::module_::import("tensorflow");
    define(m, "DeepCNNRegressor", Net::DeepCNN,
           "Two causal 1-D convolutions, a dense layer and a linear output.");
    define(m, "DeepDNNRegressor", Net::DeepDNN,
           "Three dense ReLU layers (64, 32, 16 units) and a linear output.");
    define(m, "DeepLSTMRegressor", Net::DeepLSTM,
           "Two stacked LSTM layers (32 and 16 units) and a linear output.");
    define(m, "DNNRegressor", Net::DNN, "One dense ReLU layer of 32 units and a linear output.");
    define(m, "SeriesNetRegressor", Net::SeriesNet,
           "Dilated causal convolution blocks whose outputs are summed through skip\n"
           "connections, then a linear output.");
    define(m, "SimpleCNNRegressor", Net::SimpleCNN,
           "One causal 1-D convolution of 16 filters and a linear output.");
    define(m, "SimpleLSTMRegressor", Net::SimpleLSTM,
           "One LSTM layer of 32 units and a linear output.");
    define(m, "WaveNetRegressor", Net::WaveNet,
           "Causal convolutions with doubling dilation and residual connections, then a linear\n"
           "output.");
}
