#include "tessil/pipeline_ensemble.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/kernels/ensemble_scores.hpp"
#include "tessil/parallel_support.hpp"
#include "tessil/pipeline_scoring.hpp"
#include "tessil/pipeline_windows.hpp"

namespace tessil::pipeline {

namespace {

py::object members_of(py::handle self) {
    py::object steps = self.attr("steps");
    if (steps.is_none() || py::len(steps) == 0) {
        tessil::raise(PyExc_ValueError, "DeepAD needs at least one PredAD in steps");
    }
    return steps;
}

// The members' scores or thresholds, each aligned on the most recent k rows, stacked into one
// contiguous (members, k, d) array.
py::array_t<double, py::array::c_style> aligned(const std::vector<py::object>& parts,
                                                py::ssize_t k) {
    py::list rows;
    for (const auto& part : parts) {
        const auto n = static_cast<py::ssize_t>(py::len(part));
        rows.append(slice_rows(part, n - k, n));
    }
    return tessil::as_f64(numpy().attr("stack")(rows));
}

// When the rows scored are the training rows, a member takes part in a target's scores only if
// its calibrated scale (of its errors on training rows it was not fitted on) is at most this many
// times the best member's.  A member that forecasts these very rows that much worse sees a spike
// at under a quarter of the best one's squared deviations, and its mean would hide the spike (on
// the airline passengers, trees that cannot follow the growth err two to four times as much as
// the linear members, and their scores pulled every spike below the threshold).  New rows keep
// every member: how the members rank on them is not measured, and the ensemble's spread of
// forecasters is what keeps it quiet there.
constexpr double kTrainingRowsScaleRatio = 2.0;

// Per member and target (members x columns, row-major), its calibrated scale (`scale_` widened
// by `tail_factor_`), when every member was calibrated on rows it was not fitted on and each has
// `columns` of them; otherwise empty.
std::vector<double> calibrated_scales(const py::list& members, py::ssize_t columns) {
    std::vector<double> out;
    for (auto member : members) {
        const bool unseen =
            py::bool_(tessil::getattr_or(member, "calibrated_on_unseen_rows_", py::bool_(false)));
        if (!unseen) return {};
        auto scale = tessil::as_f64(member.attr("scale_"));
        py::object tail = tessil::getattr_or(member, "tail_factor_", py::none());
        auto widen = tessil::as_f64(tail.is_none() ? py::object(py::float_(1.0)) : tail);
        if (scale.size() != columns || (widen.size() != 1 && widen.size() != columns)) return {};
        for (py::ssize_t j = 0; j < columns; ++j)
            out.push_back(scale.data()[j] * widen.data()[widen.size() == 1 ? 0 : j]);
    }
    return out;
}

// The ensemble's scores and thresholds: per row and target, the mean of its members' (see
// kernels/ensemble_scores.hpp for the member left out, and kTrainingRowsScaleRatio for the
// members taking part in the scores of the training rows).
Scored member_scores(py::handle self, py::handle X, py::handle pt) {
    py::list members = py::list(members_of(self));
    std::vector<py::object> scores, thresholds;
    py::ssize_t k = -1;
    for (auto member : members) {
        py::tuple st = member.attr("anomaly_score")(X, py::arg("prediction_type") = pt,
                                                    py::arg("return_threshold") = true);
        scores.push_back(st[0]);
        thresholds.push_back(st[1]);
        const auto n = static_cast<py::ssize_t>(py::len(st[0]));
        k = k < 0 ? n : std::min(k, n);
    }
    auto s = aligned(scores, k), t = aligned(thresholds, k);
    if (s.ndim() != t.ndim() || s.size() != t.size()) {
        tessil::raise(PyExc_ValueError, "members' scores and thresholds differ in shape");
    }
    // The members' (k, d) or (k,) shape, kept by the ensemble.
    std::vector<py::ssize_t> shape(s.shape() + 1, s.shape() + s.ndim());
    Scored out{py::array_t<double>(shape), py::array_t<double>(shape)};
    const py::ssize_t count = s.shape(0), cells = count > 0 ? s.size() / count : 0;
    const py::ssize_t columns = s.ndim() == 3 ? s.shape(2) : 1;
    const std::vector<double> scales =
        X.is_none() ? calibrated_scales(members, columns) : std::vector<double>{};
    std::vector<unsigned char> taking_part;
    if (!scales.empty()) {
        taking_part.resize(scales.size());
        tessil::kernels::members_near_best_scale(scales.data(), count, columns,
                                                 kTrainingRowsScaleRatio, taking_part.data());
    }
    {
        const double* sp = s.data();
        const double* tp = t.data();
        const unsigned char* part = taking_part.empty() ? nullptr : taking_part.data();
        double* os = out.scores.mutable_data();
        double* ot = out.thresholds.mutable_data();
        py::gil_scoped_release release;
        tessil::kernels::ensemble_scores(sp, tp, count, cells, columns, part, os, ot);
    }
    return out;
}

}  // namespace

py::object deepad_lookback(Args& a) {
    py::object steps = a.self().attr("steps");
    if (steps.is_none() || py::len(steps) == 0) return py::none();
    return steps[py::int_(0)].attr("lookback_win");
}

void deepad_set_lookback(Args& a) {
    py::object steps = a.self().attr("steps");
    if (steps.is_none()) return;
    for (auto member : steps) py::setattr(member, "lookback_win", a["value"]);
}

// Members fitted at once, at most (a bounded number, not every core).
constexpr long kDeepadFitThreads = 4;

py::object deepad_fit(Args& a) {
    py::object self = a.self();
    py::object steps = members_of(self);
    scoring_method_of(self.attr("scoring_method"));
    py::list members;
    py::set distinct;
    for (auto member : steps) {
        member.attr("set_anomaly_scoring_params")(
            py::arg("scoring_method") = self.attr("scoring_method"),
            py::arg("scoring_threshold") = self.attr("scoring_threshold"),
            py::arg("observation_window") = self.attr("observation_window"));
        members.append(member);
        distinct.add(py::int_(reinterpret_cast<std::uintptr_t>(member.ptr())));
    }
    // Members are fitted side by side, each with its libraries on one thread; a member listed
    // twice is one object, which two threads must not fit at once.
    const long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    const long workers =
        py::len(distinct) == py::len(members)
            ? std::min({kDeepadFitThreads, static_cast<long>(py::len(members)), cores})
            : 1;
    py::object X = a["X"];
    py::cpp_function fit_member([X](py::object member) { return member.attr("fit")(X); });
    tessil::run_one_thread_tasks(fit_member, members, workers);
    self.attr("n_members_") = py::len(steps);
    return self;
}

py::object deepad_anomaly_score(Args& a) {
    return scores_result(member_scores(a.self(), a["X"], a["prediction_type"]),
                         a["return_threshold"]);
}

py::object deepad_predict(Args& a) {
    return labels_of(member_scores(a.self(), a["X"], a["prediction_type"]));
}

py::object deepad_set_scoring(Args& a) {
    py::object self = a.self();
    set_scoring(a);
    py::object steps = self.attr("steps");
    if (!steps.is_none()) {
        for (auto member : steps) {
            member.attr("set_anomaly_scoring_params")(
                py::arg("scoring_method") = a["scoring_method"],
                py::arg("scoring_threshold") = a["scoring_threshold"],
                py::arg("observation_window") = a["observation_window"]);
        }
    }
    return self;
}

}  // namespace tessil::pipeline
