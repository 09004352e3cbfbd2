// Stand-in: provides the table checks that the delivered modules call.
// Small checks on tables.
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

TESSIL_MODULE(m) {
    m.doc() = "Small checks on tables.";

    tessil::def_function(
        m, "is_present", {"columns", "names"},
        [](Args& a) -> py::object {
            py::object names = a["names"];
            // None is answered before the columns are read at all.
            if (names.is_none()) return py::bool_(false);
            py::set known;
            // Lookups go through a set, so a name matches any column that compares equal and
            // hashes alike; 1, 1.0 and True all match one another.
            for (auto c : py::iter(a["columns"])) known.add(c);
            // One name (text, number, ...) or a list/tuple/set of names.
            const bool many =
                py::isinstance<py::list>(names) || py::isinstance<py::tuple>(names) ||
                py::isinstance<py::set>(names) ||
                py::isinstance(names, py::module_::import("builtins").attr("frozenset"));
            // A string counts as one name here, never as a sequence of characters.
            if (!many) {
                try {
                    return py::bool_(known.contains(names));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_TypeError)) throw;  // unhashable: not a column name
                    return py::bool_(false);
                }
            }
            // An empty collection passes the loop untouched and gives True. For columns a, b and
            // names [a, c], the loop stops at c and gives False.
            for (auto name : names) {
                if (name.is_none()) return py::bool_(false);
                try {
                    if (!known.contains(name)) return py::bool_(false);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_TypeError)) throw;
                    return py::bool_(false);
                }
            }
            return py::bool_(true);
        },
        "True when every wanted name (one name, or a list of names) is among the column names; "
        "False for None.");
}
