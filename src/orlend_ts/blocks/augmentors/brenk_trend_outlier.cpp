// Stand-in: provides the TrendOutlier augmentor that the delivered modules call.
#include <algorithm>

#include "tessil/augment_support.hpp"
#include "tessil/kernels/perturbation.hpp"

namespace py = pybind11;

namespace {

// A ramp over a tenth of the rows, rising to three standard deviations.
constexpr double kHeight = 3.0;

void ramp(tessil::TargetBlock& b) {
    const py::ssize_t rows = b.values.shape(0), k = b.values.shape(1);
    const py::ssize_t length = std::max<py::ssize_t>(1, rows / 10);
    const py::ssize_t start = b.rng.attr("integers")(0, rows - length + 1).cast<py::ssize_t>();
    double* v = b.values.mutable_data();
    const double* s = b.spread.data();
    py::gil_scoped_release release;
    tessil::kernels::add_ramp(v, rows, k, start, length, s, kHeight);
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Trend-outlier augmentor.";
    tessil::augmentor_class(
        m, "TrendOutlier", "random_state",
        "Adds a trend outlier: over a tenth of the rows, starting at a row drawn with\n"
        "`random_state`, the target columns (positions; None: every column) drift away in a\n"
        "straight line up to three times their standard deviation.  The same seed gives the\n"
        "same copy.",
        ramp);
}
