// Labelling rule of the negative-sample detector.  Plain C++; no Python types.
#pragma once

#include <cstddef>

namespace tessil::kernels {

// Applies, to each score, four replacements in this order: below the threshold -> 0, above 0
// -> 1, equal to 1 -> -1, equal to 0 -> 1.  A score at or above the threshold and above 0
// becomes -1, other scores in [0, 1] become 1, and a NaN score stays NaN.
inline void label_reaching_threshold(double* scores, std::ptrdiff_t n, double threshold) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double s = scores[i];
        if (s < threshold) s = 0.0;
        if (s > 0.0) s = 1.0;
        if (s == 1.0) s = -1.0;
        if (s == 0.0) s = 1.0;
        scores[i] = s;
    }
}

}  // namespace tessil::kernels
