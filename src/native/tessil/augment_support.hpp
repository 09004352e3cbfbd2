// Binding-level helpers shared by the augmentor blocks: parameters, column selection and the
// repeatable perturbation of the target columns of a table.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <functional>

#include "tessil/module.hpp"

namespace tessil {

namespace py = pybind11;

// A (rows, k) float64 block of target values, the spread (standard deviation) of each of its
// columns, and a numpy Generator seeded by the augmentor's seed.
struct TargetBlock {
    py::array_t<double> values;
    py::array_t<double> spread;
    py::object rng;
};

// Adds factor * spread[j] * noise[i, j] to the block (noise: an array of the block's shape).
void add_noise(TargetBlock& block, py::handle noise, double factor);

// feature_columns=None, target_columns=None, then the seed parameter (`random_state` or
// `seed`, default 42).
ParamList augmentor_params(const char* seed_name);

// A class with that constructor, `fit(x, y=None)` (checks the target columns, returns self)
// and `transform(x)`: a copy of x (a DataFrame stays a DataFrame) whose target columns
// (positions; None: every column) are replaced by the block after `perturb` changed it in
// place.  The same seed gives the same perturbation.
py::object augmentor_class(py::module_& m, const char* name, const char* seed_name,
                           const std::string& doc, std::function<void(TargetBlock&)> perturb);

}  // namespace tessil
