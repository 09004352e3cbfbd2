// Robust graphical lasso: splits a square, covariance-like matrix M into a sparse part S (noise
// and anomalies) and a positive-semidefinite part L (the cleaned matrix), with a sparse
// precision estimate of L on the way.  The solver is an ADMM that updates S first; its
// element-wise stages run in C++, the two symmetric eigen-decompositions of each pass in
// numpy's LAPACK.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tessil/convert.hpp"
#include "tessil/estimator.hpp"
#include "tessil/kernels/precision_net.hpp"
#include "tessil/module.hpp"

namespace py = pybind11;
using tessil::Args;
namespace k = tessil::kernels;
using tessil::numpy;

namespace {

// Returns a numpy.matrix view over the array's own buffer, so no data is copied, and `*` on the
// result is a matrix product rather than an element-wise one.
py::object as_matrix(py::array_t<double> a) { return a.attr("view")(numpy().attr("matrix")); }

// Goes through Python's float(), so ints, floats and numpy scalars are all accepted, and anything
// else raises the error float() itself raises.
double to_double(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)); }

// Raises the same ZeroDivisionError message that Python's own float division by zero gives.
[[noreturn]] void zero_division() {
    tessil::raise(PyExc_ZeroDivisionError, "float division by zero");
}

// Accepts either a shape tuple, as numpy.shape returns it, or an object with a shape attribute,
// and prints it as Python prints a tuple, e.g. "(3, 4)".
std::string shape_text(py::handle a) {
    if (py::isinstance<py::tuple>(a)) return py::str(a);
    return py::str(a.attr("shape"));
}

// M as a contiguous float64 square matrix.  Objects that are not numpy arrays must at least
// multiply by a float, as the solver's first step does (a nested list does not).
py::array_t<double, py::array::c_style> square_input(py::object M) {
    auto np = numpy();
    // The product is thrown away; only the error matters. For example, [[1, 2], [3, 4]] * 0.0
    // raises Python's TypeError here, before numpy could turn the list into an array.
    if (!py::isinstance<py::array>(M)) (void)(M * py::float_(0.0));
    py::object arr = np.attr("asarray")(M, py::arg("dtype") = "float64");
    const int ndim = py::int_(arr.attr("ndim"));
    py::tuple shape = arr.attr("shape");
    // Rejects a vector, a stack of matrices or a non-square shape such as (3, 4).
    if (ndim != 2 || shape[0].cast<py::ssize_t>() != shape[1].cast<py::ssize_t>()) {
        tessil::raise(PyExc_ValueError, "SturdyPrecisionNet needs a square matrix; got shape " +
                                            shape_text(arr) + ".");
    }
    // A C-contiguous copy lets the kernels read data() as n * n doubles in row order.
    auto out = tessil::as_f64(np.attr("ascontiguousarray")(arr));
    // NaN and infinity are rejected once, up front. The checks inside the loop catch values that
    // only overflow later.
    if (!k::all_finite(out.data(), static_cast<std::size_t>(out.size()))) {
        tessil::raise(PyExc_ValueError,
                      "SturdyPrecisionNet needs a finite matrix; the input "
                      "holds NaN or infinite values.");
    }
    return out;
}

// Symmetric eigen-decomposition (lower triangle) with numpy's LAPACK routine.
struct Eigen {
    py::array_t<double, py::array::c_style> values, vectors;
};

// Copies the n * n values into a fresh array, because the caller reuses its buffer for the next
// stage. The low-level gufunc is called with signature "d->dd", so it works in double precision.
// It returns the eigenvalues first and the eigenvectors as columns second.
Eigen eigh(py::handle gufunc, const double* a, py::ssize_t n) {
    py::array_t<double> input({n, n});
    std::copy(a, a + n * n, input.mutable_data());
    py::tuple wv = gufunc(input, py::arg("signature") = "d->dd");
    return {tessil::as_f64(wv[0]), tessil::as_f64(wv[1])};
}

// The result of np.linalg.eigh(A) rebuilt as scale * Q * diag(d) * Q^T.
template <class Diagonal>
py::object rebuild(py::object A, double scale, Diagonal diagonal) {
    // Uses the public np.linalg.eigh, so numpy does its own input conversion and raises its own
    // errors for A.
    py::tuple wv = numpy().attr("linalg").attr("eigh")(A);
    auto w = tessil::as_f64(wv[0]);
    auto Q = tessil::as_f64(wv[1]);
    const py::ssize_t n = w.size();
    // A stack of matrices decomposes too: only one square matrix is accepted.
    if (w.ndim() != 1 || Q.ndim() != 2 || Q.shape(0) != n || Q.shape(1) != n) {
        tessil::raise(PyExc_ValueError, "SturdyPrecisionNet needs a square matrix; got shape " +
                                            shape_text(numpy().attr("shape")(A)) + ".");
    }
    // scratch starts empty and is left to reconstruct; d receives the transformed eigenvalues, one
    // per eigenvalue in w.
    std::vector<double> d(n), scratch;
    diagonal(w.data(), n, d.data());
    py::array_t<double> out({n, n});
    k::reconstruct(Q.data(), d.data(), n, scale, scratch, out.mutable_data());
    return as_matrix(out);
}

// mu is multiplied by 1.2 after every unconverged pass, so in pass p it is 1.2^(p-1) times its
// starting value; that growth is what the message points at.
[[noreturn]] void not_finite(std::ptrdiff_t pass, double mu) {
    std::ostringstream msg;
    msg << "SturdyPrecisionNet: the solver's values are no longer finite in pass " << pass
        << " (penalties mu_1 = mu_2 = " << mu << ").  The penalties grow by a factor of 1.2 in "
        << "every pass; lower maxIteration or raise epsilon so that the solver stops earlier.";
    tessil::raise(PyExc_ValueError, msg.str());
}

py::object robust_glasso(py::object M_in, double pho, double lambda, py::object max_iteration,
                         py::object epsilon_in) {
    // None falls back to the documented tolerance of 1e-7.
    const double epsilon = epsilon_in.is_none() ? 1e-7 : to_double(epsilon_in);
    // The pass counter is compared with maxIteration as the number it is (an int or a float).
    const double max_iter = to_double(max_iteration);
    auto M = square_input(M_in);
    const py::ssize_t n = M.shape(0);
    // Every matrix buffer used below holds this many doubles.
    const std::size_t cells = static_cast<std::size_t>(n * n);

    // The eigh gufunc is fetched once and called directly in every pass, without np.linalg.eigh's
    // Python wrapper around it.
    py::object gufunc = tessil::import("numpy.linalg._umath_linalg").attr("eigh_lo");
    k::GlassoState g(M.data(), n);
    // buffer carries each stage's matrix to the next eigen-decomposition; diag and scratch are
    // reused for the eigenvalue transforms and the rebuilds.
    std::vector<double> scratch, diag(n), buffer(cells);
    // c1 and c2 keep the last criteria computed. have_criteria tells "never computed" apart from a
    // computed value.
    double c1 = 0, c2 = 0;
    bool have_criteria = false;
    long long iteration = 0;
    // Each pass updates S, rebuilds L from an eigen-decomposition with its negative part removed,
    // updates U2, rebuilds theta from a second eigen-decomposition, updates Z, and then tests
    // convergence.
    while (true) {
        ++iteration;
        // The counter is raised before the test. With maxIteration 1000 and no convergence, pass
        // 1000 runs, the counter reaches 1001 and the loop stops, so 1001 is returned. With
        // maxIteration 0, no pass runs and 1 is returned with the state as it was initialised.
        if (static_cast<double>(iteration) > max_iter) break;
        {
            // Only C++ kernels run while the GIL is released. It is taken back before eigh,
            // because eigh calls into numpy.
            py::gil_scoped_release release;
            k::update_s(g, lambda, buffer.data());
        }
        // The buffer is checked before it reaches LAPACK, so overflow is reported with the pass
        // number rather than from inside the decomposition.
        if (!k::all_finite(buffer.data(), cells)) not_finite(iteration, g.mu2);
        Eigen l_eig = eigh(gufunc, buffer.data(), n);
        {
            py::gil_scoped_release release;
            // Clips the spectrum so that L is rebuilt as a positive-semidefinite matrix.
            k::positive_part(l_eig.values.data(), n, diag.data());
            k::reconstruct(l_eig.vectors.data(), diag.data(), n, 1.0, scratch, g.L.data());
            k::update_u2(g, buffer.data());
        }
        if (!k::all_finite(buffer.data(), cells)) not_finite(iteration, g.mu1);
        Eigen t_eig = eigh(gufunc, buffer.data(), n);
        bool converged = false;
        {
            py::gil_scoped_release release;
            k::theta_eigenvalues(t_eig.values.data(), n, g.mu1, diag.data());
            // The rebuild applies the factor 1 / (2 mu1) to Q diag(d) Q^T. This is the same split
            // of the work that _solve_theta uses.
            k::reconstruct(t_eig.vectors.data(), diag.data(), n, 1.0 / (2 * g.mu1), scratch,
                           g.theta.data());
            k::update_z(g, pho);
            // The criteria compare against theta_prev, which is first set at the end of pass 1, so
            // they start in pass 2.
            if (iteration > 1) {
                k::criteria(g, c1, c2);
                have_criteria = true;
                // Both criteria must be strictly below epsilon.
                converged = c1 < epsilon && c2 < epsilon;
            }
        }
        // On convergence, theta_prev and the penalties keep their values from this pass, and the
        // returned count is this pass.
        if (converged) break;
        // Copied so that the next pass's criteria see this pass's theta.
        g.theta_prev = g.theta;
        // Both penalties grow together. After 10 unconverged passes they are about 6.19 times
        // their starting values (1.2^10).
        g.mu1 = g.mu1 * 1.2;
        g.mu2 = g.mu2 * 1.2;
    }
    // Also covers a run ended by maxIteration, and a run with no passes at all, where the initial
    // state is checked.
    for (const auto* part : {&g.theta, &g.S, &g.L}) {
        if (!k::all_finite(part->data(), cells)) not_finite(iteration, g.mu1);
    }
    // Each result is copied into a new array, so the returned matrices do not share memory with
    // the state, which goes away on return.
    auto wrap = [&](const std::vector<double>& v) {
        py::array_t<double> a({n, n});
        std::copy(v.begin(), v.end(), a.mutable_data());
        return as_matrix(a);
    };
    // Fewer than two passes compute no criteria: they are returned as None.
    py::object criterion1 = py::none(), criterion2 = py::none();
    if (have_criteria) {
        criterion1 = py::float_(c1);
        criterion2 = py::float_(c2);
    }
    return py::make_tuple(wrap(g.theta), wrap(g.S), wrap(g.L), py::int_(iteration), criterion1,
                          criterion2);
}

// ---------------------------------------------------------------------------------------------
// Methods.

py::object soft_threshold_method(Args& a) {
    auto np = numpy();
    // data becomes float64, and value is broadcast to its shape, so a scalar or a per-element
    // threshold both work. Shapes that cannot broadcast raise numpy's error.
    py::object data = np.attr("asarray")(a["data"], py::arg("dtype") = "float64");
    py::object shape = data.attr("shape");
    auto x = tessil::as_f64(data);
    auto value = tessil::as_f64(np.attr("broadcast_to")(a["value"], shape));
    py::object substitute = a["substitute"];
    auto out = tessil::as_f64(np.attr("empty")(shape));
    double* dst = out.mutable_data();
    const auto size = x.size();
    {
        py::gil_scoped_release release;
        // Each element is paired with the threshold at the same flat index.
        for (py::ssize_t i = 0; i < size; ++i)
            dst[i] = k::soft_threshold(x.data()[i], value.data()[i]);
    }
    // Compares with Python equality, so 0, 0.0 and False all return the plain thresholded array.
    if (substitute.equal(py::int_(0))) return out;
    py::object magnitude = np.attr("absolute")(x);
    // Strictly less: an entry with |x| equal to its threshold keeps the thresholded result.
    // np.where's result type follows numpy's promotion of substitute and out.
    py::object cond = np.attr("less")(magnitude, value);
    return np.attr("where")(cond, substitute, out);
}

py::object project_spd(Args& a) {
    // Eigenvalues go through positive_part with no extra scaling. A is decomposed by
    // np.linalg.eigh, so a stack of matrices or a non-square input is rejected in rebuild.
    return rebuild(a["A"], 1.0,
                   [](const double* w, py::ssize_t n, double* d) { k::positive_part(w, n, d); });
}

py::object solve_theta(Args& a) {
    const double mu = to_double(a["mu_1"]);
    // Zero is refused before the factor 1 / (2 mu) is formed, with Python's ZeroDivisionError;
    // other values are not checked.
    if (mu == 0) zero_division();
    return rebuild(a["decomp"], 1.0 / (2 * mu), [mu](const double* w, py::ssize_t n, double* d) {
        k::theta_eigenvalues(w, n, mu, d);
    });
}

py::object solve_l(Args& a) {
    // (M - S) + (1.0 / mu_2) * (U_2 - theta_), with Python's own arithmetic on its operands.
    py::object inv = py::float_(1.0) / a["mu_2"];
    // Python's operators are used on the arguments as passed, so numpy.matrix and array semantics,
    // and numpy's broadcasting, apply unchanged.
    return (a["M"] - a["S"]) + inv * (a["U_2"] - a["theta_"]);
}

py::object glasso_method(Args& a) {
    // pho_ and lambda_ become doubles here. maxIteration and epsilon stay Python objects so that
    // robust_glasso can handle None and compare against the number as given.
    return robust_glasso(a["M"], to_double(a["pho_"]), to_double(a["lambda_"]), a["maxIteration"],
                         a["epsilon"]);
}

py::object transform_matrix(Args& a) {
    py::object self = a.self();
    // The method is looked up on self, so a subclass's _Robust_glasso_S_first is the one used. The
    // parameters are read from the instance at each call, so set_params takes effect on the next
    // transform.
    py::object X = tessil::frame_values(a["X"]);
    py::tuple result = self.attr("_Robust_glasso_S_first")(
        X, self.attr("pho"), self.attr("lambda_"), self.attr("maxIteration"), self.attr("epsilon"));
    // Index 2 of (theta_, S, L, iteration, criterion1, criterion2) is L.
    return result[2];
}

}  // namespace

TESSIL_MODULE(m) {
    // Module-level names for numpy, pandas and the sklearn bases.
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("BaseEstimator") = tessil::import("sklearn.base.BaseEstimator");
    m.attr("TransformerMixin") = tessil::import("sklearn.base.TransformerMixin");

    tessil::ClassBuilder(m, "SturdyPrecisionNet")
        .bases({"sklearn.base.TransformerMixin", "sklearn.base.BaseEstimator"})
        .doc(
            "Robust graphical lasso on a square, covariance-like matrix.\n\n"
            "Splits M into a sparse part S (noise and anomalies) and a positive-semidefinite\n"
            "part L, the cleaned matrix, by minimising\n"
            "    -log det(theta) + trace(theta L) + pho sum|Z| + lambda_ sum|S|\n"
            "subject to theta = Z, L + S = M and L positive semidefinite.  transform returns L\n"
            "as a numpy.matrix; nothing is learned by fit.\n\n"
            "Parameters\n----------\n"
            "pho : float\n    Weight of the L1 penalty on the precision estimate.\n"
            "lambda_ : float\n    Weight of the L1 penalty on the sparse part S.\n"
            "maxIteration : int, default=1000\n    Largest number of solver passes.\n"
            "epsilon : float, default=None\n"
            "    Tolerance of both stopping criteria; None stands for 1e-7.")
        .init({"pho", "lambda_", {"maxIteration", py::int_(1000)}, {"epsilon", py::none()}})
        .method("_solve_theta", {"self", "decomp", "mu_1"}, solve_theta,
                "Precision update: eigenvectors of decomp, eigenvalues "
                "(e + sqrt(e^2 + 4 mu_1)) / (2 mu_1).")
        .method("_solve_L", {"self", "theta_", "M", "S", "mu_2", "U_2"}, solve_l,
                "Update of L before projection: (M - S) + (U_2 - theta_) / mu_2.")
        .method("_soft_threshold", {"self", "data", "value", {"substitute", py::int_(0)}},
                soft_threshold_method,
                "Element-wise sign(x) * max(|x| - value, 0) as a plain array; entries with "
                "|x| < value become substitute when it is not zero.")
        .method("_projectSPD", {"self", "A"}, project_spd,
                "Projection onto the positive-semidefinite matrices (negative eigenvalues set "
                "to zero).")
        .method("_Robust_glasso_S_first",
                {"self",
                 "M",
                 "pho_",
                 "lambda_",
                 {"maxIteration", py::int_(1000)},
                 {"epsilon", py::none()}},
                glasso_method,
                "Solve for M; returns (theta_, S, L, iteration, criterion1, criterion2).  The "
                "criteria are None when fewer than two passes ran.")
        .method(
            "fit", {"self", "X", {"y", py::none()}}, [](Args& a) { return a.self(); },
            "Nothing to learn; returns the transformer.")
        .method("fit_transform", {"self", "X", {"y", py::none()}, tessil::varkw("fit_params")},
                tessil::call_with_X("_transform"), "L for the matrix X (fit is not needed).")
        .method("transform", {"self", "X"}, tessil::call_with_X("_transform"),
                "L, the positive-semidefinite part of the square matrix X, as a numpy.matrix.")
        .method("_transform", {"self", "X"}, transform_matrix, "L for the matrix X.")
        // No fitted state: the transformer is always ready.
        .method("__sklearn_is_fitted__", {"self"}, tessil::always_fitted())
        .finish();
}
