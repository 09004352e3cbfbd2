// Helpers for forecaster-based anomaly detectors: forecasting models created by algorithm
// name, initial training sizes, per-target training data with anomalies filled in, labels,
// votes and interval scores, time stamps and model copies.  `KestrinOutlierAids` is a
// namespace class; functions that need a detector's state take the detector as `caller_self`.
//
// The members live in tessil/outlier_aids_*.cpp; this module binds the names they read at call
// time and registers the class.
#include <string>

#include "tessil/fastcall_support.hpp"
#include "tessil/module.hpp"
#include "tessil/outlier_aids_interval_scores.hpp"
#include "tessil/outlier_aids_model_creation.hpp"
#include "tessil/outlier_aids_support.hpp"
#include "tessil/outlier_aids_time_stamps.hpp"
#include "tessil/outlier_aids_training_data.hpp"
#include "tessil/outlier_aids_window_sizing.hpp"

namespace py = pybind11;
using tessil::Args;
namespace aids = tessil::outlier_aids;

namespace {

// Each docstring below keeps a leading newline and the eight-space indentation of every line, and
// each is passed to exactly one registration in the class chain.
const char* kCreateModelDoc =
    "\n"
    "        Returns the model for the given algorithm.\n"
    "        :param caller_self: the calling detector\n"
    "        :param kw_args: all the parameters passed to the calling detector\n"
    "        :return: the created model; the model id and the model description are set on the\n"
    "        calling detector\n"
    "        ";

const char* kMajorityVoteDoc =
    "\n"
    "        Computes majority voting i.e., the labels occurs the most and returns that label. In "
    "case all are equal we return\n"
    "        it to be an anomaly.\n"
    "        :param anomaly_labels: array of anomaly labels 1, 0, -1\n"
    "        :return: Anomaly flag i.e., 1, 0 or -1. Returns None if empty array is passed.\n"
    "        ";

// Attached to compute_score_from_interval, a fast classmethod whose conf_interval defaults to
// 0.95, the same default compute_PI_multiplier has.
const char* kScoreDoc =
    "\n"
    "        :param prediction_interval: array of prediction interval with [low,high]\n"
    "        :param ground_truth: ground truth value\n"
    "        :return: unscaled score computed from prediction intervals\n"
    "        score = |GT-Mean|/sigma\n"
    "        ";

}  // namespace

TESSIL_MODULE(m) {
    // The members look these names up when they are called, so names bound to the module after
    // this line, such as np, logger or EXOGENOUS_MODELS, are still found.
    aids::use_names(tessil::global);

    // Libraries are stored as module attributes under these exact names because that is where the
    // call-time lookups reach them.
    m.attr("math") = py::module_::import("math");
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("logging") = py::module_::import("logging");
    m.attr("np") = py::module_::import("numpy");
    m.attr("datetime") = py::module_::import("datetime");
    // Also kept in a local because the same ndtri object is handed to remember_originals at the
    // end, once the class exists.
    py::object ndtri = py::module_::import("scipy.special").attr("ndtri");
    m.attr("ndtri") = ndtri;
    m.attr("MinMaxScaler") = py::module_::import("sklearn.preprocessing").attr("MinMaxScaler");
    // The forecasting library is reached through the package root at call time; its
    // `forecasters` module is loaded here so that it is an attribute of the package.
    py::module_::import("tessil_ts_libs.deps.quelt.forecasters");
    m.attr("tessil_ts_libs") = py::module_::import("tessil_ts_libs");

    // The logger is named after this module and set to WARNING, so info and debug records logged
    // through it are dropped unless the level is changed later.
    py::object logger = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
    logger.attr("setLevel")("WARNING");
    m.attr("logger") = logger;

    // get_exogenous_modelnames looks EXOGENOUS_MODELS up on every call, so it returns this same
    // set object of five names, and rebinding the module attribute changes what it returns.
    py::set exogenous;
    for (const char* name : {"arimax", "arimax_palr", "arimax_rsr", "arimax_rar", "arimax_dmlr"}) {
        exogenous.add(py::str(name));
    }
    m.attr("EXOGENOUS_MODELS") = exogenous;
    // The run-mode strings are exposed for callers; none of the registrations in this module read
    // them.
    m.attr("RUNMODE_BENCHMARK") = "benchmark";
    m.attr("RUNMODE_TEST") = "test";
    m.attr("RUNMODE_INTEGRATION") = "integration";

    using tessil::varkw;
    // One None object serves as the default of every optional parameter below: inmodle_array,
    // labels and kestrin_context.
    const py::none none;
    // Class attributes come first: -1, 1 and 0 are the anomaly, non-anomaly and unknown flags, the
    // same values majority_vote's docstring lists, MAX_ANOMALY_SCORE is 10^10 and SCORE_NOISE is
    // 1e-7. Methods registered with .method receive the calling detector as caller_self, and
    // classmethods get the class as cls, except compute_PI_multiplier, whose first parameter is
    // named self.
    py::object cls =
        tessil::ClassBuilder(m, aids::kClass)
            .attr("debug", py::bool_(false))
            .attr("ANOMALY", py::int_(-1))
            .attr("NON_ANOMALY", py::int_(1))
            .attr("UNKNOWN_ANOMALY", py::int_(0))
            .attr("MAX_ANOMALY_SCORE", py::int_(10000000000LL))
            .attr("SCORE_NOISE", py::float_(1e-07))
            .attr("INIT_SAMPLES_PER_MULTIPLIER", py::int_(2))
            .attr("get_anomaly_label",
                  tessil::fast_classmethod(TESSIL_MODULE_DOTTED,
                                           std::string(aids::kClass) + ".get_anomaly_label", "cls",
                                           {"flag"}, aids::anomaly_label))
            .classmethod("create_model", {"cls", "caller_self", varkw("kw_args")},
                         aids::create_model, kCreateModelDoc)
            .method("get_last_updated", {"caller_self", {"inmodle_array", none}},
                    aids::get_last_updated)
            .method("get_train_interval", {"caller_self"}, aids::get_train_interval)
            .classmethod(
                "get_anomaly_fill_val", {"cls", "vals", "labels"},
                [](Args& a) { return aids::anomaly_fill_val(a["cls"], a["vals"], a["labels"]); })
            .method("generate_ad_models",
                    {"caller_self", "X", "ts_col", "vals_df_array", {"labels", none}},
                    aids::generate_ad_models)
            .method("populate_data",
                    {"caller_self", "X", "ts_col", "vals_df_array", {"labels", none}},
                    aids::populate_data)
            .classmethod("majority_vote", {"cls", "anomaly_labels"}, aids::majority_vote,
                         kMajorityVoteDoc)
            .classmethod("get_exogenous_modelnames", {"cls"},
                         [](Args&) { return aids::global("EXOGENOUS_MODELS"); })
            .classmethod("get_arima_init_size", {"cls", "trial_ind", "data_len"},
                         aids::get_arima_init_size)
            .classmethod("get_model_id", {"cls", "algorithm_name", varkw("params")},
                         aids::get_model_id)
            .classmethod("get_init_samples",
                         {"cls",
                          "X",
                          {"kestrin_context", none},
                          {"init_perc", py::float_(0.25)},
                          {"upper_limit", py::int_(300)},
                          {"lower_limit", py::int_(10)}},
                         aids::get_init_samples)
            .classmethod("get_regular_season_periodicity",
                         {"cls",
                          "X",
                          {"kestrin_context", none},
                          {"sub_season_percent_delta", py::float_(0.0)},
                          {"max_num_seasons", py::int_(2)}},
                         aids::get_regular_season_periodicity)
            .classmethod("get_bats_init_samples", {"cls", "num_data_samples", "all_seasson_lens"},
                         aids::get_bats_init_samples)
            .attr("get_unixtimestamp",
                  tessil::fast_classmethod(TESSIL_MODULE_DOTTED,
                                           std::string(aids::kClass) + ".get_unixtimestamp", "cls",
                                           {"datetime_timestamp"},
                                           [](py::handle, const py::handle* args) {
                                               // The first handle is the class, so args[0] is
                                               // datetime_timestamp.
                                               return aids::unixtimestamp(args[0]);
                                           }))
            .classmethod("get_vectorize_unixts", {"cls"},
                         [](Args& a) -> py::object {
                             // A new callable is made on every call, and it holds its own
                             // reference to the class, so a converter obtained from one class
                             // keeps using that class.
                             py::object owner = a["cls"];
                             // The qualified name ends in .<locals>.convert, so the callable is
                             // named like a nested function; its one parameter is values.
                             return tessil::make_callable(
                                 TESSIL_MODULE_DOTTED,
                                 std::string(aids::kClass) +
                                     ".get_vectorize_unixts.<locals>.convert",
                                 {"values"}, [owner](Args& b) {
                                     return aids::vectorized_unixts(owner, b["values"]);
                                 });
                         })
            .classmethod("compute_PI_multiplier", {"self", {"conf_interval", py::float_(0.95)}},
                         aids::compute_PI_multiplier)
            .classmethod("average_listoflists", {"cls", "listoflist"}, aids::average_listoflists)
            .attr("compute_score_from_interval",
                  tessil::fast_classmethod(
                      TESSIL_MODULE_DOTTED,
                      std::string(aids::kClass) + ".compute_score_from_interval", "cls",
                      {"prediction_interval", "ground_truth", {"conf_interval", py::float_(0.95)}},
                      aids::compute_score_from_interval, kScoreDoc))
            .classmethod("get_models_copy", {"cls", "model", {"verbose", py::bool_(false)}},
                         aids::get_models_copy)
            .finish();

    // This must follow finish() because it needs the built class, and it receives the same ndtri
    // object bound as the module attribute above.
    aids::remember_originals(cls, ndtri);
}
