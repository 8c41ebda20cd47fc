"""The phases that run on a trained ensemble: refinement with the merge of
insignificant splits (n_refine), the soft-leaf calibration
(soft_leaf_bandwidth) and the category offsets (cat_offset_smooth,
cat_offset_passes): their effect on the saved model, round trips and the same
model on one CPU and on all."""

import json
import subprocess
import sys

import numpy as np
import pytest

import vellox


def make_data(n, seed, binary=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    x[:, 2] = rng.integers(0, 6, n)
    x[rng.random((n, 5)) < 0.05] = np.nan
    a = np.nan_to_num(x[:, 0])
    y = 2.0 * a + np.sin(3.0 * np.nan_to_num(x[:, 1])) + 0.8 * (x[:, 2] == 3) + rng.normal(scale=0.3, size=n)
    if binary:
        y = (y > 0.5).astype(float)
    return x, y


def saved(model, tmp_path, name="m.json"):
    path = tmp_path / name
    model.save_model(str(path))
    return json.loads(path.read_text())["model"]


def leaf_values(record):
    return [t["values"] for t in record["trees"]]


def test_refinement_changes_leaves_and_helps_an_underfit_ensemble(tmp_path):
    x, y = make_data(2000, 1)
    ex, ey = make_data(500, 2)
    opts = dict(learning_rate=0.3, max_depth=2, seed=4)
    plain = vellox.VelloxModel(**opts)
    plain.fit(x, y, 20)
    refined = vellox.VelloxModel(n_refine=2, **opts)
    refined.fit(x, y, 20)
    assert leaf_values(saved(refined, tmp_path)) != leaf_values(saved(plain, tmp_path))
    mse = lambda m: float(np.mean((m.predict(ex) - ey) ** 2))
    assert mse(refined) <= mse(plain)
    # The refined model is not the one that grew: with the evaluation rows the
    # validation history is the same (recorded during the rounds) ...
    a = vellox.VelloxModel(**opts)
    a.fit(x, y, 20, eval_x=ex, eval_y=ey)
    b = vellox.VelloxModel(n_refine=2, **opts)
    b.fit(x, y, 20, eval_x=ex, eval_y=ey)
    assert a.val_loss_history() == b.val_loss_history()
    # ... and the predictions are those of the refined trees.
    np.testing.assert_array_equal(b.predict(ex), refined.predict(ex))


def poisson_deviance(model, x, y):
    mu = model.predict(x)
    terms = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0) - (y - mu)
    return 2.0 * float(np.mean(terms))


# Rows, learning rate, and the largest ratio of the refined model's training
# deviance to the plain model's.
POISSON_REFINEMENTS = [
    # Refitting counts as squared errors of the log-mean once took the
    # training deviance from about 1 to about 30.
    pytest.param(2000, 0.3, 1.0, id="lr0.3"),
    # Without the tree being refitted, its rows' means lie far below their
    # counts and the Newton leaf values overshoot; a step search that crept
    # back from there left training deviances of 1e19 and more.
    pytest.param(3000, 1.0, 1.1, id="lr1"),
]


@pytest.mark.parametrize("n_rows,learning_rate,ratio", POISSON_REFINEMENTS)
@pytest.mark.parametrize("phase", [dict(n_refine=1), dict(n_leaf_splits=1)])
def test_refinement_of_a_poisson_model_keeps_its_training_deviance_in_bounds(phase, n_rows, learning_rate,
                                                                             ratio):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n_rows, 5))
    y = rng.poisson(np.exp(0.6 * x[:, 0] + 0.4 * np.sin(2.0 * x[:, 1]))).astype(float)
    opts = dict(task="poisson", learning_rate=learning_rate, max_depth=4, seed=3)
    plain = vellox.VelloxModel(**opts)
    plain.fit(x, y, 40)
    refined = vellox.VelloxModel(**opts, **phase)
    refined.fit(x, y, 40)
    assert poisson_deviance(refined, x, y) <= ratio * poisson_deviance(plain, x, y)


@pytest.mark.parametrize("bandwidth,judged", [(0.4, False), (-1.0, True)])
def test_soft_refit_at_a_small_learning_rate_lowers_the_soft_routed_training_loss(tmp_path, bandwidth,
                                                                                   judged):
    # The refit once solved for the leaf value as if each tree were added at
    # weight 1, so at learning rate 0.1 it only made the model worse, and
    # with evaluation rows no bandwidth ever won.
    x, y = make_data(2000, 3)
    ex, ey = make_data(500, 4)
    rows = dict(eval_x=ex, eval_y=ey) if judged else {}
    opts = dict(learning_rate=0.1, max_depth=4, seed=2)
    plain = vellox.VelloxModel(**opts)
    plain.fit(x, y, 40, **rows)
    soft = vellox.VelloxModel(soft_leaf_bandwidth=bandwidth, **opts)
    soft.fit(x, y, 40, **rows)
    chosen = saved(soft, tmp_path)["soft_predict_bandwidth"]
    assert chosen > 0.0
    plain.set_soft_predict_bandwidth(chosen)
    mse = lambda m: float(np.mean((m.predict(x) - y) ** 2))
    assert mse(soft) <= mse(plain)


def test_soft_leaf_bandwidth_without_evaluation_rows(tmp_path):
    x, y = make_data(1500, 3)
    plain = vellox.VelloxModel(seed=2)
    plain.fit(x, y, 15)
    fixed = vellox.VelloxModel(seed=2, soft_leaf_bandwidth=0.4)
    fixed.fit(x, y, 15)
    record = saved(fixed, tmp_path)
    assert record["soft_predict_bandwidth"] == 0.4
    assert leaf_values(record) != leaf_values(saved(plain, tmp_path))
    # The search over candidates needs evaluation rows; without them nothing changes.
    searched = vellox.VelloxModel(seed=2, soft_leaf_bandwidth=-1.0)
    searched.fit(x, y, 15)
    assert saved(searched, tmp_path)["soft_predict_bandwidth"] == 0.0
    np.testing.assert_array_equal(searched.predict(x), plain.predict(x))


def test_soft_leaf_search_judges_on_evaluation_rows(tmp_path):
    # A smooth target: soft routing between the leaves fits it better than
    # hard steps, so some candidate beats the hard ensemble on the evaluation
    # rows (which fit keeps for the search).
    rng = np.random.default_rng(0)
    x, ex = rng.normal(size=(2000, 5)), rng.normal(size=(500, 5))
    target = lambda v: 2.0 * v[:, 0] + np.sin(3.0 * v[:, 1])
    y = target(x) + rng.normal(scale=0.3, size=2000)
    ey = target(ex) + rng.normal(scale=0.3, size=500)
    hard = vellox.VelloxModel(seed=2)
    hard.fit(x, y, 50)
    soft = vellox.VelloxModel(seed=2, soft_leaf_bandwidth=-1.0)
    soft.fit(x, y, 50, eval_x=ex, eval_y=ey)
    assert saved(soft, tmp_path)["soft_predict_bandwidth"] in (0.3, 0.5, 0.8, 1.2)
    mse = lambda m: float(np.mean((m.predict(ex) - ey) ** 2))
    assert mse(soft) < mse(hard)


@pytest.mark.parametrize("task,filled", [("binary", True), ("regression", False)])
def test_category_offsets_fill_one_map_per_raw_column_for_binary(tmp_path, task, filled):
    x, y = make_data(1500, 5, binary=task == "binary")
    m = vellox.VelloxModel(task=task, seed=1, cat_features=[False, False, True, False, False],
                           cat_offset_smooth=2.0, cat_offset_passes=9)
    m.fit(x, y, 10)
    maps = saved(m, tmp_path)["cat_offset_maps"]
    if not filled:
        assert maps == []
        return
    assert len(maps) == 5
    assert [bool(mp) for mp in maps] == [False, False, True, False, False]
    assert set(maps[2]) <= {str(k) for k in range(6)}
    assert all(abs(v) <= 4 * 2.0 for v in maps[2].values())
    # The offsets are part of the prediction.
    plain = vellox.VelloxModel(task=task, seed=1, cat_features=[False, False, True, False, False])
    plain.fit(x, y, 10)
    assert not np.array_equal(m.predict(x), plain.predict(x))


PHASES = {
    "refine": dict(n_refine=2),
    "soft": dict(soft_leaf_bandwidth=-1.0, soft_leaf_passes=2),
    "offsets": dict(task="binary", cat_offset_smooth=1.0, cat_offset_passes=3),
}


@pytest.mark.parametrize("phase", sorted(PHASES))
def test_phase_models_round_trip(tmp_path, phase):
    opts = dict(PHASES[phase])
    x, y = make_data(1200, 6, binary=opts.get("task") == "binary")
    ex, ey = make_data(300, 7, binary=opts.get("task") == "binary")
    m = vellox.VelloxModel(seed=3, cat_features=[False, False, True, False, False], **opts)
    m.fit(x, y, 12, eval_x=ex, eval_y=ey)
    path = tmp_path / "m.json"
    m.save_model(str(path))
    again = vellox.VelloxModel.load_model(str(path))
    np.testing.assert_array_equal(again.predict(ex), m.predict(ex))
    out = tmp_path / "again.json"
    again.save_model(str(out))
    assert out.read_text() == path.read_text()


@pytest.mark.parametrize("phase", sorted(PHASES))
def test_fit_binned_runs_the_phases_as_fit_does(phase):
    opts = dict(PHASES[phase])
    binary = opts.get("task") == "binary"
    cat = [False, False, True, False, False]
    x, y = make_data(1500, 1, binary=binary)
    ex, ey = make_data(300, 2, binary=binary)
    a = vellox.VelloxModel(seed=1, cat_features=cat, **opts)
    a.fit(x, y, 10, eval_x=ex, eval_y=ey)
    b = vellox.VelloxModel(seed=1, cat_features=cat, **opts)
    b.fit_binned(vellox.VelloxDataset(x, y, cat_features=cat, eval_x=ex, eval_y=ey), 10)
    np.testing.assert_array_equal(a.predict(ex), b.predict(ex))


CHILD = r"""
import sys, json, numpy as np, vellox
phase = sys.argv[1]
opts = json.loads(sys.argv[2])
rng = np.random.default_rng(8)
n = 9000
x = rng.normal(size=(n, 5))
x[:, 2] = rng.integers(0, 6, n)
x[rng.random(x.shape) < 0.05] = np.nan
y = 2.0 * np.nan_to_num(x[:, 0]) + (x[:, 2] == 3) + rng.normal(size=n)
if opts.get("task") == "binary":
    y = (y > 0.5).astype(float)
m = vellox.VelloxModel(seed=5, max_depth=5, cat_features=[False, False, True, False, False], **opts)
m.fit(x, y, 15, eval_x=x[:2000], eval_y=y[:2000])
m.save_model(sys.argv[3])
sys.stdout.write(m.predict(x).tobytes().hex())
"""


@pytest.mark.parametrize("phase", sorted(PHASES))
def test_phase_models_are_the_same_on_one_cpu(tmp_path, phase):
    def run(prefix, name):
        path = tmp_path / name
        out = subprocess.run(prefix + [sys.executable, "-c", CHILD, phase, json.dumps(PHASES[phase]), str(path)],
                             capture_output=True, text=True, check=True)
        return out.stdout, path.read_text()

    assert run(["taskset", "-c", "0"], "one.json") == run([], "many.json")
