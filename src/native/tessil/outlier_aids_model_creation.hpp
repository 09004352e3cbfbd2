// Forecasting models created by algorithm name (`KestrinOutlierAids.create_model`) and their
// model ids (`get_model_id`).
#pragma once

#include "tessil/module.hpp"

namespace tessil::outlier_aids {

// `get_model_id(cls, algorithm_name, **params)`: "st_" and the digits of the algorithm's
// settings.
py::object get_model_id(Args& a);

// `create_model(cls, caller_self, **kw_args)`: a new forecasting model of the algorithm named in
// kw_args; the model id and description are written on the caller.
py::object create_model(Args& a);

}  // namespace tessil::outlier_aids
