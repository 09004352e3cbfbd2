// Checks of sizes taken from settings, made before anything of that size is allocated: a size
// setting far beyond its input must end in a Python error naming the setting, not in a wrapped
// product, a C++ allocation message or a process killed for memory.
#pragma once

#include <pybind11/pybind11.h>

namespace tessil {

namespace py = pybind11;

// The width `blocks * cols` of a fresh (rows x width) float64 table whose column blocks are set
// by the setting `name`; ValueError naming the setting when the width or the table's byte count
// overflows.
py::ssize_t block_table_width(py::ssize_t rows, py::ssize_t blocks, py::ssize_t cols,
                              const char* name);

// ValueError naming the setting `name` when `size` is far beyond anything an input of `length`
// values could need (more than a thousand times as many, plus a thousand).  `input` says what
// the length counts, e.g. "a fitted series".
void refuse_far_beyond(py::ssize_t size, py::ssize_t length, const char* name, const char* input);

}  // namespace tessil
