/*
 * Fits and queries the estimator steps of a pipeline over look-back windows. fit_steps clones
 * self.steps into a fresh scikit-learn Pipeline, fits it with library threads bounded by data size
 * and machine load, and stores it as model_. predict_steps reads that model_, so it needs a prior
 * fit_steps.
 */
#include "tessil/pipeline_steps.hpp"

#include "tessil/convert.hpp"
#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"
#include "tessil/pipeline_threads.hpp"

namespace tessil::pipeline {

py::object fit_steps(py::handle self, py::handle W, py::handle Y) {
    py::object steps = self.attr("steps");
    if (steps.is_none() || py::len(steps) == 0) {
        tessil::raise(PyExc_ValueError,
                      "steps must be a non-empty list of (name, estimator) pairs");
    }
    py::object model = tessil::cloned_pipeline(steps, true);
    py::object y = py::none();
    if (!Y.is_none()) {
        y = py::reinterpret_borrow<py::object>(Y);
        // A single target of shape (count, 1) is flattened to (count,), the 1-D form scikit-learn
        // estimators take for one target.
        if (y.attr("shape")[py::int_(1)].cast<long>() == 1) y = y.attr("ravel")();
    }
    bounded_threads(W, [&] { return model.attr("fit")(W, y); });
    py::setattr(self, "model_", model);
    return model;
}

py::object predict_steps(py::handle self, py::handle W, py::ssize_t ntargets) {
    py::object raw =
        tessil::sized_threads(W, [&] { return self.attr("model_").attr("predict")(W); });
    py::object pred = numpy().attr("asarray")(raw, py::arg("dtype") = "float64");
    // Predictions come back as (count,) for one target; the reshape gives every case the (count,
    // ntargets) shape.
    return pred.attr("reshape")(py::len(W), ntargets);
}

}  // namespace tessil::pipeline
