// Binding of the autoregressive moving-average forecasting models (ARIMA, seasonal ARIMA): one
// model per target column of a table, fitted by regression and forecast recursively.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <string>

#include "tessil/kernels/arma_regression.hpp"
#include "tessil/module.hpp"

namespace tessil {

namespace py = pybind11;

// The lags of one target's model.
struct ArmaOrders {
    kernels::Lags ar;     // lags of the series
    kernels::Lags ma;     // lags of the innovations
    kernels::Lags diffs;  // differences taken first (1: regular, s: seasonal)
};

// The orders for a target series, from the instance's parameters.
using ArmaOrdersOf = std::function<ArmaOrders(py::handle self, const kernels::Series& y)>;

// Defines `name` with the given constructor parameters (which must include `target_columns` and
// `pred_win`), `fit(X, y=None)` and `predict(X=None, prediction_type="forecast")`.
py::object define_arma_model(py::module_& m, const char* name, const std::string& doc,
                             ParamList params, ArmaOrdersOf orders_of);

// Lags 1 to n.
kernels::Lags first_lags(long n);

// The instance's `order` as (p, d, q), each a whole number from 0 to 100 (ValueError otherwise).
std::array<long, 3> order_of(py::handle self);

}  // namespace tessil
