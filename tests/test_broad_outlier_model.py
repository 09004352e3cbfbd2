import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import IsolationForest
from sklearn.exceptions import NotFittedError
from sklearn.svm import OneClassSVM

from tessil_ts_libs.deps.brenk.anomaly_detection.broad_outlier_model import BroadOutlierModel


@pytest.fixture(scope="module")
def planted():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 3))
    X[[40, 150, 260]] += 8.0
    return X, [40, 150, 260]


@pytest.mark.parametrize(
    "learner, method, sign",
    [
        (IsolationForest(random_state=0), "predict", -1),
        (IsolationForest(random_state=0), "decision_function", -1),
        (IsolationForest(random_state=0), "score_samples", -1),
        (OneClassSVM(nu=0.05, gamma=0.1), "decision_function", -1),
    ],
)
def test_planted_rows_score_highest_and_are_labelled(planted, learner, method, sign):
    X, rows = planted
    train = np.delete(X, rows, axis=0)
    model = BroadOutlierModel(base_learner=learner, predict_function=method, score_sign=sign)
    assert model.fit(train) is model
    scores = model.anomaly_score(X)
    assert scores.shape == (len(X),)
    assert set(np.argsort(scores)[-3:]) == set(rows) or method == "predict"
    np.testing.assert_array_equal(model.decision_function(X), scores)
    labels = model.predict(X)
    assert set(np.unique(labels)) <= {-1.0, 1.0}
    assert (labels[rows] == -1).all()
    assert (labels == -1).mean() < 0.2


def test_sign_flips_the_score(planted):
    X, _ = planted
    up = BroadOutlierModel(IsolationForest(random_state=0), "fit", "decision_function", 1).fit(X)
    down = BroadOutlierModel(IsolationForest(random_state=0), "fit", "decision_function", -1).fit(X)
    np.testing.assert_allclose(up.anomaly_score(X), -down.anomaly_score(X))


def test_learner_is_cloned_and_default_is_a_forest(planted):
    X, _ = planted
    learner = IsolationForest(random_state=0)
    model = BroadOutlierModel(base_learner=learner).fit(X)
    assert model.base_learner is learner
    assert not hasattr(learner, "estimators_")
    assert model.base_learner_ is not learner
    default = BroadOutlierModel().fit(X)
    assert isinstance(default.base_learner_, IsolationForest)
    assert default.base_learner is None
    assert (clone(model).get_params()["score_sign"]) == -1


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"score_sign": 0}, "score_sign must be 1 or -1"),
        ({"score_sign": True}, "score_sign must be 1 or -1"),
        ({"predict_function": "no_such"}, "predict_function='no_such' is not a method"),
        ({"fit_function": "no_such"}, "fit_function='no_such' is not a method"),
        ({"predict_function": "score_samples", "base_learner": OneClassSVM(), "score_sign": 2},
         "score_sign"),
    ],
)
def test_bad_settings_raise_clear_errors(planted, kwargs, message):
    X, _ = planted
    with pytest.raises(ValueError, match=message):
        BroadOutlierModel(**kwargs).fit(X)


def test_scores_must_be_one_per_row(planted):
    X, _ = planted

    class TwoColumns(IsolationForest):
        def two(self, X):
            return np.zeros((len(X), 2))

    with pytest.raises(ValueError, match="one score per row"):
        BroadOutlierModel(TwoColumns(), predict_function="two").fit(X)


@pytest.mark.parametrize("method", ["predict", "anomaly_score", "decision_function"])
def test_scoring_before_fit_is_not_fitted_error(planted, method):
    with pytest.raises(NotFittedError):
        getattr(BroadOutlierModel(), method)(planted[0])
