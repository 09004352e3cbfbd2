// Stand-in: provides the message catalogue Messages that the delivered modules call.
//
// Each message is "<id>: <text>"; its "{0}", "{1}", ... places take the positional arguments of
// get_message (str.format).
#include <string>

#include "tessil/module.hpp"

namespace py = pybind11;

TESSIL_MODULE(m) {
    // Ids map to str.format templates; each reply is prefixed with its id.
    py::dict catalogue;
    catalogue["TESSILTSLIBS0046E"] =
        "The prediction type {0} is not supported: use \"forecast\" or \"sliding_window\" "
        "(sliding-window prediction needs a prediction window of 1 or more).";
    catalogue["TESSILTSLIBS0055E"] = "Prediction failed: {0}";
    catalogue["TESSILTSLIBS0067E"] = "The input data contains missing values (NaN).";
    catalogue["TESSILTSLIBS0086E"] = "The look-back window must be \"auto\" or an integer.";
    py::object types = py::module_::import("types");
    // A read-only view, so MESSAGES cannot be edited from Python; the lambda below captures this
    // same view.
    py::object frozen = types.attr("MappingProxyType")(catalogue);

    tessil::ClassBuilder(m, "Messages")
        .doc("Catalogue of the numbered user messages.")
        .attr("MESSAGES", frozen)
        .classmethod(
            "get_message", {"cls", tessil::varargs("args"), tessil::kwonly_required("message_id")},
            [frozen](tessil::Args& a) -> py::object {
                py::object id = a["message_id"];
                // Both non-string ids and ids not in the catalogue raise KeyError.
                if (!py::isinstance<py::str>(id) || !frozen.contains(id)) {
                    tessil::raise(PyExc_KeyError, py::str("Unknown message id {!r}.").format(id));
                }
                // For example, args ('x',) with TESSILTSLIBS0055E give "TESSILTSLIBS0055E:
                // Prediction failed: x"; with too few arguments, str.format raises its own error.
                py::object text = frozen[id].attr("format")(*py::tuple(a["args"]));
                return py::str(id.cast<std::string>() + ": " + text.cast<std::string>());
            },
            "The text of message `message_id`, with the positional arguments in its places.")
        .finish();
}
