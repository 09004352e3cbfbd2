// Stand-in: provides the forecasting model SARIMAModel that the delivered modules call.
#include <string>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/forecast_model_support.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;

namespace {

// Seasons are looked for up to this lag, and must show this much autocorrelation.
constexpr std::ptrdiff_t kLongestSeason = 400;
constexpr double kSeasonEvidence = 0.3;

}  // namespace

// Registers SARIMAModel with defaults order (1, 0, 1) and season_length None, which means the
// season is searched for in the training series.
TESSIL_MODULE(m) {
    m.doc() = "Seasonal autoregressive integrated moving-average forecaster.";
    tessil::define_arma_model(
        m, "SARIMAModel",
        "Seasonal ARIMA(p, d, q)(1, 1, 1)_s forecaster of each target column.\n\n"
        "The series is differenced once at the season length s, then d times more; an ARMA\n"
        "model on its lags 1..p and s and on the innovations' lags 1..q and s is fitted by\n"
        "regression (Hannan-Rissanen).  `season_length` None finds s from the autocorrelation\n"
        "of the series' steps (lags 2 to 400); without a clear season the model is ARIMA(p,\n"
        "d, q).",
        {{"target_columns", tessil::zero_list()},
         {"pred_win", py::int_(1)},
         {"order", py::make_tuple(1, 0, 1)},
         {"season_length", py::none()}},
        [](py::handle self, const tessil::kernels::Series& y) {
            const auto [p, d, q] = tessil::order_of(self);
            py::object given = self.attr("season_length");
            std::ptrdiff_t season = 0;
            if (given.is_none()) {
                // The search stops at the smaller of 400 and a third of the series, so at least
                // three seasons fit. 900 points search up to 300; 1500 points up to 400.
                season = tessil::kernels::dominant_season(
                    y,
                    std::min<std::ptrdiff_t>(kLongestSeason,
                                             static_cast<std::ptrdiff_t>(y.size()) / 3),
                    kSeasonEvidence);
            } else {
                // A given season must read as a whole number of at least 2; anything else raises,
                // quoting the value's repr.
                const auto v = tessil::maybe_index(given);
                if (!v || *v < 2) {
                    tessil::raise(PyExc_ValueError,
                                  "season_length must be None or a whole number of at least 2; "
                                  "got " +
                                      py::repr(given).cast<std::string>());
                }
                season = static_cast<std::ptrdiff_t>(*v);
            }
            tessil::ArmaOrders orders;
            orders.ar = tessil::first_lags(p);
            orders.ma = tessil::first_lags(q);
            // A season under 2 adds no seasonal terms, so the model falls back to ARIMA(p, d, q).
            if (season >= 2) {
                orders.diffs.push_back(season);
                // Lag s is added only when it is not already among the first p (or q) lags, so no
                // lag appears twice. With p = q = 1 and s = 12 both parts use lags {1, 12}, and
                // diffs becomes {12} followed by d ones.
                if (season > p) orders.ar.push_back(season);
                if (season > q) orders.ma.push_back(season);
            }
            // The d ordinary differences come after the seasonal one in diffs.
            for (long i = 0; i < d; ++i) orders.diffs.push_back(1);
            return orders;
        });
}
