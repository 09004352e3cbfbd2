// Which out-of-line rows of a forecast can be repaired now.  Plain C++: no Python types.
//
// A row whose forecast error is far out of line is replaced, in the windows of the rows after it,
// by its forecast.  That forecast is only trustworthy when the row's own window holds no other
// out-of-line row still unrepaired: otherwise the replacement would carry that row's influence
// forward (a spike would reappear, through the forecasts it spoiled, up to a window length
// after it).  So rows are repaired in rounds, each round taking the earliest unrepaired
// out-of-line row of every cluster.
#pragma once

#include <cstddef>

namespace tessil::kernels {

// marked, repaired: (count x d) flags of the windows' paired rows, by target.  Sets chosen[i, j]
// for every marked, unrepaired row whose `history` preceding rows hold no marked, unrepaired row
// of the same target; returns how many were chosen.
inline std::ptrdiff_t repairable_rows(const unsigned char* marked, const unsigned char* repaired,
                                      std::ptrdiff_t count, std::ptrdiff_t d,
                                      std::ptrdiff_t history, unsigned char* chosen) {
    std::ptrdiff_t total = 0;
    for (std::ptrdiff_t j = 0; j < d; ++j) {
        std::ptrdiff_t last_open = -1;  // the latest marked, unrepaired row so far
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            const std::ptrdiff_t k = i * d + j;
            chosen[k] = 0;
            if (!marked[k] || repaired[k]) continue;
            if (last_open < 0 || i - last_open > history) {
                chosen[k] = 1;
                ++total;
            }
            last_open = i;
        }
    }
    return total;
}

// near: (count x d) flags of the rows within `history` rows after a marked row of the same
// target (the marked row itself included; with a `history` of 0, the marked rows alone).
inline void rows_within_reach(const unsigned char* marked, std::ptrdiff_t count, std::ptrdiff_t d,
                              std::ptrdiff_t history, unsigned char* near) {
    for (std::ptrdiff_t j = 0; j < d; ++j) {
        std::ptrdiff_t last = -1;  // the latest marked row so far
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            if (marked[i * d + j]) last = i;
            near[i * d + j] = last >= 0 && i - last <= history;
        }
    }
}

// Flags (count values) the windows that hold a chosen row, once it is replaced in the windows
// after it: those of the rows `lead` to `history` rows later.  Returns how many were flagged.
inline std::ptrdiff_t windows_holding(const unsigned char* chosen, std::ptrdiff_t count,
                                      std::ptrdiff_t d, std::ptrdiff_t lead, std::ptrdiff_t history,
                                      unsigned char* flagged) {
    for (std::ptrdiff_t w = 0; w < count; ++w) flagged[w] = 0;
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        bool any = false;
        for (std::ptrdiff_t j = 0; j < d; ++j) any = any || chosen[i * d + j];
        if (!any) continue;
        const std::ptrdiff_t stop = i + history < count - 1 ? i + history : count - 1;
        for (std::ptrdiff_t w = i + lead; w <= stop; ++w) flagged[w] = 1;
    }
    std::ptrdiff_t total = 0;
    for (std::ptrdiff_t w = 0; w < count; ++w) total += flagged[w];
    return total;
}

}  // namespace tessil::kernels
