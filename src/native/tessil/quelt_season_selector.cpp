// Season lengths from the peaks of a series' autocorrelation.
#include "tessil/quelt_season_selector.hpp"

#include "tessil/kernels/season_lengths.hpp"
#include "tessil/quelt_model_support.hpp"

namespace tessil::quelt {

namespace k = tessil::kernels;

std::vector<py::ssize_t> seasons_of(const py::array_t<double, py::array::c_style>& x,
                                    py::ssize_t max_seasons, double tolerance) {
    std::vector<std::ptrdiff_t> found;
    const double* data = x.data();
    const py::ssize_t n = x.shape(0);
    {
        // The kernel reads x's buffer without the GIL; the caller's reference keeps x alive for
        // that time.
        py::gil_scoped_release release;
        found = k::season_lengths(data, n, max_seasons, tolerance);
    }
    // The kernel's ptrdiff_t lengths are converted to py::ssize_t by the range constructor.
    return {found.begin(), found.end()};
}

py::object get_multi_season_length(Args& a) {
    auto x = series(a["X"]);
    const py::ssize_t wanted = tessil::count_of(a["max_num_seasons"], "max_num_seasons");
    // The tolerance is read from the selector's sub_season_percent_delta attribute and must cast
    // to a double.
    const double tolerance = a["self"].attr("sub_season_percent_delta").cast<double>();
    py::list out;
    for (py::ssize_t s : seasons_of(x, wanted, tolerance)) out.append(s);
    return out;
}

}  // namespace tessil::quelt
