// Forecasting models created by algorithm name, with the model id and description recorded on
// the calling detector.
#include "tessil/outlier_aids_model_creation.hpp"

#include <initializer_list>
#include <string>

#include "tessil/outlier_aids_support.hpp"

namespace tessil::outlier_aids {

namespace {

// A missing key reads as None, so a test against None below also matches an absent key, while a
// test against False does not.
py::object item_or_none(const py::dict& d, const char* key) {
    return d.contains(key) ? py::object(d[key]) : py::object(py::none());
}

}  // namespace

// Runs fixed tests on the lowercased name and the params, and each test that passes appends its
// digit. Several digits can stack, and an unmatched algorithm gives plain "st_". Comparisons use
// Python equality, so an int 0 passes a test against False.
py::object get_model_id(Args& a) {
    py::dict params = a["params"];
    std::string id = "st_";
    py::object name = a["algorithm_name"].attr("lower")();
    py::object f = py::bool_(false), t = py::bool_(true), none = py::none();
    // The four Holt-Winters tests are independent: additive with compute_seasonality False,
    // use_full_error_history False, is_season_length False and a number_of_samples gives "st_16".
    if (eq(name, py::str("hw"))) {
        auto kind = [&] { return item_or_none(params, "algorithm_type").attr("lower")(); };
        auto item = [&](const char* k) { return item_or_none(params, k); };
        if (eq(kind(), py::str("additive")) && eq(item("compute_seasonality"), f) &&
            eq(item("use_full_error_history"), f)) {
            id += "1";
        }
        // Here use_full_error_history must be None or absent, unlike the additive test above,
        // which needs False.
        if (eq(kind(), py::str("multiplicative")) && eq(item("compute_seasonality"), f) &&
            eq(item("use_full_error_history"), none)) {
            id += "2";
        }
        // The min_training_data road of create_hw passes is_season_length False and a
        // number_of_samples but no compute_seasonality, so it yields "st_6" for additive and
        // "st_7" for multiplicative.
        if (eq(kind(), py::str("additive")) && eq(item("is_season_length"), f) &&
            !item("number_of_samples").is_none()) {
            id += "6";
        }
        if (eq(kind(), py::str("multiplicative")) && eq(item("is_season_length"), f) &&
            !item("number_of_samples").is_none()) {
            id += "7";
        }
    }
    if (eq(name, py::str("bats")) && eq(item_or_none(params, "box_cox_transform"), f)) id += "3";
    // Digit 4 needs min_training_data exactly -1. create_model's arima road produces that when the
    // scaled fraction comes to 0 or less, e.g. the default 0.999999 with one sample gives int 0,
    // which is replaced by -1.
    if (eq(name, py::str("arima")) && eq(item_or_none(params, "use_full_error_history"), t) &&
        eq(item_or_none(params, "force_model"), t) &&
        eq(item_or_none(params, "min_training_data"), py::int_(-1))) {
        id += "4";
    }
    if (eq(name, py::str("autoforecaster"))) id += "5";
    return py::str(id);
}

namespace {

// One accepted keyword of an algorithm, read by build_arguments. Brace lists fill the fields in
// order, so {"samples_per_season", true, true, 2, true} is sized, replaced by 2 and capped at a
// half.
struct Key {
    const char* name;
    // Whether a value below 1 is a fraction of the detector's _totalsamples, to be turned into a
    // count.
    bool sized = false;
    // Replacement of a scaled result of 0 or less (none when `replace` is false).
    bool replace = false;
    long long replacement = 0;
    bool cap_half = false;  // a fraction above 0.5 is first capped at 0.5
};

// The argument dictionary of one algorithm: each listed key present in kw_args with a value
// other than None, sized keys given as a fraction below 1 scaled by the detector's sample count.
py::dict build_arguments(const py::dict& kw, py::handle caller, std::initializer_list<Key> keys) {
    py::dict out;
    for (const Key& k : keys) {
        if (!kw.contains(k.name)) continue;
        py::object v = kw[k.name];
        if (v.is_none()) continue;
        // Values of 1 or more, and fractions when _totalsamples is None, fall through unchanged to
        // the plain copy below. A value that can't be ordered against 1 raises TypeError from lt.
        if (k.sized && lt(v, py::int_(1))) {
            py::object total = caller.attr("_totalsamples");
            if (!total.is_none()) {
                if (k.cap_half && gt(v, py::float_(0.5))) v = py::float_(0.5);
                // Rounding to 14 decimals before int() keeps float noise from losing a whole
                // sample. 0.29 * 100 is 28.999999999999996, which int() alone would cut to 28, but
                // this gives 29. Real fractions still truncate: 0.999999 * 100 gives 99.
                py::object scaled = to_int(builtin("round")(v * total, 14));
                // Checked after scaling, so a tiny fraction such as 0.001 of 100 samples (int 0)
                // becomes the replacement instead of 0.
                if (k.replace && !gt(scaled, py::int_(0))) scaled = py::int_(k.replacement);
                out[k.name] = scaled;
                continue;
            }
        }
        out[k.name] = v;
    }
    return out;
}

// Where both are called, this runs after suffix_names, so the description carries the suffixed
// algorithm name. The id goes through the class as the module binds it, so a rebound get_model_id
// is the one used.
void record(py::handle caller, py::handle algorithm, const py::dict& arguments) {
    caller.attr("model_id") = aids().attr("get_model_id")(algorithm, **arguments);
    caller.attr("model_description") =
        py::object(caller.attr("algorithm")) + py::str("_") + py::str(arguments);
}

// Appends "_<algorithm_type>" to the detector's algorithm and model names unless both already
// hold an underscore.
void suffix_names(py::handle caller, const py::dict& arguments) {
    py::str underscore("_");
    if (!contains(caller.attr("algorithm"), underscore) ||
        !contains(caller.attr("model_name"), underscore)) {
        // Both create_hw roads put algorithm_type into arguments before this call. The same suffix
        // goes onto both names together.
        py::object tail = underscore + arguments["algorithm_type"];
        caller.attr("algorithm") = py::object(caller.attr("algorithm")) + tail;
        caller.attr("model_name") = py::object(caller.attr("model_name")) + tail;
    }
}

py::object create_hw(py::handle caller, py::dict& kw, py::handle algorithm) {
    // A given min_training_data takes its own road: it fixes number_of_samples and ignores the
    // other Holt-Winters keywords.
    if (kw.contains("min_training_data")) {
        py::object given = kw["min_training_data"];
        py::object n = given;
        // A fraction from 0.99 up to 1 means all samples. A smaller fraction scales the total with
        // int() truncation, e.g. 0.5 of 200 gives 100. A value of 1 or more is taken as a count.
        // The second test sees the updated n, but its given < 0.99 can't hold once the first has
        // fired.
        if (lt(n, py::int_(1)) && ge(given, py::float_(0.99))) n = caller.attr("_totalsamples");
        if (lt(n, py::int_(1)) && lt(given, py::float_(0.99))) {
            n = to_int(py::object(caller.attr("_totalsamples")) * n);
        }
        // Counts above one million are capped at one million.
        if (gt(n, py::int_(1000000))) n = py::int_(1000000);
        py::dict args;
        args["algorithm_type"] =
            kw.contains("algorithm_type") ? py::object(kw["algorithm_type"]) : py::str("additive");
        args["number_of_samples"] = n;
        // The unscaled value is kept in args only for the id and description; hws receives just
        // the three keywords below.
        args["min_training_data"] = given;
        args["is_season_length"] = py::bool_(false);
        suffix_names(caller, args);
        record(caller, algorithm, args);
        return forecasters().attr("hws")(py::arg("is_season_length") = false,
                                         py::arg("number_of_samples") = to_int(n),
                                         py::arg("algorithm_type") = args["algorithm_type"]);
    }
    // samples_per_season and error_history_length are sized with a half cap and a floor of 2, so
    // 0.8 of 100 samples becomes 50 and 0.001 becomes 2.
    py::dict args = build_arguments(kw, caller,
                                    {{"samples_per_season", true, true, 2, true},
                                     {"initial_training_seasons"},
                                     {"algorithm_type"},
                                     {"compute_seasonality"},
                                     {"error_history_length", true, true, 2, true},
                                     {"use_full_error_history"}});
    py::object total = caller.attr("_totalsamples");
    if (!args.contains("samples_per_season")) {
        // The default season is a quarter of the samples, e.g. 25 for 100, or 2 when there is no
        // sample count. The default is also written into the caller's all_args.
        py::object sps =
            total.is_none() ? py::object(py::int_(2)) : to_int(total * py::float_(0.25));
        args["samples_per_season"] = sps;
        caller.attr("all_args")[py::str("samples_per_season")] = sps;
    }
    if (!args.contains("initial_training_seasons")) {
        py::object sps = args["samples_per_season"];
        py::object seasons = py::int_(2);
        if (!total.is_none() && !sps.is_none()) {
            py::object whole = to_int(sps);
            // Only a zero season can reach this, from the default int(total * 0.25) with fewer
            // than 4 samples. A given value of 0 or less was already replaced by 2 during scaling.
            if (!py::bool_(whole)) {
                tessil::raise(PyExc_ValueError,
                              "Holt-Winters needs at least 4 training samples to size its "
                              "seasons (a season of a quarter of the samples), got " +
                                  std::string(py::str(total)));
            }
            // Seasons are int(total / season length), e.g. 100 samples with 25 per season gives 4.
            seasons = to_int(total / whole);
        }
        args["initial_training_seasons"] = seasons;
        caller.attr("all_args")[py::str("initial_training_seasons")] = seasons;
    }
    // Whatever algorithm_type kw_args gave is overwritten by the caller's own attribute before
    // naming and recording.
    args["algorithm_type"] = caller.attr("algorithm_type");
    suffix_names(caller, args);
    record(caller, algorithm, args);
    return forecasters().attr("hws")(**args);
}

}  // namespace

// Exogenous algorithms return early and leave model_id and model_description untouched. Every
// other road records both on the caller before building the model.
py::object create_model(Args& a) {
    py::object caller = a["caller_self"];
    py::dict kw = a["kw_args"];
    py::object algorithm = kw["algorithm"];
    py::object f = py::bool_(false);
    py::object disable =
        kw.contains("disable_difference") ? py::object(kw["disable_difference"]) : f;
    py::object all_data =
        kw.contains("difference_all_data") ? py::object(kw["difference_all_data"]) : f;
    py::object eta = kw.contains("diff_eta") ? py::object(kw["diff_eta"]) : f;
    py::object name = algorithm.attr("lower")();
    for (const char* exo : {"arimax", "arimax_palr", "arimax_rsr", "arimax_rar", "arimax_dmlr"}) {
        if (eq(name, py::str(exo))) {
            return forecasters().attr(exo)(py::arg("disable_difference") = disable,
                                           py::arg("difference_all_data") = all_data,
                                           py::arg("diff_eta") = eta);
        }
    }
    if (eq(name, py::str("hw"))) return create_hw(caller, kw, algorithm);
    // The default fraction for the training sizes below; with 100 samples it scales to
    // int(99.9999) = 99, one short of all.
    const py::float_ nearly_all(0.999999);
    if (eq(name, py::str("arima"))) {
        // Inserted only when the key is absent. A key present with None is dropped by
        // build_arguments instead, leaving the forecaster's own default.
        if (!kw.contains("min_training_data")) kw["min_training_data"] = nearly_all;
        py::dict args = build_arguments(kw, caller,
                                        {{"error_horizon_length", true, true, 2},
                                         {"use_full_error_history"},
                                         {"force_model"},
                                         {"min_training_data", true, true, -1},
                                         {"p_min"},
                                         {"p_max"},
                                         {"d"},
                                         {"q_min"},
                                         {"q_max"}});
        record(caller, algorithm, args);
        return forecasters().attr("arima")(**args);
    }
    if (eq(name, py::str("arma"))) {
        if (!kw.contains("min_training_data")) kw["min_training_data"] = nearly_all;
        py::dict args = build_arguments(
            kw, caller,
            {{"min_training_data", true, true, -1}, {"p_min"}, {"p_max"}, {"q_min"}, {"q_max"}});
        record(caller, algorithm, args);
        return forecasters().attr("arma")(**args);
    }
    if (eq(name, py::str("bats"))) {
        if (!kw.contains("training_sample_size")) kw["training_sample_size"] = nearly_all;
        py::dict args =
            build_arguments(kw, caller, {{"training_sample_size", true}, {"box_cox_transform"}});
        // Reached only when kw_args held training_sample_size as None, since the default was
        // inserted above. The value is then all samples, or 8 when there is no count.
        if (!args.contains("training_sample_size")) {
            py::object total = caller.attr("_totalsamples");
            args["training_sample_size"] = total.is_none() ? py::object(py::int_(8)) : total;
        }
        record(caller, algorithm, args);
        return forecasters().attr("bats")(**args);
    }
    if (eq(name, py::str("autoforecaster"))) {
        if (!kw.contains("min_training_data")) kw["min_training_data"] = nearly_all;
        py::dict args = build_arguments(
            kw, caller,
            {{"min_training_data", true, true, 2}, {"error_history_length", true, true, 2}});
        // Absent only when kw_args gave None, in which case all samples are used. A value below 8
        // is raised to 8, so the scaling floor of 2 ends as 8: 5 samples scale to 4, which becomes
        // 8. An unscaled 0.999999 with no sample count also becomes 8.
        if (!args.contains("min_training_data")) {
            py::object total = caller.attr("_totalsamples");
            args["min_training_data"] = total;
            caller.attr("all_args")[py::str("min_training_data")] = total;
        } else if (lt(args["min_training_data"], py::int_(8))) {
            args["min_training_data"] = py::int_(8);
        }
        record(caller, algorithm, args);
        return forecasters().attr("auto")(**args);
    }
    // Reached for any lowercased name not matched above.
    tessil::raise(PyExc_ValueError, "Unknown Algorithm");
}

}  // namespace tessil::outlier_aids
