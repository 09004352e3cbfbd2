/*
 * Wraps native callables for Python introspection. annotate writes type hints into both
 * __annotations__ and a rebuilt __signature__. plain_function puts a callable inside a real Python
 * function that carries the callable's signature. unpack_exact collects an iterable's items with
 * tuple unpacking's errors.
 */
#include "tessil/feature_support.hpp"

#include <pybind11/eval.h>

#include "tessil/module.hpp"

namespace tessil {

void annotate(py::object fn, py::dict hints) {
    fn.attr("__annotations__") = hints;
    // inspect.Signature objects are immutable, so the parameters are rebuilt one by one and a new
    // signature is assigned.
    py::object sig = fn.attr("__signature__");
    py::list params;
    for (py::handle p : sig.attr("parameters").attr("values")()) {
        py::object name = p.attr("name");
        // Parameters without a hint keep whatever annotation they already had.
        params.append(hints.contains(name) ? p.attr("replace")(py::arg("annotation") = hints[name])
                                           : py::reinterpret_borrow<py::object>(p));
    }
    // Without a "return" hint the existing return annotation is kept.
    py::object ret =
        hints.contains("return") ? py::object(hints["return"]) : sig.attr("return_annotation");
    fn.attr("__signature__") =
        sig.attr("replace")(py::arg("parameters") = params, py::arg("return_annotation") = ret);
}

py::object plain_function(const std::string& module_name, const std::string& name, py::object impl,
                          const std::string& doc) {
    // One small forwarding function per calculator: a Python function object is what callers
    // that list a module's functions with `inspect.isfunction` expect to find.
    static const char* factory_source =
        "def _forward(impl):\n"
        "    def forward(*args, **kwargs):\n"
        "        return impl(*args, **kwargs)\n"
        "    return forward\n";
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    // The source runs in a fresh namespace on each call, so every calculator gets its own function
    // object closing over its own impl.
    py::exec(factory_source, ns);
    py::object fn = ns["_forward"](impl);
    fn.attr("__name__") = name;
    fn.attr("__qualname__") = name;
    fn.attr("__module__") = module_name;
    fn.attr("__doc__") = doc;
    // Copying impl's signature makes inspect and help show impl's parameters instead of *args,
    // **kwargs.
    fn.attr("__signature__") = py::module_::import("inspect").attr("signature")(impl);
    return fn;
}

std::vector<py::object> unpack_exact(py::handle iterable, std::size_t n) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(iterable)) {
        // The check comes before storing, so an iterator is consumed only up to the first surplus
        // item.
        if (items.size() == n) {
            raise(PyExc_ValueError,
                  "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < n) {
        // Example: n = 3 with two items gives "not enough values to unpack (expected 3, got 2)".
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                    ", got " + std::to_string(items.size()) + ")");
    }
    return items;
}

}  // namespace tessil
