"""The fit phases around the boosting loop: vertical initialisation, the
corrective block refit, the interaction probe and the categorical encodings
(fold evidence, demotion, ordered statistics, out-of-fold residual evidence).
Each option trains, predicts, round-trips and gives the same model on one CPU
and on all of them; the fitted tables describe the training rows; validation
loss judges exactly the model predict runs."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

import vellox
from test_engineered import MISSING_KEY, tuple_key

VelloxModel = vellox.VelloxModel


def make_data(n, seed, task="regression"):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[rng.random(x.shape) < 0.03] = np.nan
    x[:, 4] = rng.integers(0, 5, n)
    x[:, 5] = rng.integers(0, 90, n)
    y = (np.nan_to_num(x[:, 0]) * np.nan_to_num(x[:, 1]) + np.tanh(np.nan_to_num(x[:, 2]))
         + (x[:, 4] == 2) + 0.8 * (x[:, 5] % 7 == 0)
         + 0.3 * rng.normal(size=n))
    if task == "binary":
        y = (y > 0.5).astype(float)
    return x, y


CAT = [False] * 4 + [True, True]

OPTION_SETS = [
    ("regression", dict(vertical_init=True)),
    ("binary", dict(vertical_init=True, vertical_init_cycles=3)),
    ("regression", dict(corrective_block_refit=True, corrective_blocks=6)),
    ("binary", dict(corrective_block_refit=True, corrective_audit_fraction=0.25, corrective_lambda=0.5)),
    ("regression", dict(auto_interactions=True, max_interaction_features=4)),
    ("binary", dict(auto_cat_interactions=True, cat_features=CAT)),
    ("regression", dict(cat_fold_evidence=True, cat_features=CAT, cfe_max_pairs=2, cfe_max_triples=1,
                        cfe_max_quads=0, cfe_smooth=10.0, cfe_demote_min_card=40)),
    ("binary", dict(cat_fold_evidence=True, cat_features=CAT, cfe_demote_raw=False)),
    ("regression", dict(vertical_init=True, corrective_block_refit=True, auto_interactions=True,
                        cat_fold_evidence=True, cat_features=CAT)),
]
IDS = ["-".join([task] + sorted(kw)) for task, kw in OPTION_SETS]


def saved(model, tmp_path, name="m.json"):
    path = str(tmp_path / name)
    model.save_model(path)
    with open(path) as f:
        return json.load(f)["model"], path


def fitted(task, kw, n=1500, rounds=20, eval_rows=True):
    x, y = make_data(n, 1, task)
    ex, ey = make_data(300, 2, task)
    m = VelloxModel(task=task, seed=3, max_depth=4, **kw)
    if eval_rows:
        m.fit(x, y, rounds, eval_x=ex, eval_y=ey)
    else:
        m.fit(x, y, rounds)
    return m, x, y, ex, ey


@pytest.mark.parametrize("task,kw", OPTION_SETS, ids=IDS)
def test_option_trains_predicts_and_round_trips(task, kw, tmp_path):
    m, x, y, ex, ey = fitted(task, kw)
    snap, path = saved(m, tmp_path)
    back = VelloxModel.load_model(path)
    for method, args in (("predict", ()), ("leaf_indices", ()), ("predict_truncated", (7,))):
        a = getattr(m, method)(ex, *args)
        b = getattr(back, method)(ex, *args)
        assert np.all(np.isfinite(a)) and np.array_equal(a, b), method
    # A second fit repeats the first.
    again, *_ = fitted(task, kw)
    assert np.array_equal(again.predict(ex), m.predict(ex))
    # n_features counts the raw columns and every stored engineered column.
    assert snap["n_features"] == snap["binned"]["n_features"]
    assert len(snap["numeric_interaction_pairs"]) + len(snap["categorical_interaction_pairs"]) <= \
        snap["n_features"] - x.shape[1]


CHILD = r"""
import sys, numpy as np, vellox
sys.path.insert(0, sys.argv[1])
from test_fit_phases import OPTION_SETS, fitted
out = []
for task, kw in OPTION_SETS:
    m, x, y, ex, ey = fitted(task, kw, n=4000, rounds=12)
    out.append(m.predict(ex).tobytes().hex() + repr(m.val_loss_history()))
sys.stdout.write("|".join(out))
"""


def test_models_are_the_same_on_one_cpu_and_on_all():
    here = str(__import__("pathlib").Path(__file__).parent)

    def run(prefix):
        return subprocess.run(prefix + [sys.executable, "-c", CHILD, here], capture_output=True, text=True,
                              check=True).stdout

    assert run(["taskset", "-c", "0"]) == run([])


def test_n_features_grows_by_the_stored_pairs(tmp_path):
    for task, kw, budget in (("regression", dict(auto_interactions=True), 20),
                             ("binary", dict(auto_interactions=True, auto_cat_interactions=True,
                                             cat_features=CAT, max_interaction_features=0), 10)):
        m, x, *_ = fitted(task, kw)
        snap, _ = saved(m, tmp_path)
        pairs = len(snap["numeric_interaction_pairs"]) + len(snap["categorical_interaction_pairs"])
        assert pairs > 0
        assert snap["n_features"] == x.shape[1] + pairs
        assert len(snap["numeric_interaction_pairs"]) <= budget  # 0 means a budget of 10
        assert len(snap["categorical_interaction_pairs"]) <= 8


def test_init_score_leaves_the_vertical_prior_empty(tmp_path):
    x, y = make_data(800, 4)
    m = VelloxModel(vertical_init=True)
    m.fit(x, y, 5)
    assert saved(m, tmp_path)[0]["vertical_prior"]["effects"]
    m.fit(x, y, 5, init_score=np.zeros(len(y)))
    prior = saved(m, tmp_path)[0]["vertical_prior"]
    assert prior["mean"] == 0.0 and prior["edges"] == [] and prior["effects"] == []


def test_corrective_blend_zero_gives_weights_of_one(tmp_path):
    m, *_ = fitted("regression", dict(corrective_block_refit=True, corrective_blend=0.0), eval_rows=False)
    assert saved(m, tmp_path)[0]["dart_tree_weights"] == [1.0] * 20


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_regression_refit_never_raises_the_training_error(seed, tmp_path):
    x, y = make_data(1200, seed)
    plain = VelloxModel(seed=seed, learning_rate=0.3)
    plain.fit(x, y, 30)
    refit = VelloxModel(seed=seed, learning_rate=0.3, corrective_block_refit=True)
    refit.fit(x, y, 30)
    weights = saved(refit, tmp_path)[0]["dart_tree_weights"]
    assert all(-5 < w < 5 for w in weights) and weights != [1.0] * 30
    assert np.mean((refit.predict(x) - y) ** 2) <= np.mean((plain.predict(x) - y) ** 2)


def test_fold_evidence_tables_group_the_training_rows(tmp_path):
    m, x, y, *_ = fitted("regression", dict(cat_fold_evidence=True, cat_features=CAT))
    snap, _ = saved(m, tmp_path)
    assert snap["cfe_tuples"] and len(snap["cfe_tables"]) == len(snap["cfe_tuples"])
    for cols, table in zip(snap["cfe_tuples"], snap["cfe_tables"]):
        assert all(CAT[c] for c in cols)
        want = {}
        for row, target in zip(x, y):
            k = tuple_key(row, cols)
            if k == MISSING_KEY:
                continue
            n, s = want.get(k, (0.0, 0.0))
            want[k] = (n + 1.0, s + target)
        assert {int(k): (n, s[0]) for k, (n, s) in table.items()} == want


def test_unique_codes_on_a_noise_target_get_no_split(tmp_path):
    rng = np.random.default_rng(8)
    n = 2000
    x = np.column_stack([rng.normal(size=n), np.arange(n, dtype=float)])
    y = x[:, 0] + rng.normal(size=n)
    m = VelloxModel(cat_fold_evidence=True, cat_features=[False, True], seed=1)
    m.fit(x, y, 20)
    snap, _ = saved(m, tmp_path)
    assert snap["cfe_tuples"] == [[1]] and snap["n_features"] > 2
    split = {f for t in snap["trees"] for f in t["split_features"] if f < 2 ** 32 - 2}
    # Neither the evidence columns (their out-of-fold values are all the
    # prior) nor the demoted raw column carry a split.
    assert split == {0}


def test_loaded_model_with_ordered_ctr_fits_and_saves_its_maps(tmp_path):
    x, y = make_data(1000, 6, "binary")
    m = VelloxModel(task="binary", cat_features=CAT)
    m.fit(x, y, 3)
    snap, path = saved(m, tmp_path)
    assert snap["ordered_ctr_features"] == []
    with open(path) as f:
        doc = json.load(f)
    doc["model"]["ordered_ctr"] = True
    with open(path, "w") as f:
        json.dump(doc, f)
    loaded = VelloxModel.load_model(path)
    ex, ey = make_data(300, 7, "binary")
    ex[:30, 5] = 500.0  # categories never seen in training
    loaded.fit(x, y, 10, eval_x=ex, eval_y=ey)
    assert loaded.val_loss_history()[-1] == sequential_loss("binary", ey, loaded.predict(ex))
    snap, path = saved(loaded, tmp_path, "again.json")
    assert snap["ordered_ctr"] and snap["ordered_ctr_features"]
    assert snap["n_features"] > x.shape[1]
    assert np.array_equal(VelloxModel.load_model(path).predict(x), loaded.predict(x))


def sequential_loss(task, y, margins):
    total = 0.0
    for label, m in zip(y, margins):
        if task == "binary":
            p = min(max(1.0 / (1.0 + math.exp(-m)), 1e-15), 1.0 - 1e-15)
            total += -(label * math.log(p) + (1.0 - label) * math.log(1.0 - p))
        else:
            total += (label - m) ** 2
    return total / len(y)


@pytest.mark.parametrize("task,kw", [
    ("regression", dict(cat_fold_evidence=True, cat_features=CAT, cfe_demote_min_card=10)),
    ("binary", dict(cat_fold_evidence=True, auto_cat_interactions=True, cat_features=CAT)),
    ("regression", dict(vertical_init=True, auto_interactions=True)),
])
def test_last_validation_loss_is_the_loss_of_predict(task, kw):
    x, y = make_data(1500, 9, task)
    ex, ey = make_data(400, 10, task)
    ex[:40, 4] = 7.0          # codes never seen in training
    ex[40:80, 5] = 1000.0
    ex[80:120, 4] = np.nan
    ex[120:160, 5] = np.inf
    m = VelloxModel(task=task, seed=2, **kw)
    m.fit(x, y, 15, eval_x=ex, eval_y=ey)
    assert m.val_loss_history()[-1] == sequential_loss(task, ey, m.predict(ex))


@pytest.mark.parametrize("task,kw", [
    ("regression", dict(vertical_init=True, corrective_block_refit=True, corrective_blocks=4)),
    ("binary", dict(vertical_init=True, corrective_block_refit=True, corrective_audit_fraction=0.2)),
])
def test_fit_binned_trains_the_model_fit_trains(task, kw, tmp_path):
    x, y = make_data(1200, 11, task)
    ex, ey = make_data(300, 12, task)
    a = VelloxModel(task=task, seed=4, cat_features=CAT, **kw)
    a.fit(x, y, 20, eval_x=ex, eval_y=ey)
    b = VelloxModel(task=task, seed=4, cat_features=CAT, **kw)
    b.fit_binned(vellox.VelloxDataset(x, y, cat_features=CAT, eval_x=ex, eval_y=ey), 20)
    assert a.val_loss_history() == b.val_loss_history()
    assert np.array_equal(a.predict(ex), b.predict(ex))
    sa, sb = saved(a, tmp_path, "a.json")[0], saved(b, tmp_path, "b.json")[0]
    assert sa["dart_tree_weights"] == sb["dart_tree_weights"]
    assert sa["vertical_prior"] == sb["vertical_prior"] and sa["vertical_prior"]["effects"]


def test_loaded_model_with_residual_rounds_fits_residual_evidence(tmp_path):
    x, y = make_data(1000, 13)
    m = VelloxModel(cat_fold_evidence=True, cat_features=CAT)
    m.fit(x, y, 3)
    _, path = saved(m, tmp_path)
    with open(path) as f:
        doc = json.load(f)
    doc["model"]["cfe_residual_rounds"] = 2
    with open(path, "w") as f:
        json.dump(doc, f)
    loaded = VelloxModel.load_model(path)
    loaded.fit(x, y, 10, eval_x=x[:200], eval_y=y[:200])
    snap, path = saved(loaded, tmp_path, "again.json")
    assert len(snap["cfe_resid_tables"]) == len(snap["cfe_tuples"]) > 0
    assert snap["cfe_resid_prior"] != 0.0
    assert loaded.val_loss_history()[-1] == sequential_loss("regression", y[:200], loaded.predict(x[:200]))
    assert np.array_equal(VelloxModel.load_model(path).predict(x), loaded.predict(x))
