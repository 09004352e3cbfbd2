/*
 * Guards predict and transform: first the fitted check, then the column count of X against
 * n_features_in_.
 */
#include "tessil/fitted_width_support.hpp"

#include "tessil/module.hpp"
#include "tessil/pipeline_support.hpp"

namespace tessil {

void require_fitted_width(py::handle self, const char* fitted, const std::string& name,
                          py::ssize_t cols) {
    require_fitted(self, fitted, "This " + name + " instance is not fitted yet. Call 'fit' first.");
    const py::ssize_t expected = integer_of(self.attr("n_features_in_"), "n_features_in_");
    // Example: fitted on 4 columns and given 3, the error reads "X has 3 columns, but <name> was
    // fitted on 4 columns".
    if (cols != expected) {
        raise(PyExc_ValueError, "X has " + std::to_string(cols) + " columns, but " + name +
                                    " was fitted on " + std::to_string(expected) + " columns");
    }
}

}  // namespace tessil
