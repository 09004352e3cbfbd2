// Stand-in: provides the Jitter augmentor that the delivered modules call.
#include "tessil/augment_support.hpp"
#include "tessil/kernels/perturbation.hpp"

namespace py = pybind11;

namespace {

// Gaussian noise with a tenth of each column's standard deviation.
constexpr double kScale = 0.1;

void jitter(tessil::TargetBlock& b) {
    auto noise = tessil::as_f64(b.rng.attr("standard_normal")(b.values.attr("shape")));
    const py::ssize_t rows = b.values.shape(0), k = b.values.shape(1);
    double* v = b.values.mutable_data();
    const double* n = noise.data();
    const double* s = b.spread.data();
    py::gil_scoped_release release;
    tessil::kernels::add_scaled_noise(v, rows, k, n, s, kScale);
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Jitter augmentor.";
    tessil::augmentor_class(
        m, "Jitter", "random_state",
        "Adds Gaussian noise with a tenth of each target column's standard deviation to every\n"
        "value of the target columns (positions; None: every column).  `random_state` seeds\n"
        "the noise, so the same seed gives the same copy.",
        jitter);
}
