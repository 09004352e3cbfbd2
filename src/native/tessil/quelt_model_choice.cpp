// The automatic choice between smoothing and ARMA by held-out one-step errors.
#include "tessil/quelt_model_choice.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessil/quelt_model_support.hpp"

namespace tessil::quelt {

py::object auto_fit(Args& a) {
    py::object self = a.self();
    auto x = series(a["values"]);
    init_bookkeeping(self);
    note_times(self, a["timestamps"], x.shape(0));
    self.attr("_history") = x;
    self.attr("_stamps") = tessil::numpy().attr("asarray")(a["timestamps"]);
    py::object module = py::module_::import(kForecastersModule);
    const py::ssize_t n = x.shape(0);
    const py::ssize_t needed = std::max(kMinSamples, count_or(self.attr("min_training_data"), 0));
    self.attr("_needed_samples") = needed;
    if (n < needed) return self;
    py::object stamps = self.attr("_stamps");
    // Each candidate learns on the first four fifths and is judged by its one-step errors on
    // the rest.  Its own minimum is bounded by those four fifths: a history just long enough
    // for this model must still leave the candidates enough to learn from.
    const py::ssize_t cut = n - std::max<py::ssize_t>(1, n / 5);
    auto make = [&](int which, py::ssize_t samples) -> py::object {
        if (which == 0) {
            return module.attr("hws")(
                py::arg("is_season_length") = false, py::arg("number_of_samples") = samples,
                py::arg("error_history_length") = self.attr("error_history_length"));
        }
        return module.attr("arma")(py::arg("min_training_data") = samples);
    };
    std::vector<std::pair<double, int>> judged;
    for (int which = 0; which < 2; ++which) {
        py::object candidate = make(which, std::min(needed, cut));
        try {
            candidate.attr("fit")(stamps[py::slice(0, cut, 1)], x[py::slice(0, cut, 1)]);
            if (!py::bool_(candidate.attr("is_initialized")())) continue;
            py::object held_x = x[py::slice(cut, n, 1)];
            auto iv = tessil::as_f64(
                candidate.attr("one_step_intervals")(stamps[py::slice(cut, n, 1)], held_x));
            auto held = tessil::as_f64(held_x);
            double total = 0.0;
            for (py::ssize_t i = 0; i < held.shape(0); ++i) {
                const double mid = (iv.data()[2 * i] + iv.data()[2 * i + 1]) / 2.0;
                total += (held.data()[i] - mid) * (held.data()[i] - mid);
            }
            if (std::isfinite(total)) judged.emplace_back(total, which);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // The best judged candidate learns on everything.  A season found in the whole history may
    // ask for more of it than the four fifths did, so should the winner not take, the next
    // one does, and candidates that could not be judged come last.
    std::stable_sort(judged.begin(), judged.end(),
                     [](const auto& l, const auto& r) { return l.first < r.first; });
    std::vector<int> order;
    for (const auto& j : judged) order.push_back(j.second);
    for (int which = 0; which < 2; ++which) {
        if (std::find(order.begin(), order.end(), which) == order.end()) order.push_back(which);
    }
    std::optional<py::error_already_set> failure;
    for (int which : order) {
        py::object model = make(which, needed);
        try {
            model.attr("fit")(stamps, x);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!failure) failure = e;
            continue;
        }
        if (py::bool_(model.attr("is_initialized")())) {
            self.attr("chosen_model_") = model;
            self.attr("_initialized") = true;
            return self;
        }
    }
    if (failure) throw *failure;
    return self;
}

py::object auto_update(Args& a) {
    py::object self = a.self();
    if (!py::hasattr(self, "_time_count")) return self.attr("fit")(a["timestamps"], a["values"]);
    if (!initialized(self)) {
        py::object stamps =
            concat(self.attr("_stamps"), tessil::numpy().attr("asarray")(a["timestamps"]));
        py::object values = concat(self.attr("_history"), series(a["values"]));
        return self.attr("fit")(stamps, values);
    }
    auto x = series(a["values"]);
    note_times(self, a["timestamps"], x.shape(0));
    self.attr("chosen_model_").attr("update")(a["timestamps"], x);
    return self;
}

tessil::Impl delegate(const char* method, std::vector<const char*> names) {
    return [method, names](Args& a) -> py::object {
        require_initialized(a.self());
        py::dict kwargs;
        for (const char* n : names) kwargs[n] = a[n];
        if (std::string(method) == "one_step_intervals") {
            note_times(a.self(), a["timestamps"], series(a["values"]).shape(0));
        }
        return a.self().attr("chosen_model_").attr(method)(**kwargs);
    };
}

}  // namespace tessil::quelt
