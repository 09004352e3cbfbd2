/*
 * Collects the items of any Python iterable into exactly `count` owned objects and raises
 * ValueError, worded as the interpreter words it, when there are too many or too few.
 */
#include "tessil/sequence_support.hpp"

#include <string>

#include "tessil/module.hpp"

namespace tessil {

std::vector<py::object> unpack(py::handle value, std::size_t count) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(value)) {
        if (items.size() == count) {
            raise(PyExc_ValueError,
                  "too many values to unpack (expected " + std::to_string(count) + ")");
        }
        // reinterpret_borrow takes a new reference, so each kept item outlives the iteration.
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < count) {
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) +
                                    ", got " + std::to_string(items.size()) + ")");
    }
    return items;
}

}  // namespace tessil
