// The ARIMA family (`arima`, `arma`, the `arimax` names): the methods of its model classes.
#pragma once

#include "tessil/quelt_model_support.hpp"

namespace tessil::quelt {

py::object arima_fit(Args& a);
py::object arima_update(Args& a);
py::object arima_predict(Args& a);
py::object arima_predict_interval(Args& a);
py::object arima_one_step(Args& a);

}  // namespace tessil::quelt
