// Stand-in: provides the forecasting model ARIMAModel that the delivered modules call.
#include "tessil/estimator.hpp"
#include "tessil/forecast_model_support.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;

// Registers ARIMAModel with defaults pred_win 1 and order (2, 1, 1). The lambda turns the
// instance's order into lag sets. It never reads the series argument, so the lags depend only on
// order.
TESSIL_MODULE(m) {
    m.doc() = "Autoregressive integrated moving-average forecaster.";
    tessil::define_arma_model(
        m, "ARIMAModel",
        "ARIMA(p, d, q) forecaster of each target column.\n\n"
        "`order` = (p, d, q): the series is differenced d times, then an ARMA(p, q) model with\n"
        "an intercept is fitted by regression on its lags and on innovations estimated by a\n"
        "long autoregression (Hannan-Rissanen).  Forecasts run the model forward with zero\n"
        "future innovations and undo the differencing.",
        {{"target_columns", tessil::zero_list()},
         {"pred_win", py::int_(1)},
         {"order", py::make_tuple(2, 1, 1)}},
        [](py::handle self, const tessil::kernels::Series&) {
            // p, d and q all come from the instance's order attribute, read each time the lambda
            // runs rather than fixed at construction.
            const auto [p, d, q] = tessil::order_of(self);
            tessil::ArmaOrders orders;
            orders.ar = tessil::first_lags(p);
            // d differences, each at lag 1. For the default order (2, 1, 1) diffs holds one 1, the
            // AR part uses the first 2 lags and the MA part the first lag.
            orders.diffs = tessil::kernels::Lags(static_cast<std::size_t>(d), 1);
            orders.ma = tessil::first_lags(q);
            return orders;
        });
}
