import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.pipeline import Pipeline

from tessil_ts_libs.deps.brenk.preprocessing.sturdy_precision_net import SturdyPrecisionNet

# The transformer returns numpy.matrix values, and the oracle below is written with them.
pytestmark = pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")


# The solver written directly with numpy.matrix, as the oracle for the native one.
def reference_soft(data, value):
    data = np.asarray(data)
    with np.errstate(divide="ignore", invalid="ignore"):
        factor = 1 - value / np.absolute(data)
    return data * factor.clip(min=0, max=None)


def reference_rebuild(A, scale, diagonal):
    w, v = np.linalg.eigh(A)
    Q = np.matrix(v)
    return scale * Q * np.matrix(np.diag(diagonal(w))) * Q.T


def reference_solver(M, pho, lam, max_iteration=1000, epsilon=None):
    epsilon = 1e-7 if epsilon is None else epsilon
    U_1, U_2, Z, theta, theta_prev, L = (M * 0.0 for _ in range(6))
    S = M - L
    mu_1 = mu_2 = 0.2
    iteration, c1, c2 = 0, None, None
    while True:
        iteration += 1
        if iteration > max_iteration:
            break
        S = np.matrix(reference_soft((M - L) + (1 / mu_2) * U_2, lam * 1.0 / mu_2))
        L = reference_rebuild(
            (M - S) + (1.0 / mu_2) * (U_2 - theta), 1.0, lambda w: np.maximum(w, 0)
        )
        U_2 = U_2 + mu_2 * ((M - L) - S)
        decomp = mu_1 * (Z - U_1) - L
        theta = reference_rebuild(
            decomp, 1.0 / (2 * mu_1), lambda w: w + np.sqrt(np.square(w) + 4 * mu_1)
        )
        Z = np.matrix(reference_soft(theta + U_1, pho * 1.0 / mu_1))
        U_1 = (U_1 + theta) - Z
        if iteration > 1:
            c1 = (np.linalg.norm(theta - theta_prev, "fro") ** 2
                  / np.linalg.norm(theta_prev, "fro") ** 2)
            c2 = np.linalg.norm((M - L) - S, "fro") ** 2 / np.linalg.norm(M, "fro") ** 2
            if c1 < epsilon and c2 < epsilon:
                break
        theta_prev = theta.copy()
        mu_1 *= 1.2
        mu_2 *= 1.2
    return theta, S, L, iteration, c1, c2


@pytest.fixture(scope="module")
def low_rank_plus_sparse():
    rng = np.random.default_rng(0)
    A = rng.standard_normal((8, 3))
    low_rank = A @ A.T
    sparse = np.zeros((8, 8))
    sparse[1, 5] = sparse[5, 1] = 4.0
    sparse[2, 6] = sparse[6, 2] = -3.0
    return low_rank, sparse


@pytest.mark.parametrize(
    "max_iteration, epsilon",
    [(1, None), (2, None), (5, 0.0), (60, 0.0), (1000, None), (1000, 1e-4)],
)
def test_solver_matches_numpy_statement(low_rank_plus_sparse, max_iteration, epsilon):
    M = sum(low_rank_plus_sparse)
    net = SturdyPrecisionNet(0.05, 0.3)
    got = net._Robust_glasso_S_first(M, 0.05, 0.3, max_iteration, epsilon)
    expected = reference_solver(M, 0.05, 0.3, max_iteration, epsilon)
    for ours, theirs in zip(got[:3], expected[:3]):
        assert type(ours) is np.matrix and ours.shape == (8, 8)
        np.testing.assert_allclose(ours, theirs, rtol=1e-9, atol=1e-11)
    assert got[3] == expected[3] and type(got[3]) is int
    for ours, theirs in zip(got[4:], expected[4:]):
        if theirs is None:
            assert ours is None
        else:
            assert ours == pytest.approx(theirs, rel=1e-6, abs=1e-20)


def test_iteration_counts_and_criteria(low_rank_plus_sparse):
    M = sum(low_rank_plus_sparse)
    net = SturdyPrecisionNet(0.05, 0.3)
    # Two passes without convergence: criteria from pass 2, counter one past the limit.
    _, _, _, iteration, c1, c2 = net._Robust_glasso_S_first(M, 0.05, 0.3, 2)
    assert iteration == 3 and c1 > 1e-7 and c2 is not None
    # Convergence in pass k returns k with that pass's criteria below epsilon.
    _, _, _, k, c1, c2 = net._Robust_glasso_S_first(M, 0.05, 0.3, 1000, 1e-4)
    assert 2 <= k <= 1000 and c1 < 1e-4 and c2 < 1e-4
    _, _, _, limit, c1, c2 = net._Robust_glasso_S_first(M, 0.05, 0.3, k - 1, 1e-4)
    assert limit == k and not (c1 < 1e-4 and c2 < 1e-4)  # the limit ended the loop
    # epsilon None is 1e-7.
    a = net._Robust_glasso_S_first(M, 0.05, 0.3, 1000, None)
    b = net._Robust_glasso_S_first(M, 0.05, 0.3, 1000, 1e-7)
    assert a[3] == b[3] and np.array_equal(a[2], b[2])


@pytest.mark.parametrize("max_iteration", [1, 0, -5])
def test_fewer_than_two_passes_return_what_was_made(low_rank_plus_sparse, max_iteration):
    M = sum(low_rank_plus_sparse)
    theta, S, L, iteration, c1, c2 = SturdyPrecisionNet(0.05, 0.3)._Robust_glasso_S_first(
        M, 0.05, 0.3, max_iteration
    )
    assert (c1, c2) == (None, None) and iteration == max(max_iteration, 0) + 1
    assert all(type(x) is np.matrix for x in (theta, S, L))
    if max_iteration < 1:
        np.testing.assert_array_equal(L, np.zeros((8, 8)))
        np.testing.assert_array_equal(S, M)


def test_low_rank_plus_sparse_is_split_back(low_rank_plus_sparse):
    low_rank, sparse = low_rank_plus_sparse
    net = SturdyPrecisionNet(pho=0.01, lambda_=0.3)
    L = net.transform(low_rank + sparse)
    theta, S, L2, _, _, c2 = net._Robust_glasso_S_first(low_rank + sparse, 0.01, 0.3)
    np.testing.assert_array_equal(L, L2)
    L, S = np.asarray(L), np.asarray(S)
    M = low_rank + sparse
    residual = np.linalg.norm(L + S - M) ** 2 / np.linalg.norm(M) ** 2
    assert residual == pytest.approx(c2) and residual < 1e-7
    assert np.linalg.eigvalsh(L).min() > -1e-9
    # The planted entries land in S and the low-rank part in L, up to a small shrinkage.
    assert np.abs(L - low_rank).max() < 1.2 and np.abs(S - sparse).max() < 1.2
    assert S[1, 5] > 3.5 and S[2, 6] < -2.0
    off_plant = np.abs(S)
    off_plant[[1, 5, 2, 6], [5, 1, 6, 2]] = 0
    assert off_plant.max() < np.abs(sparse).max() / 2


def test_zero_matrix_runs_every_pass_and_returns_zero():
    M = np.zeros((4, 4))
    theta, S, L, iteration, c1, c2 = SturdyPrecisionNet(0.1, 0.1)._Robust_glasso_S_first(
        M, 0.1, 0.1, 30
    )
    assert iteration == 31 and np.isnan(c2)
    np.testing.assert_array_equal(L, M)
    np.testing.assert_array_equal(S, M)
    np.testing.assert_array_equal(SturdyPrecisionNet(0.1, 0.1, maxIteration=5).transform(M), M)


def test_transform_inputs(low_rank_plus_sparse):
    M = sum(low_rank_plus_sparse)
    net = SturdyPrecisionNet(0.05, 0.3, maxIteration=50)
    L = net.transform(M)
    assert type(L) is np.matrix and L.shape == (8, 8)
    np.testing.assert_array_equal(net.transform(pd.DataFrame(M)), L)
    np.testing.assert_array_equal(net.transform(np.matrix(M)), L)
    np.testing.assert_array_equal(net.fit_transform(M, None, sample_weight=1), L)
    assert net.fit(M) is net
    np.testing.assert_array_equal(net.transform(M.astype(np.float32).astype(int)),
                                  net.transform(M.astype(int).astype(float)))
    net.set_params(maxIteration=2)
    assert not np.array_equal(net.transform(M), L)  # parameters are read at call time


@pytest.mark.parametrize(
    "X, error, match",
    [
        (np.ones((3, 4)), ValueError, "square"),
        (np.ones(3), ValueError, "square"),
        ([[1.0, 0.0], [0.0, 1.0]], TypeError, "multiply"),
        (np.array([[1.0, np.nan], [np.nan, 1.0]]), ValueError, "finite"),
    ],
)
def test_bad_inputs(X, error, match):
    with pytest.raises(error, match=match):
        SturdyPrecisionNet(0.1, 0.1).transform(X)


def test_overflowing_penalties_raise_instead_of_returning_nan():
    M = np.array([[2.0, 0.5, 0.0], [0.5, 1.0, 0.3], [0.0, 0.3, 1.5]])
    with pytest.raises(ValueError, match="no longer finite"):
        SturdyPrecisionNet(0.1, 0.1, maxIteration=5000, epsilon=0.0).transform(M)


def test_soft_threshold():
    net = SturdyPrecisionNet(0.1, 0.1)
    data = np.array([3.0, -3.0, 1.0, 0.0])
    np.testing.assert_array_equal(net._soft_threshold(data, 1), [2.0, -2.0, 0.0, 0.0])
    np.testing.assert_array_equal(net._soft_threshold(data, 1, 5), [2.0, -2.0, 0.0, 5.0])
    data = np.matrix([[3.0, -0.5], [0.25, -4.0]])
    out = net._soft_threshold(data, np.array([[1.0, 1.0], [0.0, 2.0]]))
    assert type(out) is np.ndarray
    np.testing.assert_array_equal(out, [[2.0, 0.0], [0.25, -2.0]])
    # At zero every entry passes unchanged, zeros included.
    np.testing.assert_array_equal(net._soft_threshold(data, 0), data)


def test_projection_and_updates():
    net = SturdyPrecisionNet(0.1, 0.1)
    rng = np.random.default_rng(5)
    A = rng.standard_normal((6, 6))
    sym = A + A.T
    P = net._projectSPD(sym)
    assert type(P) is np.matrix
    w, v = np.linalg.eigh(sym)
    np.testing.assert_allclose(P, (v * np.maximum(w, 0)) @ v.T, atol=1e-12)
    psd = A @ A.T
    np.testing.assert_allclose(net._projectSPD(psd), psd, atol=1e-12)
    np.testing.assert_array_equal(net._projectSPD(-psd - np.eye(6)), np.zeros((6, 6)))

    mu = 0.7
    theta = net._solve_theta(sym, mu)
    assert type(theta) is np.matrix
    np.testing.assert_allclose(
        np.linalg.eigvalsh(theta), np.sort((w + np.sqrt(w**2 + 4 * mu)) / (2 * mu)), rtol=1e-10
    )
    with pytest.raises(ZeroDivisionError):
        net._solve_theta(sym, 0)

    M, S, U = sym, np.eye(6), np.ones((6, 6))
    np.testing.assert_allclose(net._solve_L(psd, M, S, 0.5, U), (M - S) + 2.0 * (U - psd))
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        net._solve_L(psd, M, S, 0, U)


def test_parameters_clone_pickle_and_pipeline(low_rank_plus_sparse):
    M = sum(low_rank_plus_sparse)
    net = SturdyPrecisionNet(pho=0.05, lambda_=0.3, maxIteration=40, epsilon=1e-5)
    assert net.get_params() == {"pho": 0.05, "lambda_": 0.3, "maxIteration": 40, "epsilon": 1e-5}
    assert set(vars(net)) == {"pho", "lambda_", "maxIteration", "epsilon"}
    L = net.transform(M)
    assert set(vars(net)) == {"pho", "lambda_", "maxIteration", "epsilon"}
    for copy in (clone(net), pickle.loads(pickle.dumps(net))):
        np.testing.assert_array_equal(copy.transform(M), L)
    pipe = Pipeline([("net", net)])
    np.testing.assert_array_equal(pipe.fit(M).transform(M), L)
    with pytest.raises(TypeError):
        SturdyPrecisionNet(0.1)


@pytest.mark.parametrize("call", [
    lambda net, A: net._projectSPD(A),
    lambda net, A: net._solve_theta(A, 1.0),
    lambda net, A: net.transform(A),
], ids=["_projectSPD", "_solve_theta", "transform"])
def test_stack_of_matrices_is_refused_like_any_non_square_input(call):
    net = SturdyPrecisionNet(pho=0.1, lambda_=0.1)
    with pytest.raises(ValueError, match=r"needs a square matrix; got shape \(4, 3, 3\)"):
        call(net, np.stack([np.eye(3)] * 4))
