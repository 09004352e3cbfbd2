// Perturbed copies of a table from the jitter, noise and trend-outlier augmentors.
#include <string>

#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Every repetition adds one copy of the table per augmentor: a count whose copies no machine's
// memory could hold (256 TiB) is refused before the first copy is made.
void refuse_more_copies_than_memory_holds(py::handle count, py::handle x, std::size_t per_round) {
    // The byte estimate is worked out in Python integers, so a huge count cannot overflow a C++
    // integer before the comparison.
    const py::int_ kMostBytes(1LL << 48);
    // Input without a `size` attribute counts as one cell, so only the copy count itself is
    // bounded. Example: a 1000 × 10 array has `size` 10000; with 3 repetitions and 3 augmentors
    // that gives 3 · 3 · 10000 · 8 = 720000 bytes, far below the limit.
    py::object cells = tessil::getattr_or(x, "size", py::int_(1));
    py::object bytes = py::reinterpret_borrow<py::object>(count) * py::int_(per_round) * cells *
                       py::int_(sizeof(double));
    // A zero or negative count gives a product of 0 or less and passes; `range()` then yields no
    // repetitions.
    if (bytes > kMostBytes) {
        tessil::raise(PyExc_ValueError,
                      "repeatations=" + std::string(py::str(count)) + " asks for more perturbed " +
                          "copies of the table than any memory holds; lower repeatations.");
    }
}

py::object get_perturbed_data(Args& a) {
    py::list perturbed_mr;
    py::list augmentors;
    // This order fixes the order of the output within each repetition: Jitter, then Noise, then
    // `TrendOutlier`.
    for (const char* name : {"Jitter", "Noise", "TrendOutlier"}) {
        augmentors.append(tessil::global(name));
    }
    py::object x = a["x"];
    // range() rejects what is not an integer count before any augmentor is made.
    py::object repetitions = py::module_::import("builtins").attr("range")(0, a["repeatations"]);
    // `stop` of `range(0, n)` is `n` itself, so the check sees the count exactly as the caller
    // gave it.
    refuse_more_copies_than_memory_holds(repetitions.attr("stop"), x, augmentors.size());
    py::object noise = tessil::global("Noise");
    // `operator.add` computes `random_state + i` with Python's own addition, whatever numeric type
    // `random_state` holds.
    py::object add = py::module_::import("operator").attr("add");
    for (auto i : repetitions) {
        for (auto augmentor : augmentors) {
            py::object seed = add(a["random_state"], i);
            py::dict kwargs;
            kwargs["feature_columns"] = a["feature_columns"];
            kwargs["target_columns"] = a["target_columns"];
            // Noise is recognised by comparing it to the class object, because it takes its seed
            // under the keyword `seed` and the other two take `random_state`.
            if (augmentor.equal(noise)) {
                kwargs["seed"] = seed;
            } else {
                kwargs["random_state"] = seed;
            }
            // A fresh augmentor is made for every repetition. It is fitted on x and then applied
            // to that same x, so each copy keeps x's rows.
            py::object fitted = augmentor(**kwargs).attr("fit")(x);
            // At the defaults (`repeatations` 1, `random_state` 5) the list holds three outputs,
            // all seeded with 5. With `repeatations` 2 it holds six, and the last three are seeded
            // with 6.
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
