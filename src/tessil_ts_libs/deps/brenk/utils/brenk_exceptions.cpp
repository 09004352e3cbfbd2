// Exception types raised by the package's parameter and input validation.
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// Exception.__init__(self, message), called through Exception itself.
void init_exception(py::handle self, py::handle message) {
    py::handle(PyExc_Exception).attr("__init__")(self, message);
}

// An exception class whose one argument is handed unchanged to Exception.__init__.
void define_passthrough(py::module_& m, const char* name, const char* doc, const char* arg) {
    const std::string argname = arg;
    tessil::ClassBuilder(m, name)
        .bases({py::reinterpret_borrow<py::object>(PyExc_Exception)})
        .doc(doc)
        .init_custom({arg}, [argname](Args& a) { init_exception(a.self(), a[argname]); })
        .finish();
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "\nModule contains BRENK specific Exceptions\n";
    py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);

    tessil::ClassBuilder(m, "MissingParameterException")
        .bases({exception})
        .doc("\n    Exception class for missing parameter exception\n")
        .init_custom({"param_name"},
                     [](Args& a) {
                         py::str text("Parameter {0} is missing in the function call");
                         init_exception(a.self(), text.attr("format")(a["param_name"]));
                     })
        // The message is built from the parameter name, so re-running __init__ on unpickling
        // would wrap it twice: rebuild the instance from its finished args instead.
        .method("__reduce__", {"self"},
                [](Args& a) -> py::object {
                    py::object self = a.self();
                    py::dict state;
                    if (py::hasattr(self, "__dict__")) state = py::dict(self.attr("__dict__"));
                    state["args"] = self.attr("args");
                    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                          py::make_tuple(py::type::of(self)), state);
                })
        .finish();

    define_passthrough(m, "InputDataParamMissingException",
                       "\n    Exception class for input data missing parameters\n", "param_names");
    define_passthrough(m, "InputDataParamBlankException",
                       "\n    Exception class for input data blank parameters\n", "param_names");
    define_passthrough(m, "IncorrectValueException", "Exception class for incorrect value",
                       "message");
}
