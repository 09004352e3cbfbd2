// The previous-value imputer of tessil_ts_libs.transforms.imputers as an operator of the
// operator-combinator library, with JSON-Schema descriptions of its hyperparameters and of the
// arguments and result of fit and transform.  The whole work happens at import.
#include "tessil/module.hpp"
#include "tessil/schema_support.hpp"

namespace py = pybind11;
using tessil::dict_of;
using tessil::list_of;

namespace {

// Sixteen spaces placed before each indented part of a description.
constexpr const char* kIndent = "                ";

// Joins the parts with newlines, adds no trailing newline, and prefixes kIndent to parts flagged
// true. For example, {false, "input:"} and {true, "timestamp"} give "input:", a newline, sixteen
// spaces and "timestamp". An empty list gives an empty string.
std::string lines(std::initializer_list<std::pair<bool, const char*>> parts) {
    std::string out;
    bool first = true;
    for (const auto& [indented, text] : parts) {
        if (!first) out += "\n";
        first = false;
        if (indented) out += kIndent;
        out += text;
    }
    return out;
}

py::dict hyperparams(py::module_& m) {
    // The example lines are flagged true, so the input and output column lists sit indented under
    // the prose lines.
    const std::string append_text = lines({
        {false, "When set to True applies transformation on the last column and appends all"},
        {false,
         "original columns to the right of the transformed column. So output will have columns "
         "in order,"},
        {true, "input:"},
        {true, "timestamp, col_a"},
        {true, "output"},
        {true, "timestamp, transformed_col_a, col_a"},
        {true, "input:"},
        {true, "timestamp, col_a, col_b"},
        {true, "output"},
        {true, "timestamp, transformed_col_b, col_a, col_b"},
        {false,
         "If append_tranform is set to False, on transformed column along with timestamp will be "
         "returned and original columns"},
        {false, "will be dropped."},
        {true, "input:"},
        {true, "timestamp, col_a"},
        {true, "output"},
        {true, "timestamp, transformed_col_a"},
    });
    const std::string icol_text = lines({
        {false,
         "This parameter tells the forecasting modeling the absolute location of the timestamp "
         "column."},
        {false,
         "For specifying time stamp location put value in array e.g., [0] if 0th column is time "
         "stamp. The array is to support"},
        {false,
         "multiple timestamps in future. If ts_icol_loc = -1 that means no timestamp is provided "
         "and all data is"},
        {false,
         "time series. With ts_icol_loc=-1, the model will assume all the data is ordered and "
         "equally sampled."},
    });
    const std::string ocol_text = lines({
        {false,
         "This parameter tells the interpolator the absolute location of the timestamp column "
         "location in the output of the"},
        {false,
         "interpolator, if set to -1 then timestamp will not be includeded otherwise it will be "
         "included on specified column"},
        {false,
         "number. if ts_ocol_loc is specified outside range i.e., < 0 or > 'total number of "
         "columns' then timestamp is"},
        {false, "appended at 0 i.e., the first column in the output of the interpolator."},
    });
    const std::string default_text = lines({
        {false,
         "This is the default value that will be used by interpolator in cases where it is "
         "needed,"},
        {false, "e.g., in case of fill interpolator it is filled with default_value."},
    });

    // ts_icol_loc accepts an array of integers or the single value -1, its default.
    // missing_val_identifier defaults to np.nan, read from the module's np attribute.
    py::dict properties = dict_of({
        {"append_tranform", dict_of({{"description", py::str(append_text)},
                                     {"type", py::str("boolean")},
                                     {"default", py::bool_(false)}})},
        {"ts_icol_loc",
         dict_of({{"description", py::str(icol_text)},
                  {"anyOf", list_of({dict_of({{"type", py::str("array")},
                                              {"items", dict_of({{"type", py::str("integer")}})}}),
                                     dict_of({{"enum", list_of({py::int_(-1)})}})})},
                  {"default", py::int_(-1)}})},
        {"ts_ocol_loc", dict_of({{"description", py::str(ocol_text)},
                                 {"type", py::str("integer")},
                                 {"default", py::int_(-1)}})},
        {"missing_val_identifier",
         dict_of({{"description", py::str("Missing value to be imputed.")},
                  {"mivoType", py::str("Any")},
                  {"default", m.attr("np").attr("nan")}})},
        {"default_value", dict_of({{"description", py::str(default_text)},
                                   {"type", py::str("number")},
                                   {"default", py::int_(0)}})},
    });
    return tessil::hyperparams_schema(properties);
}

}  // namespace

TESSIL_MODULE(m) {
    // This must be set before hyperparams(m) runs, since that call reads np.nan from this
    // attribute for the missing_val_identifier default.
    m.attr("np") = py::module_::import("numpy");
    m.attr("model_to_be_wrapped") =
        tessil::import_from("tessil_ts_libs.transforms.imputers", "previous");
    tessil::import_operator_library(m);

    m.attr("_hyperparams_schema") = hyperparams(m);
    // fit requires only X and passes true as the second argument, while the transform input passes
    // false and holds X alone.
    m.attr("_input_fit_schema") = tessil::method_input_schema(
        {"X"}, true, dict_of({{"X", tessil::data_schema()}, {"y", tessil::mivo_type("Any")}}));
    m.attr("_input_transform_schema") =
        tessil::method_input_schema({"X"}, false, dict_of({{"X", tessil::data_schema()}}));
    m.attr("_output_transform_schema") = tessil::features_output_schema();

    // The operator is tagged transformer and imputer, and the last list names the four schemas set
    // above, which must exist before this call.
    m.attr("_combined_schemas") = tessil::combined_schemas(
        m, true, "previous", "tessil_ts_libs.transforms.imputers", {"transformer", "imputer"},
        {"hyperparams", "input_fit", "input_transform", "output_transform"});
    // The imported imputer itself is registered rather than a local Impl class, so fit and
    // transform are its own methods.
    tessil::register_operator(m, "previous", m.attr("model_to_be_wrapped"));
}
