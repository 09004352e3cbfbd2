// Season lengths of a series, for the season selector and the smoothing models.
#pragma once

#include <vector>

#include "tessil/quelt_model_support.hpp"

namespace tessil::quelt {

// Up to `max_seasons` season lengths of x, strongest first.
std::vector<py::ssize_t> seasons_of(const py::array_t<double, py::array::c_style>& x,
                                    py::ssize_t max_seasons, double tolerance);

// `SeasonSelector.get_multi_season_length(self, max_num_seasons, X)`.
py::object get_multi_season_length(Args& a);

}  // namespace tessil::quelt
