// The automatic choice (`auto`): the better of smoothing and ARMA on held-out one-step errors.
#pragma once

#include <vector>

#include "tessil/quelt_model_support.hpp"

namespace tessil::quelt {

py::object auto_fit(Args& a);
py::object auto_update(Args& a);

// A method that forwards the named arguments to the chosen model's `method`.
tessil::Impl delegate(const char* method, std::vector<const char*> names);

}  // namespace tessil::quelt
