// Initial training windows of the forecasting models.
#pragma once

#include "tessil/module.hpp"

namespace tessil::outlier_aids {

// `get_regular_season_periodicity(cls, X, kestrin_context, sub_season_percent_delta,
// max_num_seasons)`: (period, season lengths); period 1 when no season is found.
py::object get_regular_season_periodicity(Args& a);

// `get_bats_init_samples(cls, num_data_samples, all_seasson_lens)`.
py::object get_bats_init_samples(Args& a);

// `get_init_samples(cls, X, kestrin_context, init_perc, upper_limit, lower_limit)`:
// (window, half the window, BATS samples, period).
py::object get_init_samples(Args& a);

// `get_arima_init_size(cls, trial_ind, data_len)`.
py::object get_arima_init_size(Args& a);

}  // namespace tessil::outlier_aids
