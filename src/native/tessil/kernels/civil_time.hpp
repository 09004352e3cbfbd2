// Reading "YYYY-MM-DD HH:MM:SS" texts and plain integer texts into seconds.  Plain C++.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

namespace tessil::kernels {

// Days from 1970-01-01 to the given proleptic Gregorian date.
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

inline bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline unsigned days_in_month(std::int64_t y, unsigned m) {
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Seconds since 1970-01-01 00:00:00 of a text in exactly the form "YYYY-MM-DD HH:MM:SS" (19
// characters, every field zero-padded), read as if it were UTC.  False for any other text or
// an impossible date or time.
inline bool parse_civil_seconds(const char* s, std::size_t n, std::int64_t& out) {
    if (n != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
        return false;
    }
    auto digits = [s](std::size_t at, std::size_t len, unsigned& v) {
        v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
        }
        return true;
    };
    unsigned y, mo, d, h, mi, se;
    if (!digits(0, 4, y) || !digits(5, 2, mo) || !digits(8, 2, d) || !digits(11, 2, h) ||
        !digits(14, 2, mi) || !digits(17, 2, se)) {
        return false;
    }
    // Seconds 60 and 61 pass the text form but name no valid time.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 ||
        se > 59) {
        return false;
    }
    out = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
    return true;
}

// A text of ASCII digits with an optional sign (no spaces, no underscores) that fits in 64
// bits.  False for anything else; the caller then takes the general road.
inline bool parse_plain_integer(const char* s, std::size_t n, std::int64_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (n > 0 && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == n || n - i > 18) return false;
    std::int64_t v = 0;
    for (; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = negative ? -v : v;
    return true;
}

// Seconds east of UTC of the machine's local time at POSIX time u (localtime_r), or false when
// the C library cannot tell or the local date falls outside the years 1 to 9999 (the
// interpreter's datetime refuses those, so a conversion that passes them fails there too).
inline bool local_offset(std::int64_t u, std::int64_t& offset) {
    const time_t tt = static_cast<time_t>(u);
    struct tm tm_local;
    if (localtime_r(&tt, &tm_local) == nullptr) return false;
    const long year = static_cast<long>(tm_local.tm_year) + 1900;
    if (year < 1 || year > 9999) return false;
    offset = tm_local.tm_gmtoff;
    return true;
}

// POSIX seconds of a wall-clock time given as seconds since 1970-01-01 read as UTC (`naive`),
// taken as local time of the machine.  Where a wall-clock time happens twice the earlier
// reading is taken; inside a gap the later one.  False when the C library cannot convert.
inline bool local_wall_to_posix(std::int64_t naive, std::int64_t& out) {
    const std::int64_t max_fold = 24 * 3600;
    std::int64_t a, b, o;
    if (!local_offset(naive, a)) return false;
    const std::int64_t u1 = naive - a;
    if (!local_offset(u1, o)) return false;
    const std::int64_t t1 = u1 + o;
    if (t1 == naive) {
        const std::int64_t earlier = u1 - max_fold;
        if (!local_offset(earlier, b)) return false;
        if (a == b) {
            out = u1;
            return true;
        }
    } else {
        b = o;
    }
    const std::int64_t u2 = naive - b;
    if (!local_offset(u2, o)) return false;
    if (u2 + o == naive) {
        out = u2;
        return true;
    }
    if (t1 == naive) {
        out = u1;
        return true;
    }
    out = u1 > u2 ? u1 : u2;
    return true;
}

}  // namespace tessil::kernels
