// Scores of an ensemble from its members' scores.  Plain C++: no Python types.
#pragma once

#include <cmath>
#include <cstddef>

namespace tessil::kernels {

// An ensemble of at least this many members leaves out, in every cell, the member with the
// largest score: one member whose forecasts run away (a regressor past the range it was fitted
// on, or fed a spike it did not repair) cannot label a row alone, while three or more still
// pool.  A smaller ensemble keeps every member: of three, a level shift is often seen by one
// alone (the only one forecasting levels, while the others follow the shift one row later).
constexpr std::ptrdiff_t kFewestMembersToTrim = 4;

// scores, thresholds: (members x cells), row-major.  Writes each cell's mean score and mean
// threshold over its members, without the member of the largest score (the first of equal
// ones) when at least kFewestMembersToTrim take part.  `taking_part` (members x columns, or
// null for every member) says which members take part in the cells of each column, cell c
// being in column c % columns.  A cell with a NaN score keeps NaN as its score and the mean of
// all its thresholds, as a plain mean would.
inline void ensemble_scores(const double* scores, const double* thresholds, std::ptrdiff_t members,
                            std::ptrdiff_t cells, std::ptrdiff_t columns,
                            const unsigned char* taking_part, double* out_scores,
                            double* out_thresholds) {
    auto takes_part = [&](std::ptrdiff_t m, std::ptrdiff_t c) {
        return taking_part == nullptr || taking_part[m * columns + c % columns] != 0;
    };
    for (std::ptrdiff_t c = 0; c < cells; ++c) {
        std::ptrdiff_t count = 0;
        for (std::ptrdiff_t m = 0; m < members; ++m) count += takes_part(m, c) ? 1 : 0;
        std::ptrdiff_t left_out = -1;
        if (count >= kFewestMembersToTrim) {
            for (std::ptrdiff_t m = 0; m < members; ++m) {
                if (!takes_part(m, c)) continue;
                const double s = scores[m * cells + c];
                if (std::isnan(s)) {
                    left_out = -1;
                    break;
                }
                if (left_out < 0 || s > scores[left_out * cells + c]) left_out = m;
            }
        }
        double score_sum = 0.0, threshold_sum = 0.0;
        for (std::ptrdiff_t m = 0; m < members; ++m) {
            if (m == left_out || !takes_part(m, c)) continue;
            score_sum += scores[m * cells + c];
            threshold_sum += thresholds[m * cells + c];
        }
        const double kept = static_cast<double>(left_out < 0 ? count : count - 1);
        out_scores[c] = score_sum / kept;
        out_thresholds[c] = threshold_sum / kept;
    }
}

// Which members take part in the scores of the rows they were calibrated on: per column, those
// whose calibrated scale (members x columns, row-major) is at most `ratio` times the smallest
// finite one.  Every member takes part in a column with no finite scale.
inline void members_near_best_scale(const double* scales, std::ptrdiff_t members,
                                    std::ptrdiff_t columns, double ratio,
                                    unsigned char* taking_part) {
    for (std::ptrdiff_t j = 0; j < columns; ++j) {
        double best = INFINITY;
        for (std::ptrdiff_t m = 0; m < members; ++m) {
            const double s = scales[m * columns + j];
            if (std::isfinite(s) && s < best) best = s;
        }
        for (std::ptrdiff_t m = 0; m < members; ++m) {
            const double s = scales[m * columns + j];
            taking_part[m * columns + j] = !std::isfinite(best) || s <= ratio * best ? 1 : 0;
        }
    }
}

}  // namespace tessil::kernels
