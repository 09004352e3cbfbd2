/*
 * Small helpers for catalogue modules: re-exporting names from another module, building (name,
 * estimator) pipeline steps, constructing estimators with a random_state, and importing an
 * optional library with error logging.
 */
#include "tessil/catalogue_support.hpp"

namespace tessil {

void bind_names(py::module_& m, const char* source, std::initializer_list<const char*> names) {
    py::object mod = py::module_::import(source);
    // A name missing from the source module raises a Python error at import time of the catalogue.
    for (const char* name : names) m.attr(name) = mod.attr(name);
}

py::tuple step(const char* name, py::object estimator) {
    return py::make_tuple(py::str(name), std::move(estimator));
}

py::object seeded(py::handle cls, py::object seed) {
    // The seed is passed only as the random_state keyword, so cls must accept it.
    return cls(py::arg("random_state") = std::move(seed));
}

py::object seeded42(py::handle cls) { return seeded(cls, py::int_(42)); }

bool probe_library(py::handle logger, const std::string& who, const std::string& library,
                   const std::string& absent_message, py::object& module_out) {
    try {
        module_out = py::module_::import(library.c_str());
        return true;
    } catch (py::error_already_set& e) {
        // ImportError also matches its ModuleNotFoundError subclass, and module_out is left
        // unchanged on every failure path.
        if (e.matches(PyExc_ImportError)) {
            logger.attr("error")(absent_message);
        } else {
            // A library that is there but fails while loading: report what went wrong.
            py::object exc = e.value();
            logger.attr("error")("Error in " + who + " : " + library +
                                     " failed to load and is treated as not installed",
                                 py::arg("exc_info") = exc);
        }
        return false;
    }
}

}  // namespace tessil
