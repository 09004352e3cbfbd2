import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

lsf = pytest.importorskip(
    "tessil_ts_libs.deps.brenk.anomaly_detection.algorithms.layered_split_forest")
LayeredSplitForest = lsf.LayeredSplitForest


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(1)
    train = rng.normal(size=(400, 4))
    test = rng.normal(size=(60, 4))
    test[:3] += 7.0
    return train, test


@pytest.fixture(scope="module")
def fitted(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return LayeredSplitForest(n_ensemble=4).fit(data[0])


def test_planted_rows_score_negative_and_are_labelled(fitted, data):
    _, test = data
    scores = fitted.decision_function(test)
    labels = fitted.predict(test)
    assert scores.shape == (60,) and labels.dtype.kind == "i"
    assert (scores[:3] < 0).all() and (labels[:3] == -1).all()
    assert scores[:3].max() < np.median(scores[3:])
    np.testing.assert_array_equal(labels, np.where(scores < 0, -1, 1))


def test_one_row_alone_scores_as_in_a_batch(fitted, data):
    _, test = data
    batch = fitted.decision_function(test)
    alone = np.array([fitted.decision_function(test[i:i + 1])[0] for i in range(8)])
    np.testing.assert_allclose(alone, batch[:8])
    assert len(np.unique(np.round(alone, 12))) > 1


def test_members_have_their_own_projections_and_fits_repeat(fitted, data):
    kernels = [net.layers[0].kernel.numpy() for net in fitted.net_lst_]
    assert not np.allclose(kernels[0], kernels[1])
    assert [len(getattr(fitted, n)) for n in ("net_lst_", "iForest_lst_", "x_reduced_lst_")] == [4] * 3
    assert fitted.x_reduced_lst_[0].shape == (400, 20)
    again = LayeredSplitForest(n_ensemble=4).fit(data[0])
    np.testing.assert_allclose(again.decision_function(data[1]), fitted.decision_function(data[1]))
    assert np.abs(fitted.x_reduced_lst_[0]).max() <= 1.0


def test_score_lst_holds_each_member(fitted, data):
    scores = fitted.decision_function(data[1])
    assert fitted.score_lst.shape == (4, 60)
    np.testing.assert_allclose(fitted.score_lst.mean(axis=0) - fitted.offset_, scores)


@pytest.fixture(scope="module")
def benign():
    """Normal rows only: the benign tumours of scikit-learn's breast-cancer table, scaled."""
    from sklearn.datasets import load_breast_cancer

    table = load_breast_cancer()
    rows = StandardScaler().fit_transform(table.data[table.target == 1])
    order = np.random.default_rng(0).permutation(len(rows))
    return rows[order[:250]], rows[order[250:]]


def test_labels_few_normal_rows(benign):
    # The members' own cut sits at the centre of tanh-squashed rows and labelled about half of
    # these rows; the cut is now the training rows' tenth percentile.
    train, held_out = benign
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = LayeredSplitForest().fit(train)
    assert (model.predict(train) == -1).mean() == pytest.approx(0.1, abs=0.01)
    assert (model.predict(held_out) == -1).mean() < 0.2


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_under_every_protocol(fitted, data, protocol):
    back = pickle.loads(pickle.dumps(fitted, protocol))
    np.testing.assert_array_equal(back.decision_function(data[1]), fitted.decision_function(data[1]))
    assert [type(n).__name__ for n in back.net_lst_] == ["Sequential"] * 4
    assert back.offset_ == fitted.offset_ and back.get_params() == fitted.get_params()
    assert pickle.loads(pickle.dumps(LayeredSplitForest(foo=1), protocol)).network_args == {"foo": 1}


def test_constructor_keeps_extra_keywords_and_ten_named_parameters():
    model = LayeredSplitForest(foo=1)
    assert model.network_args == {"foo": 1}
    assert set(model.get_params()) == {
        "network", "n_ensemble", "n_estimators", "max_samples", "n_jobs", "random_state",
        "n_processes", "batch_size", "device", "verbose"}
    with pytest.raises(TypeError):
        LayeredSplitForest(*range(11))


@pytest.mark.parametrize("method", ["decision_function", "predict"])
def test_scoring_before_fit_is_not_fitted(data, method):
    with pytest.raises(NotFittedError):
        getattr(LayeredSplitForest(), method)(data[1])


def test_scoring_errors(fitted, data):
    with pytest.raises(ValueError, match="features"):
        fitted.decision_function(data[1][:, :3])
    bigger = LayeredSplitForest(n_ensemble=4)
    bigger.__dict__.update(fitted.__dict__)
    bigger.n_ensemble = 9
    with pytest.raises(IndexError):
        bigger.decision_function(data[1])


def test_works_in_a_pipeline(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pipe = make_pipeline(StandardScaler(), LayeredSplitForest(n_ensemble=2)).fit(data[0])
    assert pipe.predict(data[1]).shape == (60,)


def test_import_without_tensorflow_names_the_extra():
    code = ("import sys; sys.modules['tensorflow'] = None\n"
            "try:\n"
            "    import tessil_ts_libs.deps.brenk.anomaly_detection.algorithms."
            "layered_split_forest\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "'deep' extra" in out.stdout and "tensorflow" in out.stdout
