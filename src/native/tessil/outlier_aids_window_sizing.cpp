// Initial training windows: the season search, the BATS sample count, the initial sizes and
// the ARIMA trial sizes.
#include "tessil/outlier_aids_window_sizing.hpp"

#include "tessil/outlier_aids_support.hpp"
#include "tessil/sequence_support.hpp"

namespace tessil::outlier_aids {

namespace {

// The smallest training window the forecasting models accept.
constexpr long long kMinTrainingSamples = 8;

}  // namespace

// Gives (1, None) when the season selector raises, and (1, seasons) when it finds none. Otherwise
// the period is the longest season found.
py::object get_regular_season_periodicity(Args& a) {
    py::object per = py::int_(1);
    py::object seasons = py::none();
    try {
        py::object selector = forecasters().attr("season_selector")(a["sub_season_percent_delta"]);
        seasons = selector.attr("get_multi_season_length")(a["max_num_seasons"], a["X"]);
        if (py::len(seasons) > 0) {
            // This sorts the selector's list in place, so the tuple returned carries the lengths
            // in ascending order.
            seasons.attr("sort")();
            per = seasons[py::int_(-1)];
        }
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        global("logger").attr("warning")("Cannot find seasons");
    }
    return py::make_tuple(per, seasons);
}

// Without season lengths the result is min(n, 1000). For example, n = 5000 with lengths [24, 168]:
// base 1000, span 2·168 = 336, increment ≈ 1000 + 587, the lesser of that and the span is 336, and
// the base floor lifts it to 1000.
py::object get_bats_init_samples(Args& a) {
    py::object n = a["num_data_samples"];
    py::object given = a["all_seasson_lens"];
    py::object base = py::int_(1000);
    if (given.is_none()) return gt(n, base) ? base : n;
    // The caller's list stays as it was: the lengths are sorted in a copy.
    py::list lens = builtin("sorted")(given);
    const std::size_t count = py::len(lens);
    // With at most one season the base is 2200, and with no season the span stays 2, so the base
    // floor settles the result.
    if (count <= 1) base = py::int_(2200);
    if (!gt(n, base)) return n;
    py::object span = py::int_(2);
    if (count > 0) {
        py::object largest = lens[count - 1];
        py::object twice = to_int(py::int_(2) * largest);
        span = lt(twice, n) ? twice : largest;
    }
    py::object increment = base + to_int(n / global("np").attr("log")(n));
    py::object candidate = lt(increment, n) ? increment : n;
    py::object result = lt(candidate, span) ? candidate : span;
    if (gt(base, result)) result = base;
    const py::int_ limit(2200);
    // The 2200 cap applies only with several seasons, because with one the base already floors the
    // result at 2200.
    if (count > 1 && gt(n, limit) && gt(result, limit)) result = limit;
    const py::int_ cap(300000);
    return gt(result, cap) ? py::object(cap) : result;
}

// For example, a period of 24 with lower limit 8 gives window max(8, 48) = 48 and half 24.
py::object get_init_samples(Args& a) {
    py::object cls = a["cls"];
    py::object X = a["X"];
    const py::int_ length(py::len(X));
    auto found =
        tessil::unpack(cls.attr("get_regular_season_periodicity")(
                           py::arg("X") = X, py::arg("kestrin_context") = a["kestrin_context"]),
                       2);
    py::object per = found[0];
    py::object bats = cls.attr("get_bats_init_samples")(length, found[1]);
    // The BATS count is never below 8 samples.
    if (lt(bats, py::int_(8))) bats = py::int_(8);
    py::object lower = a["lower_limit"];
    py::object window;
    // Only a period of -1 sizes the window as a share of the data, and only that branch is capped
    // by upper_limit.
    if (ne(per, py::int_(-1))) {
        py::object twice = py::int_(2) * to_int(per);
        window = gt(lower, twice) ? lower : twice;
    } else {
        py::object share = to_int(py::int_(py::len(X)) * a["init_perc"]);
        window = gt(lower, share) ? lower : share;
        if (gt(window, a["upper_limit"])) window = a["upper_limit"];
    }
    py::object half = to_int(window / py::int_(2));
    return py::make_tuple(window, half, bats, per);
}

// For example, data_len 400000 caps the base at 300000, so trial 1 gives 300000 − 100000 = 200000
// and trial 3 gives 0, floored to 8. Trial 4 returns -1.
py::object get_arima_init_size(Args& a) {
    py::object trial = a["trial_ind"];
    py::object length = a["data_len"];
    const py::int_ cap_limit(300000);
    py::object cap = gt(length, cap_limit) ? py::object(cap_limit) : length;
    if (eq(trial, py::int_(4))) return py::int_(-1);
    py::object size = cap - to_int(trial * length / py::int_(4));
    // Later trials would shrink the window below anything a model can train on.
    if (lt(size, py::int_(kMinTrainingSamples))) size = py::int_(kMinTrainingSamples);
    return size;
}

}  // namespace tessil::outlier_aids
