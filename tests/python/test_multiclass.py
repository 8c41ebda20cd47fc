"""Task "multiclass": training through fit and fit_binned, its options, validation
and early stopping, the stderr lines, label checks, persistence and reproducibility."""
import os
import subprocess
import sys

import numpy as np
import pytest

import vellox
from support import raised

CAT = [False, False, False, True]


def make_data(n, seed, k):
    """Three numeric columns with missing values, one categorical column, k classes."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 4))
    mask = rng.random((n, 4)) < 0.1
    mask[:, 3] = False
    x[mask] = np.nan
    x[:, 3] = rng.integers(0, 6, n)
    a = np.nan_to_num(x[:, 0], nan=0.5)
    b = np.nan_to_num(x[:, 1])
    f = 2.0 * a + 1.5 * (x[:, 3] == 2) - b * b + rng.normal(scale=0.3, size=n)
    edges = np.quantile(f, np.linspace(0, 1, k + 1)[1:-1])
    return x, np.digitize(f, edges).astype(float)


def model(**kw):
    opts = dict(task="multiclass", max_depth=4, learning_rate=0.2, cat_features=CAT, seed=3)
    opts.update(kw)
    return vellox.VelloxModel(**opts)


def margins(m, x, n_trees=None):
    p = m.predict(x) if n_trees is None else np.asarray(m.predict_truncated(x, n_trees))
    return p.reshape(len(x), m.n_classes())


def logloss(z, y):
    z = z - z.max(axis=1, keepdims=True)
    return float(np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))


OPTIONS = [
    dict(),
    dict(label_smooth=0.1, jensen_train_temp=1.7),
    dict(multiclass_pair_sequence=True),
    dict(multiclass_pair_sequence=True, fold_ordered=4, subsample_rate=0.8),
    dict(fold_ordered=5),
    dict(n_trees_per_round=3, ncl_lambda=0.2),
    dict(honest=True, grow_policy="leafwise", honest_fraction=0.4),
    dict(honest=True, honest_fraction=0.0, subsample_rate=0.7),
    dict(grow_policy="oblivious", l1_reg=0.5),
    dict(grow_policy="trunk1_balanced", max_leaves=6),
    dict(grow_policy="adaptive", stein_leaves=True, stein_levels=True),
    dict(use_bootstrap=True, n_trees_per_round=2),
    dict(class_weights=[1.0, 2.0, 0.5, 1.0, 1.0][:3]),
    dict(refine_every=3, refine_alpha=0.5),
    dict(n_refine=2, refine_alpha=0.7),
    dict(n_refine=1, honest=True, honest_fraction=0.0, subsample_rate=0.6),
    dict(max_delta_step=0.3, leaf_eb=True, leaf_eb_min_trees=5, leaf_sibling_smooth=0.2,
         newton_decrement_cap=0.5),
    dict(supervised_bins=True, num_bins=16),
]


@pytest.mark.parametrize("k", [3, 4, 5])
@pytest.mark.parametrize("opts", OPTIONS, ids=[",".join(o) or "defaults" for o in OPTIONS])
def test_options_train_and_learn(k, opts):
    x, y = make_data(500, 1, k)
    ex, ey = make_data(200, 2, k)
    m = model(**opts)
    m.fit(x, y, 8, eval_x=ex, eval_y=ey)
    per_class = max(opts.get("n_trees_per_round", 1), 1)
    assert m.n_classes() == k
    assert m.n_trees() == 8 * k * per_class
    assert m.tree_weights() == [1.0] * m.n_trees()
    z = margins(m, ex)
    assert np.isfinite(z).all()
    history = m.val_loss_history()
    assert len(history) == 8
    assert history[-1] < np.log(k)
    assert (z.argmax(axis=1) == ey).mean() > 1.5 / k


def test_validation_history_is_the_logloss_of_the_truncated_models():
    x, y = make_data(600, 3, 4)
    ex, ey = make_data(250, 4, 4)
    for opts in (dict(), dict(n_trees_per_round=2), dict(multiclass_pair_sequence=True)):
        m = model(**opts)
        m.fit(x, y, 6, eval_x=ex, eval_y=ey)
        per_round = 4 * max(opts.get("n_trees_per_round", 1), 1)
        expected = [logloss(margins(m, ex, per_round * (r + 1)), ey) for r in range(6)]
        np.testing.assert_allclose(m.val_loss_history(), expected, rtol=1e-12, atol=1e-12)


def test_early_stopping_keeps_the_best_prefix():
    x, y = make_data(300, 5, 3)
    ex, ey = make_data(300, 6, 3)
    m = model(learning_rate=1.0, max_depth=6, early_stopping_rounds=3)
    m.fit(x, y, 200, eval_x=ex, eval_y=ey)
    history = m.val_loss_history()
    best = int(np.argmin(history)) + 1
    assert len(history) == best + 3 < 200
    assert m.best_tree_count() == m.n_trees() == 3 * best
    assert m.tree_weights() == [1.0] * m.n_trees()
    assert logloss(margins(m, ex), ey) == pytest.approx(min(history), abs=1e-12)
    kept = model(learning_rate=1.0, max_depth=6, early_stopping_rounds=3, keep_all_trees=True)
    kept.fit(x, y, 200, eval_x=ex, eval_y=ey)
    assert kept.n_trees() == 3 * len(history) and kept.best_tree_count() == 3 * best


def test_stderr_lines(capfd):
    x, y = make_data(300, 5, 3)
    ex, ey = make_data(300, 6, 3)
    m = model(learning_rate=1.0, max_depth=6, early_stopping_rounds=2, verbose=2)
    m.fit(x, y, 100, eval_x=ex, eval_y=ey)
    out, err = capfd.readouterr()
    assert out == ""
    lines = err.splitlines()
    history = m.val_loss_history()
    stop = len(history)
    best = int(np.argmin(history)) + 1
    printed = [r for r in range(1, stop + 1) if r == 1 or r % 2 == 0 or r == stop]
    assert len(lines) == len(printed) + 1
    for line, r in zip(lines, printed):
        best_r = int(np.argmin(history[:r])) + 1
        assert line == (f"[{r}]\tvalid-logloss={history[r - 1]:.6f}\tbest={history[best_r - 1]:.6f}"
                        f"\tbest_trees={3 * best_r}")
    assert lines[-1] == f"early stopping at round {stop}, best_trees={3 * best}"


def test_fold_ordered_debug_lines(capfd, monkeypatch):
    x, y = make_data(19, 5, 3)
    monkeypatch.setenv("VLO_DEBUG_FOB", "")
    model(fold_ordered=5).fit(x, y, 1)
    assert capfd.readouterr().err == ("[fob-debug] fold_ordered=5 multi_output=false ordered_multi=false "
                                      "n_rows=19 -> use_fob=false fob_f=0\n")
    x, y = make_data(20, 5, 3)
    model(fold_ordered=5, n_trees_per_round=2).fit(x, y, 4)
    lines = capfd.readouterr().err.splitlines()
    assert lines[0].endswith("n_rows=20 -> use_fob=true fob_f=5")
    assert [line.split(" track-divergence=")[0] for line in lines[1:]] == \
        [f"[fob-debug] round={r} k=0" for r in (0, 0, 1, 1, 2, 2)]
    monkeypatch.delenv("VLO_DEBUG_FOB")
    model(fold_ordered=5).fit(x, y, 2)
    assert capfd.readouterr().err == ""


def test_init_scores_and_sample_weights():
    x, y = make_data(400, 7, 3)
    ex, ey = make_data(100, 8, 3)
    m = model()
    m.fit(x, y, 5, eval_x=ex, eval_y=ey)
    shift = np.tile([1.0, -1.0, 0.5], len(x))
    eshift = np.tile([1.0, -1.0, 0.5], len(ex))
    s = model()
    s.fit(x, y, 5, eval_x=ex, eval_y=ey, init_score=shift, eval_init_score=eshift)
    assert s.val_loss_history() != m.val_loss_history()
    # The evaluation margins started from eval_init_score, as prediction does with it.
    assert logloss(np.asarray(s.predict(ex, init_score=eshift)).reshape(-1, 3), ey) == \
        pytest.approx(s.val_loss_history()[-1], abs=1e-12)
    # Weights of 1 change no bit; other weights change the model.
    w = model()
    w.fit(x, y, 5, eval_x=ex, eval_y=ey, sample_weight=np.ones(len(x)))
    assert w.predict(ex).tobytes() == m.predict(ex).tobytes()
    w.fit(x, y, 5, eval_x=ex, eval_y=ey, sample_weight=np.where(y == 0, 3.0, 1.0))
    assert w.predict(ex).tobytes() != m.predict(ex).tobytes()


BAD_LABELS = [
    (dict(y=[0, 1.5, 2]), "y[1] = 1.5 is not a class label (a whole number from 0 to 65535)"),
    (dict(y=[0, -1, 2]), "y[1] = -1 is not a class label (a whole number from 0 to 65535)"),
    (dict(y=[0, 1, np.nan]), "y[2] = nan is not a class label (a whole number from 0 to 65535)"),
    (dict(y=[0, 70000, 2]), "y[1] = 70000 is not a class label (a whole number from 0 to 65535)"),
    (dict(eval_y=[0, np.inf]), "eval_y[1] = inf is not a class label (a whole number from 0 to 65535)"),
    (dict(eval_y=[0, 3]), "eval_y[1] = 3 is not a class of the training labels (n_classes 3)"),
]


@pytest.mark.parametrize("labels,text", BAD_LABELS)
def test_bad_labels_are_refused_and_change_nothing(labels, text):
    x = np.array([[0.0], [1.0], [2.0]])
    y = np.asarray(labels.get("y", [0, 1, 2]), dtype=float)
    ey = np.asarray(labels.get("eval_y", [0, 1]), dtype=float)
    m = vellox.VelloxModel(task="multiclass")
    m.fit(np.array([[0.0], [1.0]]), np.array([0.0, 1.0]), 2)
    before = m.predict(x).tobytes()
    assert raised(lambda: m.fit(x, y, 2, eval_x=x[:2], eval_y=ey), ValueError) == text
    assert m.predict(x).tobytes() == before
    d = vellox.VelloxDataset(x, y, eval_x=x[:2], eval_y=ey)
    assert raised(lambda: m.fit_binned(d, 2), ValueError) == text


def test_fit_binned_trains_what_fit_trains():
    x, y = make_data(500, 9, 4)
    ex, ey = make_data(120, 10, 4)
    a = model(multiclass_pair_sequence=True)
    a.fit(x, y, 6, eval_x=ex, eval_y=ey)
    b = model(multiclass_pair_sequence=True)
    b.fit_binned(vellox.VelloxDataset(x, y, cat_features=CAT, eval_x=ex, eval_y=ey), 6)
    assert b.predict(ex).tobytes() == a.predict(ex).tobytes()
    assert b.val_loss_history() == a.val_loss_history()


def test_save_and_load_predict_the_same(tmp_path):
    x, y = make_data(400, 11, 5)
    m = model(n_trees_per_round=2, fold_ordered=3, label_smooth=0.05, n_refine=1)
    m.fit(x, y, 5)
    path = str(tmp_path / "m.json")
    m.save_model(path)
    loaded = vellox.VelloxModel.load_model(path)
    assert loaded.n_classes() == 5
    assert loaded.predict(x).tobytes() == m.predict(x).tobytes()
    assert loaded.predict_truncated(x, 20) == m.predict_truncated(x, 20)


CHILD = r"""
import sys, os, numpy as np, vellox
rng = np.random.default_rng(5)
n = 20000
x = rng.normal(size=(n, 10))
x[rng.random(x.shape) < 0.05] = np.nan
x[:, 9] = rng.integers(0, 30, n)
f = np.nan_to_num(x[:, 0]) * 2 + np.sin(np.nan_to_num(x[:, 1])) + (x[:, 9] == 3) + rng.normal(size=n)
y = np.digitize(f, [-1.0, 0.0, 1.0]).astype(float)
cat = [False] * 9 + [True]
opts = dict(fold_ordered=4, n_trees_per_round=2, ncl_lambda=0.1, subsample_rate=0.8, refine_every=3, n_refine=1)
if sys.argv[1] == "pair":
    opts = dict(multiclass_pair_sequence=True, fold_ordered=3, label_smooth=0.1)
m = vellox.VelloxModel(task="multiclass", max_depth=5, learning_rate=0.2, seed=9, cat_features=cat, **opts)
m.fit(x, y, 8, eval_x=x[:3000], eval_y=y[:3000])
sys.stdout.write(m.predict(x).tobytes().hex()[:4000000] + " " + repr(m.val_loss_history()) + " " + str(len(os.sched_getaffinity(0))))
"""


@pytest.mark.parametrize("variant", ["per_class", "pair"])
def test_model_is_the_same_on_one_cpu(variant):
    def run(prefix):
        out = subprocess.run(prefix + [sys.executable, "-c", CHILD, variant], capture_output=True,
                             text=True, check=True)
        return out.stdout.rsplit(" ", 1)

    one, cpus_one = run(["taskset", "-c", "0"])
    many, _ = run([])
    assert cpus_one == "1"
    assert one == many
