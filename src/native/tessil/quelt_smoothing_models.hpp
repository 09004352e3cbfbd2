// Holt-Winters (`hws`) and BATS-style (`bats`) smoothing: the methods of both model classes.
#pragma once

#include "tessil/quelt_model_support.hpp"

namespace tessil::quelt {

py::object smoothing_fit(Args& a);
py::object smoothing_update(Args& a);
py::object smoothing_predict(Args& a);
py::object smoothing_predict_interval(Args& a);
py::object smoothing_one_step(Args& a);

}  // namespace tessil::quelt
