// Time stamps, update times and model copies.
#pragma once

#include "tessil/module.hpp"

namespace tessil::outlier_aids {

// `get_unixtimestamp(cls, datetime_timestamp)`: integer POSIX seconds.
py::object unixtimestamp(py::handle value);

// The element-wise `get_unixtimestamp` of `cls` over an array of time values.
py::object vectorized_unixts(py::handle cls, py::handle values);

// `get_last_updated(caller_self, inmodle_array)` and `get_train_interval(caller_self)`.
py::object get_last_updated(Args& a);
py::object get_train_interval(Args& a);

// `get_models_copy(cls, model, verbose)`: pickled copies.
py::object get_models_copy(Args& a);

}  // namespace tessil::outlier_aids
