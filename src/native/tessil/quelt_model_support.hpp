// What the forecasting models of `tessil_ts_libs.deps.quelt.forecasters` share: series and
// settings read from Python values, and the time and readiness bookkeeping of every model.
// (The methods every model offers are listed in the module file, deps/quelt/forecasters.cpp.)
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "tessil/estimator.hpp"
#include "tessil/module.hpp"

namespace tessil::quelt {

namespace py = pybind11;

// The module whose model classes the automatic choice builds its candidates from.
constexpr const char* kForecastersModule = "tessil_ts_libs.deps.quelt.forecasters";

// The shortest history any model trains on.
constexpr py::ssize_t kMinSamples = 8;
// Counts beyond any series length (they make a model wait for ever, and never overflow).
constexpr py::ssize_t kHuge = 1000000000000000;

double to_double(py::handle v);

// A 1-D float64 copy of a series (list, array or one column).
py::array_t<double, py::array::c_style> series(py::handle values);

// A count setting as an integer: `fallback` for None or NaN, +-kHuge beyond 1e15.
py::ssize_t count_or(py::handle v, py::ssize_t fallback);

// The normal quantile of a two-sided confidence level strictly between 0 and 1.
double z_value(py::handle conf);

bool initialized(py::handle self);
// Raises ValueError naming the samples the model still needs.
void require_initialized(py::handle self);

// Time bookkeeping shared by every model: the last stamp seen and the mean step between them.
void note_times(py::handle self, py::handle timestamps, py::ssize_t n_values);

// The learning state of a model, set when it first sees data (the constructor stores only the
// settings).
void init_bookkeeping(py::handle self);

// np.concatenate((a, b)).
py::object concat(py::handle a, py::handle b);

}  // namespace tessil::quelt
