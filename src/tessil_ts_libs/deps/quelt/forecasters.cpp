// Stand-in: provides the forecasting models and season selector that the delivered modules call.
//
// Every model learns from a series given with its time stamps and forecasts with prediction
// intervals:
//   fit(timestamps, values, exogenous=None)    learn from a history (kept until it is long enough)
//   update(timestamps, values, exogenous=None) absorb newer observations
//   predict(horizon=1, exogenous=None)         point forecasts of the next `horizon` steps
//   predict_interval(horizon=1, conf_interval=0.95, exogenous=None)   (horizon, 2) [low, high]
//   one_step_intervals(timestamps, values, conf_interval=0.95, exogenous=None)
//       the interval of each new value made before it is seen, absorbing the values in turn
//   is_initialized(), last_time_updated, average_interval
// Holt-Winters (`hws`) and BATS-style smoothing (`bats`) run on a native smoothing recursion;
// the ARIMA family (`arima`, `arma`, the `arimax` names) is fitted with statsmodels; `auto`
// picks the better of smoothing and ARMA on held-out one-step errors.
//
// The models live in tessil/quelt_*.cpp; this module registers their classes.
#include <utility>

#include "tessil/module.hpp"
#include "tessil/quelt_arima_models.hpp"
#include "tessil/quelt_model_choice.hpp"
#include "tessil/quelt_model_support.hpp"
#include "tessil/quelt_season_selector.hpp"
#include "tessil/quelt_smoothing_models.hpp"

namespace py = pybind11;
using tessil::Args;
namespace q = tessil::quelt;

TESSIL_MODULE(m) {
    const py::none none;
    const py::bool_ no(false), yes(true);
    auto is_initialized = [](Args& a) -> py::object { return py::bool_(q::initialized(a.self())); };
    const tessil::ParamList fit_params = {"self", "timestamps", "values", {"exogenous", none}};
    const tessil::ParamList predict_params = {
        "self", {"horizon", py::int_(1)}, {"exogenous", none}};
    const tessil::ParamList interval_params = {
        "self", {"horizon", py::int_(1)}, {"conf_interval", py::float_(0.95)}, {"exogenous", none}};
    const tessil::ParamList one_step_params = {
        "self", "timestamps", "values", {"conf_interval", py::float_(0.95)}, {"exogenous", none}};

    tessil::ClassBuilder(m, "SeasonSelector")
        .doc("Finds season lengths from the peaks of a series' autocorrelation.")
        .init({{"sub_season_percent_delta", py::float_(0.0)}})
        .method("get_multi_season_length", {"self", "max_num_seasons", "X"},
                q::get_multi_season_length,
                "Up to max_num_seasons season lengths of X, strongest first; [] when the series "
                "shows none.")
        .finish();
    m.attr("season_selector") = m.attr("SeasonSelector");

    // Every model class has the same methods; only their bodies differ.
    struct Bodies {
        tessil::Impl fit, update, predict, predict_interval, one_step_intervals;
    };
    auto model_class = [&](const char* name, const char* doc, tessil::ParamList params,
                           const Bodies& b) {
        return tessil::ClassBuilder(m, name)
            .doc(doc)
            .init(std::move(params))
            .method("fit", fit_params, b.fit)
            .method("update", fit_params, b.update)
            .method("predict", predict_params, b.predict)
            .method("predict_interval", interval_params, b.predict_interval)
            .method("one_step_intervals", one_step_params, b.one_step_intervals)
            .method("is_initialized", {"self"}, is_initialized)
            .finish();
    };
    const Bodies smoothing_bodies{q::smoothing_fit, q::smoothing_update, q::smoothing_predict,
                                  q::smoothing_predict_interval, q::smoothing_one_step};
    const Bodies arima_bodies{q::arima_fit, q::arima_update, q::arima_predict,
                              q::arima_predict_interval, q::arima_one_step};
    auto smoothing = [&](const char* name, const char* doc, tessil::ParamList params) {
        return model_class(name, doc, std::move(params), smoothing_bodies);
    };
    m.attr("hws") = smoothing(
        "HoltWintersForecaster",
        "Holt-Winters smoothing with an additive or multiplicative season.  The season length is "
        "samples_per_season, or found in the first number_of_samples values when "
        "is_season_length is false (or compute_seasonality is set).",
        {{"algorithm_type", py::str("additive")},
         {"samples_per_season", none},
         {"initial_training_seasons", py::int_(2)},
         {"is_season_length", yes},
         {"number_of_samples", none},
         {"compute_seasonality", no},
         {"error_history_length", none},
         {"use_full_error_history", no}});
    m.attr("bats") = smoothing(
        "BatsForecaster",
        "Additive seasonal smoothing of a Box-Cox transformed series (exponent chosen on the "
        "history unless box_cox_transform is False); the season is found in the first "
        "training_sample_size values.",
        {{"training_sample_size", none}, {"box_cox_transform", none}});
    // The BATS-style model reads its sizes under the smoothing model's names.
    py::object bats = m.attr("BatsForecaster");
    bats.attr("algorithm_type") = "additive";
    bats.attr("samples_per_season") = none;
    bats.attr("initial_training_seasons") = 2;
    bats.attr("is_season_length") = false;
    bats.attr("compute_seasonality") = true;
    bats.attr("number_of_samples") =
        py::module_::import("builtins")
            .attr("property")(tessil::make_callable(
                TESSIL_MODULE_DOTTED, "BatsForecaster.number_of_samples", {"self"},
                [](Args& a) { return a.self().attr("training_sample_size"); }));

    auto arima_class = [&](const char* name, const char* doc, tessil::ParamList params,
                           bool may_difference) {
        py::object cls = model_class(name, doc, std::move(params), arima_bodies);
        cls.attr("_may_difference") = may_difference;
        return cls;
    };
    m.attr("arima") = arima_class(
        "ArimaForecaster",
        "ARIMA(p, d, q) with the order of least AIC in the given ranges; d is found from the "
        "series unless given.",
        {{"min_training_data", none},
         {"error_horizon_length", none},
         {"use_full_error_history", none},
         {"force_model", none},
         {"p_min", py::int_(0)},
         {"p_max", py::int_(2)},
         {"d", none},
         {"q_min", py::int_(0)},
         {"q_max", py::int_(0)}},
        true);
    m.attr("arma") = arima_class(
        "ArmaForecaster", "ARMA(p, q) with a constant, the order of least AIC in the ranges.",
        {{"min_training_data", none},
         {"p_min", py::int_(0)},
         {"p_max", py::int_(2)},
         {"q_min", py::int_(0)},
         {"q_max", py::int_(0)}},
        false);
    py::object exogenous = arima_class(
        "ExogenousArimaForecaster",
        "Regression on exogenous columns with ARIMA errors (exogenous passed to fit, update and "
        "the forecasts).  disable_difference keeps the series undifferenced; diff_eta, a number "
        "between 0 and 1, is the lag-1 autocorrelation above which it is differenced (0.95 "
        "otherwise).",
        {{"disable_difference", no}, {"difference_all_data", no}, {"diff_eta", no}}, true);
    for (const char* name : {"arimax", "arimax_palr", "arimax_rsr", "arimax_rar", "arimax_dmlr"}) {
        m.attr(name) = exogenous;
    }

    py::object auto_cls = model_class(
        "AutoForecaster",
        "Chooses between Holt-Winters smoothing and ARMA by their one-step errors on the last "
        "fifth of the history, then forecasts with the winner.",
        {{"min_training_data", none}, {"error_history_length", none}},
        {q::auto_fit, q::auto_update, q::delegate("predict", {"horizon", "exogenous"}),
         q::delegate("predict_interval", {"horizon", "conf_interval", "exogenous"}),
         q::delegate("one_step_intervals",
                     {"timestamps", "values", "conf_interval", "exogenous"})});
    m.attr("auto") = auto_cls;
}
