// Stand-in: provides mivo.docstrings.set_docstrings that the delivered modules call.
//
// `set_docstrings(op)` writes the operator's docstring from its combined description: the
// description text, the documentation address, each hyperparameter with its allowed values,
// default and text, and each described method with its arguments and result.
#include <string>

#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

py::dict as_dict(py::handle obj) {
    if (py::isinstance<py::dict>(obj)) return py::reinterpret_borrow<py::dict>(obj);
    return py::dict();
}

py::object get(py::dict d, const char* key) {
    return d.contains(key) ? py::object(d[key]) : py::object();
}

std::string join(py::handle items, const char* separator, std::string (*each)(py::handle)) {
    std::string out;
    bool first = true;
    for (py::handle item : items) {
        if (!first) out += separator;
        first = false;
        out += each(item);
    }
    return out;
}

std::string repr_of(py::handle value) { return py::repr(value); }

// The allowed values of one schema, in words.
std::string describe(py::handle node) {
    py::dict s = as_dict(node);
    if (py::object kind = get(s, "mivoType")) {
        return kind.equal(py::str("operator")) ? "operator or estimator instance" : "any value";
    }
    if (py::object values = get(s, "enum")) return "one of " + join(values, ", ", repr_of);
    if (py::object options = get(s, "anyOf")) return join(options, " or ", describe);
    if (py::object type = get(s, "type")) {
        std::string text = py::str(type);
        if (py::object items = get(s, "items")) text += " of " + describe(items);
        if (py::object low = get(s, "minimum")) text += " >= " + std::string(py::repr(low));
        return text;
    }
    return "any value";
}

void indent_lines(std::string& out, const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out += "    " + line + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

// The properties of a hyperparameter schema, top level and inside "allOf".
void gather(py::handle schema, py::dict& props, py::list& required) {
    py::dict s = as_dict(schema);
    if (py::object p = get(s, "properties")) {
        for (auto item : as_dict(p)) props[item.first] = item.second;
    }
    if (py::object r = get(s, "required")) {
        for (py::handle name : r) required.append(name);
    }
    if (py::object all = get(s, "allOf")) {
        for (py::handle sub : all) gather(sub, props, required);
    }
}

std::string hyperparameter_section(py::handle schema) {
    py::dict props;
    py::list required;
    gather(schema, props, required);
    if (props.empty()) return {};
    std::string out = "Hyperparameters\n---------------\n";
    for (auto item : props) {
        py::dict p = as_dict(item.second);
        out += std::string(py::str(item.first)) + " : " + describe(p);
        if (py::object d = get(p, "default")) {
            out += ", default " + std::string(py::repr(d));
        } else if (required.contains(item.first)) {
            out += ", required";
        }
        out += "\n";
        py::object text = get(p, "description");
        if (text && !std::string(py::str(text)).empty()) indent_lines(out, py::str(text));
    }
    return out + "\n";
}

std::string method_section(py::dict properties) {
    std::string out;
    for (auto item : properties) {
        const std::string key = py::str(item.first);
        if (key.rfind("input_", 0) != 0) continue;
        const std::string method = key.substr(6);
        py::dict input = as_dict(item.second);
        py::dict args = as_dict(get(input, "properties"));
        py::object required = get(input, "required");
        std::string line = method + "(";
        bool first = true;
        for (auto arg : args) {
            if (!first) line += ", ";
            first = false;
            line += std::string(py::str(arg.first));
            if (!required || !required.contains(arg.first)) line += "=None";
        }
        out += line + ")\n";
        for (auto arg : args) {
            indent_lines(out, std::string(py::str(arg.first)) + " : " + describe(arg.second));
        }
        py::object result = get(properties, ("output_" + method).c_str());
        if (result) {
            py::dict r = as_dict(result);
            std::string text = "returns " + describe(r);
            if (py::object d = get(r, "description")) text += ": " + std::string(py::str(d));
            indent_lines(out, text);
        }
    }
    return out.empty() ? out : "Methods\n-------\n" + out;
}

py::object set_docstrings(Args& a) {
    py::object op = a["op"];
    py::object base = py::module_::import("mivo.operators").attr("Operator");
    if (!py::isinstance(op, base)) {
        tessil::raise(PyExc_TypeError, "set_docstrings() expects an operator, got " +
                                           std::string(py::repr(op)) + ".");
    }
    py::dict schemas = as_dict(op.attr("schemas"));
    std::string text;
    if (py::object d = get(schemas, "description")) text += std::string(py::str(d)) + "\n\n";
    if (py::object url = get(schemas, "documentation_url")) {
        text += "Documentation: " + std::string(py::str(url)) + "\n\n";
    }
    py::dict properties = as_dict(get(schemas, "properties"));
    if (py::object h = get(properties, "hyperparams")) text += hyperparameter_section(h);
    text += method_section(properties);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    py::type::of(op).attr("__doc__") = text;
    return py::none();
}

}  // namespace

TESSIL_MODULE(m) {
    m.doc() = "Operator docstrings written from their JSON-Schema descriptions.";
    tessil::def_function(m, "set_docstrings", {"op"}, set_docstrings,
                         "Writes the docstring of an operator from its JSON-Schema description.");
}
