// Perturbed copies of a table from the jitter, noise and trend-outlier augmentors.
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

py::object get_perturbed_data(Args& a) {
    py::list perturbed_mr;
    py::list augmentors;
    for (const char* name : {"Jitter", "Noise", "TrendOutlier"}) {
        augmentors.append(tessil::global(name));
    }
    py::object x = a["x"];
    // range() rejects what is not an integer count before any augmentor is made.
    py::object repetitions = py::module_::import("builtins").attr("range")(0, a["repeatations"]);
    py::object noise = tessil::global("Noise");
    py::object add = py::module_::import("operator").attr("add");
    for (auto i : repetitions) {
        for (auto augmentor : augmentors) {
            py::object seed = add(a["random_state"], i);
            py::dict kwargs;
            kwargs["feature_columns"] = a["feature_columns"];
            kwargs["target_columns"] = a["target_columns"];
            if (augmentor.equal(noise)) {
                kwargs["seed"] = seed;
            } else {
                kwargs["random_state"] = seed;
            }
            py::object fitted = augmentor(**kwargs).attr("fit")(x);
            perturbed_mr.append(fitted.attr("transform")(x));
        }
    }
    return perturbed_mr;
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("Jitter") = tessil::import("orlend_ts.blocks.augmentors.brenk_jitter.Jitter");
    m.attr("Noise") = tessil::import("orlend_ts.blocks.augmentors.brenk_noise.Noise");
    m.attr("TrendOutlier") =
        tessil::import("orlend_ts.blocks.augmentors.brenk_trend_outlier.TrendOutlier");

    tessil::def_function(
        m, "get_perturbed_data",
        {"x",
         "feature_columns",
         "target_columns",
         {"repeatations", py::int_(1)},
         {"random_state", py::int_(5)}},
        get_perturbed_data,
        "Perturbed copies of x: for each repetition i, Jitter, Noise and TrendOutlier, each\n"
        "seeded with random_state + i (Noise as `seed`, the others as `random_state`), fitted\n"
        "on x and applied to it.  Returns the 3 * repeatations outputs, repetition by\n"
        "repetition.");
}
