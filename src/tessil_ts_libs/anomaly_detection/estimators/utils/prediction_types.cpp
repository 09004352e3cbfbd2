// Stand-in: provides the PredictionTypes enumeration that the delivered modules import.
#include "tessil/module.hpp"

namespace py = pybind11;

TESSIL_MODULE(m) {
    m.doc() = "Prediction types of the anomaly pipelines.";
    py::list members;
    // Each member is named in upper case and its value is the lower-case string, for example
    // SLIDING = "sliding".
    for (const char* name : {"training", "batch", "sliding", "recent"}) {
        std::string upper = name;
        // The char is cast to unsigned char first, because passing a negative char value to
        // `std::toupper` is undefined behaviour.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        members.append(py::make_tuple(upper, name));
    }
    // Enum's functional API takes `module` to set `__module__`, so the class pickles and prints as
    // part of this module.
    py::object cls = tessil::import("enum.Enum")("PredictionTypes", members,
                                                 py::arg("module") = m.attr("__name__"));
    cls.attr("__doc__") =
        "Which rows an anomaly pipeline scores: TRAINING and BATCH every row (the training\n"
        "rows when no X is given), SLIDING every row of X, RECENT the last rows of X.";
    m.attr("PredictionTypes") = cls;
}
