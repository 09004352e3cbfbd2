"""The steps the regression catalogues build around their regressors: model-based features and
the pass-through step."""
import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.tree import DecisionTreeRegressor

from tessil_ts_libs.deps.brenk.trait_builder.model_based_feature_generator import (
    ModelbasedFeatureGenerator,
)
from tessil_ts_libs.deps.brenk.utils.no_op import NoOp


@pytest.fixture
def problem():
    rng = np.random.RandomState(0)
    X = rng.randn(50, 2)
    return X, X @ [2.0, -1.0] + 0.5 * rng.randn(50)


def test_features_are_the_model_predictions(problem):
    X, y = problem
    step = ModelbasedFeatureGenerator(LinearRegression()).fit(X, y)
    out = step.transform(X[:5])
    np.testing.assert_array_equal(out[:, :2], X[:5])
    np.testing.assert_allclose(out[:, 2], LinearRegression().fit(X, y).predict(X[:5]))
    assert not hasattr(step.model, "coef_")  # the given regressor stays unfitted


def test_training_rows_get_cross_fitted_features(problem):
    # A tree reproduces its training targets: in-sample features would equal y exactly.
    X, y = problem
    out = ModelbasedFeatureGenerator(DecisionTreeRegressor(random_state=0)).fit_transform(X, y)
    assert not np.allclose(out[:, 2], y)
    small = ModelbasedFeatureGenerator(DecisionTreeRegressor()).fit_transform(X[:6], y[:6])
    np.testing.assert_allclose(small[:, 2], y[:6])  # too few rows to split: in-sample


def test_several_targets_with_a_single_output_regressor(problem):
    X, y = problem
    Y = np.column_stack([y, -y])
    step = ModelbasedFeatureGenerator(GradientBoostingRegressor(n_estimators=5))
    assert step.fit_transform(X, Y).shape == (50, 4)
    assert step.transform(X).shape == (50, 4)


def test_pass_through_and_pipeline_use(problem):
    X, y = problem
    assert NoOp().fit(X).transform(X) is X
    model = Pipeline([("skip", NoOp()),
                      ("features", ModelbasedFeatureGenerator(LinearRegression())),
                      ("final", LinearRegression())]).fit(X, y)
    assert model.predict(X).shape == (50,)


@pytest.mark.parametrize("call, error, message", [
    (lambda s, X: s.fit(X), ValueError, "needs the target y"),
    (lambda s, X: s.transform(X), Exception, "not fitted"),
    (lambda s, X: s.fit(X, X[:, 0]).transform(X[:, :1]), ValueError, "fitted on 2 columns"),
])
def test_errors(problem, call, error, message):
    X, _ = problem
    with pytest.raises(error, match=message):
        call(ModelbasedFeatureGenerator(LinearRegression()), X)
