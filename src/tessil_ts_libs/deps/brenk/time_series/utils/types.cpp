// Stand-in: provides the job enumerations and option actions that the delivered modules call.
// Enumerations of the anomaly-detection jobs, the argparse actions that turn option texts into
// their members, and the conversion of the look-back option.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

using Members = std::vector<std::pair<const char*, const char*>>;

// An `enum.Enum` subclass named `name`, bound in the module, that pickles by reference.
py::object define_enum(py::module_& m, const char* name, const Members& members, const char* doc) {
    // Each (name, value) pair becomes one tuple in the list handed to the functional Enum API, so
    // members keep the order given in `members`, and `Enum[name]` and `Enum(value)` both resolve.
    py::list items;
    for (const auto& [key, value] : members) items.append(py::make_tuple(key, value));
    py::object enum_type = py::module_::import("enum").attr("Enum");
    // Setting module and qualname lets pickle find the class by reference as an attribute of this
    // module. That lookup works only because the class is also bound on `m` just below.
    py::object cls =
        enum_type(name, items, py::arg("module") = m.attr("__name__"), py::arg("qualname") = name);
    cls.attr("__doc__") = doc;
    m.attr(name) = cls;
    return cls;
}

// An argparse action that stores, at the option's destination, the member of `enumeration`
// whose name is the option's text.
void define_action(py::module_& m, const char* name, py::object enumeration) {
    tessil::ClassBuilder(m, name)
        .bases({"argparse.Action"})
        .doc(std::string("Stores the member of ") +
             py::str(enumeration.attr("__name__")).cast<std::string>() +
             " named by the option's text.")
        .method("__call__",
                {"self", "parser", "namespace", "values", {"option_string", py::none()}},
                [enumeration](Args& a) -> py::object {
                    // `values` comes either as a member already, such as a default that argparse
                    // passes through, or as the option's text.
                    py::object values = a["values"];
                    py::object member;
                    if (py::isinstance(values, enumeration)) {
                        member = values;
                    } else {
                        py::dict by_name = enumeration.attr("__members__");
                        // Matching is by member name, not by value: for AnomalyExecutionModeType,
                        // "STREAM" is accepted but "Stream" is refused. Any non-string input is
                        // refused the same way.
                        if (!py::isinstance<py::str>(values) || !by_name.contains(values)) {
                            py::list names;
                            // Iterating `__members__` yields (name, member) pairs. Only the names
                            // go into the message, in definition order.
                            for (auto item : by_name) names.append(item.first);
                            py::object error_type =
                                py::module_::import("argparse").attr("ArgumentError");
                            py::str text = py::str("invalid choice: {!r} (choose from {})")
                                               .format(values, py::str(", ").attr("join")(names));
                            // ArgumentError takes the action as its first argument so argparse can
                            // name the option. Setting it as the pending Python error before
                            // throwing lets pybind11 hand this exact exception back to the parser.
                            py::object error = error_type(a.self(), text);
                            PyErr_SetObject(error_type.ptr(), error.ptr());
                            throw py::error_already_set();
                        }
                        member = by_name[values];
                    }
                    // The member is stored under the action's `dest`, the attribute argparse chose
                    // for the option.
                    py::setattr(a["namespace"], a.self().attr("dest"), member);
                    return py::none();
                })
        .finish();
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Enumerations and command-line conversions of the anomaly-detection jobs.";

    // Each enum class is kept here because the matching action below captures it by value. The
    // relationship and reconstruction enums are defined without an action, so their results are
    // not kept.
    py::object execution_mode =
        define_enum(m, "AnomalyExecutionModeType", {{"STREAM", "Stream"}, {"BATCH", "Batch"}},
                    "How a job splits its table: an ordered train/test split (Stream) or "
                    "training and scoring on every row (Batch).");
    // The values are the display texts, while argparse options name the upper-case keys, for
    // example "PREDAD" for PredAD.
    py::object algorithm = define_enum(m, "AnomalyAlgorithmType",
                                       {{"DEEPAD", "DeepAD"},
                                        {"PREDAD", "PredAD"},
                                        {"WINDOWAD", "WindowAD"},
                                        {"RELATIONSHIPAD", "RelationshipAD"},
                                        {"RECONSTRUCTAD", "ReconstructAD"}},
                                       "Family of anomaly pipelines a job runs.");
    py::object dag = define_enum(m, "TSPDAGType",
                                 {{"BENCHMARK_ML", "benchmark_ml"},
                                  {"EXT_ML", "ext_ml"},
                                  {"STATS", "stats"},
                                  {"DL", "dl"},
                                  {"TS_DL", "ts_dl"}},
                                 "Set of candidate forecasting pipelines searched by the "
                                 "prediction-based family.");
    py::object scoring = define_enum(m, "AnomalyScoringAlgorithmType",
                                     {{"CHISQUARE", "chisquare"},
                                      {"IID", "iid"},
                                      {"QSCORE", "qscore"},
                                      {"SLIDING_WINDOW", "sliding_window"},
                                      {"ADAPTIVE_SLIDING_WINDOW", "adaptive_sliding_window"},
                                      {"CONTEXTUAL_ANOMALY", "contextual_anomaly"}},
                                     "How prediction or reconstruction errors become anomaly "
                                     "scores, labels and thresholds.");
    py::object prediction = define_enum(m, "AnomalyScoringPredictionType",
                                        {{"TRAINING", "training"},
                                         {"RECENT", "recent"},
                                         {"BATCH", "batch"},
                                         {"SLIDING", "sliding"}},
                                        "Which rows a fitted anomaly pipeline scores.");
    py::object window = define_enum(m, "WindowADAlgorithmType",
                                    {{"ISOLATION_FOREST", "isolation_forest"},
                                     {"NEAREST_NEIGHBOR", "nearest_neighbor"},
                                     {"ELLIPTIC_ENVELOPE", "elliptic_envelope"},
                                     {"MIN_COV_DET", "min_cov_det"},
                                     {"ANOMALY_ENSEMBLER", "anomaly_ensembler"}},
                                    "Detector of the window-based family.");
    define_enum(m, "RelationshipADAlgorithmType", {{"GMM_L1", "gmm_l1"}},
                "Model of the relationship-based family.");
    define_enum(m, "ReconstructADAlgorithmType", {{"DNN_AE", "dnn_ae"}, {"CNN", "cnn"}},
                "Model of the reconstruction-based family.");

    // Action names are paired with enums by position here. WindowADAlgorithmType is served by
    // AnomalyEstimatorAction.
    define_action(m, "AnomalyExecutionModeAction", execution_mode);
    define_action(m, "AnomalyAlgoAction", algorithm);
    define_action(m, "DagAction", dag);
    define_action(m, "AnomalyScoringAlgoAction", scoring);
    define_action(m, "PredTypeAction", prediction);
    define_action(m, "AnomalyEstimatorAction", window);

    tessil::def_function(
        m, "lookback_win_type", {"text"},
        [](Args& a) -> py::object {
            py::object text = a["text"];
            py::object type_error = py::module_::import("argparse").attr("ArgumentTypeError");
            // None passes through unchanged, just as the text "none" does further down.
            if (text.is_none()) return py::none();
            // bool is tested before int because Python's bool is a subclass of int. Without this
            // check, True would become a window of 1.
            if (py::isinstance<py::bool_>(text)) {
                tessil::raise(type_error, "look-back window must be 'auto' or a whole number");
            }
            if (py::isinstance<py::int_>(text)) return py::int_(text);
            if (py::isinstance<py::float_>(text)) {
                // A float is accepted only when it is finite and whole: 12.0 gives 12, while 12.5,
                // nan and inf are refused.
                const double v = text.cast<double>();
                if (std::isfinite(v) && v == static_cast<double>(static_cast<long long>(v))) {
                    return py::int_(static_cast<long long>(v));
                }
                tessil::raise(type_error, "look-back window must be 'auto' or a whole number");
            }
            // Anything that is neither None, a number nor a string is refused at this point.
            if (!py::isinstance<py::str>(text)) {
                tessil::raise(type_error, "look-back window must be 'auto' or a whole number");
            }
            // Surrounding whitespace is stripped first. The lower-cased copy is used only to match
            // the keywords, so " AUTO " gives "auto", and int() receives the stripped,
            // original-case text.
            std::string s = py::str(text.attr("strip")());
            std::string lower = py::str(py::str(s).attr("lower")());
            if (lower == "auto") return py::str("auto");
            if (lower == "none") return py::none();
            // Parsing is left to Python's int(), so "+24", "-3" and "1_000" all convert, to 24, -3
            // and 1000.
            try {
                return py::module_::import("builtins").attr("int")(s);
            } catch (py::error_already_set& e) {
                // Only a ValueError from int() becomes the argparse type error below; any other
                // exception propagates unchanged.
                if (!e.matches(PyExc_ValueError)) throw;
            }
            // The message quotes the stripped text, so "abc " is reported as 'abc'.
            tessil::raise(type_error,
                          "invalid look-back window '" + s + "': use 'auto' or a whole number");
        },
        "Converts the text of the look-back option: 'auto' (any case) for an automatic choice, "
        "'none' for None, or a whole number.");
}
