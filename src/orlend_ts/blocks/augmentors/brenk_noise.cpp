// Stand-in: provides the Noise augmentor that the delivered modules call.
#include "tessil/augment_support.hpp"
#include "tessil/kernels/perturbation.hpp"

namespace py = pybind11;

namespace {

// One value in twenty becomes a spike of three standard deviations, up or down.
constexpr double kShare = 0.05;
constexpr double kHeight = 3.0;

void spikes(tessil::TargetBlock& b) {
    py::object np = py::module_::import("numpy");
    py::object shape = b.values.attr("shape");
    // A uniform draw below kShare marks a value as hit, so about one value in twenty is hit: a 200
    // by 5 block gives roughly 50 spikes.
    py::object hit = b.rng.attr("random")(shape).attr("__lt__")(kShare);
    // A second, independent draw sets each direction: below 0.5 gives -1, otherwise +1. It comes
    // after the hit draw, and that order keeps a seed's copy the same.
    py::object sign = np.attr("where")(b.rng.attr("random")(shape).attr("__lt__")(0.5), -1.0, 1.0);
    // Values not hit get an impulse of 0, so the array holds only -1, 0 or +1 before the kernel
    // scales it with kHeight and the column spread.
    auto impulses = tessil::as_f64(np.attr("where")(hit, sign, 0.0));
    const py::ssize_t rows = b.values.shape(0), k = b.values.shape(1);
    double* v = b.values.mutable_data();
    const double* n = impulses.data();
    const double* s = b.spread.data();
    // The GIL is released only after every numpy call, because from here on the kernel touches the
    // raw buffers alone.
    py::gil_scoped_release release;
    tessil::kernels::add_scaled_noise(v, rows, k, n, s, kHeight);
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Impulse-noise augmentor.";
    tessil::augmentor_class(
        m, "Noise", "seed",
        "Impulse noise: about one value in twenty of each target column (positions; None:\n"
        "every column) is moved up or down by three times the column's standard deviation.\n"
        "`seed` chooses the values and directions, so the same seed gives the same copy.",
        spikes);
}
