/*
 * Builds scikit-learn style augmentor classes whose `transform` returns a copy of a table with its
 * target columns perturbed. `augmentor_class` assembles each class from the `augmentor_params`
 * constructor. Its `fit` only checks the target columns through `target_positions`. Its
 * `transform` runs `perturbed_copy`, which pulls the target columns into a float64 `TargetBlock`,
 * computes each column's spread in the native kernel, and seeds a numpy Generator from the seed
 * attribute. It then lets the caller's `perturb` rewrite the block in place and writes the block
 * back into a copy of the input.
 */
#include "tessil/augment_support.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/kernels/perturbation.hpp"
#include "tessil/pipeline_support.hpp"

namespace tessil {

// Parameter order is feature_columns, target_columns, then the seed parameter named by seed_name,
// and each is given None here.
ParamList augmentor_params(const char* seed_name) {
    py::object none = py::none();
    return {{"feature_columns", none}, {"target_columns", none}, {seed_name, none}};
}

namespace {

// The input goes through frame_values and numpy.asarray, so it must become a 2-D table, and
// all_positions(ncols) is handed to column_positions as the fallback selection.
py::list target_positions(py::handle self, py::handle x) {
    py::object table = numpy().attr("asarray")(frame_values(py::reinterpret_borrow<py::object>(x)));
    if (table.attr("ndim").cast<int>() != 2) {
        raise(PyExc_ValueError, "x must be a 2-D table of rows and columns");
    }
    const auto ncols = table.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    PositionRules rules;
    rules.reject_text = true;
    Positions cols = column_positions(self.attr("target_columns"), ncols, "target_columns",
                                      all_positions(ncols), rules);
    py::list out;
    for (auto c : cols) out.append(c);
    return out;
}

py::object perturbed_copy(py::handle self, py::handle x,
                          const std::function<void(TargetBlock&)>& perturb, const char* seed_name) {
    py::object np = numpy();
    py::object pd = pandas();
    py::list cols = target_positions(self, x);
    const bool frame = py::isinstance(x, pd.attr("DataFrame"));
    py::object values = frame ? x.attr("to_numpy")() : np.attr("asarray")(x);
    // Indexing with (all rows, position list) gives values[:, cols], a (rows, k) block in the
    // order of cols.
    py::object taken =
        values.attr("__getitem__")(py::make_tuple(py::slice(0, py::len(values), 1), cols));
    TargetBlock block;
    block.values = f64_copy(taken);
    const py::ssize_t rows = block.values.shape(0), k = block.values.shape(1);
    block.spread = new_f64(k);
    // A new Generator is made from the seed on every transform call, so two transforms with the
    // same seed and input draw the same noise.
    block.rng = np.attr("random").attr("default_rng")(self.attr(seed_name));
    {
        const double* v = block.values.data();
        double* s = block.spread.mutable_data();
        // The raw pointers are taken while the GIL is still held, and only the pure native spread
        // kernel runs without it.
        py::gil_scoped_release release;
        kernels::column_spreads(v, rows, k, s);
    }
    // With zero rows or zero target columns, perturb is never called and the copy keeps the
    // original values.
    if (rows > 0 && k > 0) perturb(block);
    if (frame) {
        py::object out = x.attr("copy")();
        // isetitem writes by position, so column labels and the untouched columns stay as they
        // were, and the new frame takes the copy's index to align row by row.
        out.attr("isetitem")(
            cols, pd.attr("DataFrame")(block.values, py::arg("index") = out.attr("index")));
        return out;
    }
    // Array input comes back as float64 even when the input held integers.
    py::object out = np.attr("array")(values, py::arg("dtype") = "float64");
    out.attr("__setitem__")(py::make_tuple(py::slice(0, rows, 1), cols), block.values);
    return out;
}

}  // namespace

// The transform lambda captures perturb and its own std::string copy of the seed name, so it does
// not depend on the caller's seed_name pointer.
py::object augmentor_class(py::module_& m, const char* name, const char* seed_name,
                           const std::string& doc, std::function<void(TargetBlock&)> perturb) {
    std::string seed = seed_name;
    return ClassBuilder(m, name)
        .bases({"sklearn.base.BaseEstimator"})
        .doc(doc)
        .init(augmentor_params(seed_name))
        .method("fit", {"self", "x", {"y", py::none()}},
                [](Args& a) -> py::object {
                    // fit ignores y and keeps no state, and it only raises when x or
                    // target_columns do not fit the rules above.
                    target_positions(a.self(), a["x"]);
                    return a.self();
                })
        .method("transform", {"self", "x"},
                [perturb, seed](Args& a) -> py::object {
                    return perturbed_copy(a.self(), a["x"], perturb, seed.c_str());
                })
        .finish();
}

}  // namespace tessil
