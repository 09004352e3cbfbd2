// Five imputers on DecompositionImputer, each filling gaps with one of scikit-learn's matrix
// decompositions.  A class only takes its parameters, builds its (unfitted) decomposer and hands
// everything else to the base, which does the imputation.
#include <string>
#include <utility>
#include <vector>

#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;

namespace {

// The module from which the generated classes and the decomposer classes are looked up again at
// call time.
const char* kModule = "tessil_ts_libs.brenk.imputers.factor_fillers";

// One extra parameter of a class: its init default, plus the type and meaning lines for its
// docstring.
struct Own {
    const char* name;
    py::object default_value;
    const char* type;
    const char* meaning;
};

// What makes one imputer class: its name, its decomposer and the parameters it adds.
struct ImputerDescription {
    const char* class_name;
    const char* decomposer;  // scikit-learn class, looked up in this module at each construction
    std::vector<Own> own;
    // When true, fit_inverse_transform=True is passed to the decomposer so that KernelPCA can
    // reconstruct, since the base calls inverse_transform on it.
    bool fit_inverse_transform = false;
    // When true, the class reports the positive_only input tag through its __sklearn_tags__.
    bool positive_only = false;  // the decomposer takes non-negative values only
};

// The nine parameters every imputer takes first, with their docstring entries.
std::vector<std::pair<tessil::Param, std::pair<const char*, const char*>>> common_params(
    py::object base_imputer) {
    // A new list is built for each class, so each class gets its own default base imputer object.
    auto numpy = py::module_::import("numpy");
    return {
        {{"time_column", py::int_(-1)}, {"int", "the time column"}},
        {{"missing_values", numpy.attr("nan")}, {"object", "the missing value to be imputed"}},
        {{"enable_fillna", py::bool_(true)},
         {"boolean", "fill remaining missing values after interpolation, if any"}},
        {{"order", py::int_(-1)}, {"int", "the look-back order"}},
        {{"base_imputer", base_imputer}, {"object", "the base imputer to be used"}},
        {{"scaler", py::none()}, {"object", "the data scaler needed for the decomposition"}},
        {{"max_iter", py::int_(10)}, {"int", "the maximum number of iterations"}},
        {{"tol", py::float_(0.001)}, {"float", "the tolerance for singular values"}},
        {{"n_components", py::none()}, {"int", "the number of components"}},
    };
}

// The nine common parameters come first, then the class's own parameters. Together they define
// both the init signature and the docstring.
void define_imputer(py::module_& m, const ImputerDescription& imputer) {
    // Each class has its own default base imputer, shared by its instances that take it.
    py::object default_imputer = tessil::import("sklearn.impute.SimpleImputer")();
    tessil::ParamList params;
    std::string doc = std::string("Imputer using ") + imputer.decomposer + "\n\nParameters:\n";
    for (auto& [param, text] : common_params(default_imputer)) {
        doc += "    " + param.name + " (" + text.first + "): " + text.second + "\n";
        params.push_back(param);
    }
    for (const auto& own : imputer.own) {
        doc += std::string("    ") + own.name + " (" + own.type + "): " + own.meaning + "\n";
        params.emplace_back(own.name, own.default_value);
    }

    std::vector<std::string> own_names;
    for (const auto& own : imputer.own) own_names.emplace_back(own.name);
    // Plain copies for the lambdas below, which are captured by value, because each description is
    // a temporary at its call site.
    const std::string class_name = imputer.class_name;
    const std::string decomposer_name = imputer.decomposer;
    const bool fit_inverse = imputer.fit_inverse_transform;

    tessil::ClassBuilder builder(m, class_name);
    if (imputer.positive_only) {
        builder.method("__sklearn_tags__", {"self"}, [class_name](Args& a) -> py::object {
            // The class is looked up at call time, since super() needs the class object, which
            // exists only after finish().
            py::object cls = py::module_::import(kModule).attr(class_name.c_str());
            py::object tags = py::module_::import("builtins")
                                  .attr("super")(cls, a.self())
                                  .attr("__sklearn_tags__")();
            tags.attr("input_tags").attr("positive_only") = true;
            return tags;
        });
    }
    builder.bases({"tessil_ts_libs.brenk.imputers.base.DecompositionImputer"})
        .doc(doc)
        .init_custom(
            params,
            [=](Args& a) {
                py::object self = a.self();
                // The parameters are stored as attributes of the same names so that get_params and
                // set_params can find them, and configured_decomposer can copy them into the
                // decomposer.
                self.attr("n_components") = a["n_components"];
                for (const auto& name : own_names) py::setattr(self, name.c_str(), a[name]);

                py::module_ module = py::module_::import(kModule);
                py::dict kwargs;
                kwargs["n_components"] = a["n_components"];
                for (const auto& name : own_names) kwargs[name.c_str()] = a[name];
                if (fit_inverse) kwargs["fit_inverse_transform"] = py::bool_(true);
                // The decomposer is built from this module's attribute of that name, with
                // n_components and the class's own parameters as keywords.
                py::object decomposer = module.attr(decomposer_name.c_str())(**kwargs);

                py::object cls = module.attr(class_name.c_str());
                py::object base_init =
                    py::module_::import("builtins").attr("super")(cls, self).attr("__init__");
                // The base's init receives the decomposer built here, and the nine common values
                // are passed on by name.
                base_init(py::arg("time_column") = a["time_column"],
                          py::arg("missing_values") = a["missing_values"],
                          py::arg("enable_fillna") = a["enable_fillna"],
                          py::arg("order") = a["order"],
                          py::arg("base_imputer") = a["base_imputer"],
                          py::arg("scaler") = a["scaler"], py::arg("decomposer") = decomposer,
                          py::arg("max_iter") = a["max_iter"], py::arg("tol") = a["tol"]);
            })
        .finish();
}

}  // namespace

TESSIL_MODULE(m) {
    m.attr("SimpleImputer") = tessil::import("sklearn.impute.SimpleImputer");
    m.attr("DecompositionImputer") =
        tessil::import("tessil_ts_libs.brenk.imputers.base.DecompositionImputer");
    // The decomposer classes are exposed here because each init looks them up in this module by
    // name.
    for (const char* name : {"KernelPCA", "PCA", "TruncatedSVD", "IncrementalPCA", "NMF"}) {
        m.attr(name) = tessil::import(std::string("sklearn.decomposition.") + name);
    }
    m.attr("np") = py::module_::import("numpy");

    const char* random_state = "the random state";
    // PCA's whiten, svd_solver and random_state are class parameters, so set_params on the imputer
    // reaches the decomposer.
    define_imputer(m, {"PCAImputer",
                       "PCA",
                       {{"whiten", py::bool_(false), "boolean", "whether to whiten"},
                        {"svd_solver", py::str("auto"), "str", "the solver"},
                        {"random_state", py::int_(42), "int", random_state}}});
    // The trailing true sets fit_inverse_transform, without which KernelPCA's inverse_transform
    // cannot be used by the base.
    define_imputer(m, {"KernelPCAImputer",
                       "KernelPCA",
                       {{"kernel", py::str("linear"), "str", "the kernel to be used"},
                        {"random_state", py::int_(42), "int", random_state}},
                       true});
    // With n_components left at None, the base sets it to one less than the number of fitted
    // columns, with a minimum of 1.
    define_imputer(m, {"TruncatedSVDImputer",
                       "TruncatedSVD",
                       {{"algorithm", py::str("randomized"), "str", "the algorithm to be used"}}});
    // false leaves fit_inverse_transform unset, and true sets the positive_only tag, so the base
    // never centres values for NMF.
    define_imputer(m,
                   {"NMFImputer",
                    "NMF",
                    {{"l1_ratio", py::float_(0.2), "float", "the regularisation mixing parameter"}},
                    false,
                    true});
    // batch_size None is passed through to IncrementalPCA unchanged.
    define_imputer(m, {"IncrementalPCAImputer",
                       "IncrementalPCA",
                       {{"whiten", py::bool_(false), "boolean", "whether to whiten"},
                        {"batch_size", py::none(), "int", "the batch size"}}});
}
