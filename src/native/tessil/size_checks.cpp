/*
 * Checks size settings before allocation. block_table_width multiplies with overflow checks and
 * caps the cell count at whatever float64 byte count fits in ssize_t. refuse_far_beyond rejects
 * sizes above (length + 1) * 1000. Each raises ValueError naming the setting.
 */
#include "tessil/size_checks.hpp"

#include <string>

#include "tessil/module.hpp"

namespace tessil {

namespace {

constexpr py::ssize_t kFarBeyondFactor = 1000;

}  // namespace

py::ssize_t block_table_width(py::ssize_t rows, py::ssize_t blocks, py::ssize_t cols,
                              const char* name) {
    py::ssize_t width = 0, cells = 0;
    // Dividing by sizeof(double) keeps cells * 8 bytes within PY_SSIZE_T_MAX without another
    // multiplication.
    constexpr auto max_cells = PY_SSIZE_T_MAX / static_cast<py::ssize_t>(sizeof(double));
    if (__builtin_mul_overflow(blocks, cols, &width) ||
        __builtin_mul_overflow(rows, width, &cells) || cells > max_cells) {
        raise(PyExc_ValueError, std::string(name) + "=" + std::to_string(blocks) +
                                    " makes an output of " + std::to_string(rows) + " rows x " +
                                    std::to_string(blocks) + " x " + std::to_string(cols) +
                                    " columns, too large for any array; lower " + name + ".");
    }
    return width;
}

void refuse_far_beyond(py::ssize_t size, py::ssize_t length, const char* name, const char* input) {
    // A negative length counts as zero, giving a limit of 1000.
    const py::ssize_t bounded = length < 0 ? 0 : length;
    if (bounded >= PY_SSIZE_T_MAX / kFarBeyondFactor - 1) return;  // then nothing is far beyond
    // For example, length 5 gives a limit of 6000, so a size of 6001 is refused.
    const py::ssize_t limit = (bounded + 1) * kFarBeyondFactor;
    if (size <= limit) return;
    raise(PyExc_ValueError, std::string(name) + "=" + std::to_string(size) +
                                " is far beyond what " + input + " of " + std::to_string(length) +
                                " values could need (at most " + std::to_string(limit) +
                                "); lower " + name + ".");
}

}  // namespace tessil
