// The checks that open `predict` and `transform` of a fitted estimator.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tessil {

namespace py = pybind11;

// NotFittedError ("This <name> instance is not fitted yet. Call 'fit' first.") unless `self`
// has the attribute `fitted`; then ValueError unless `cols` equals its `n_features_in_`.
void require_fitted_width(py::handle self, const char* fitted, const std::string& name,
                          py::ssize_t cols);

}  // namespace tessil
