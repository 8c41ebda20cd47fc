"""Loop options of the single-output fit: row sampling (subsample, bootstrap,
GOSS, bagging weights), gradient transforms (momentum, Adam-style scaling,
orthogonalisation, clipping, residual focus, split criteria), fold-ordered
margins and tree dropout. Every option trains on data with missing values,
one-leaf fits give the values the options fix, options whose gate is closed
change nothing, and dropout models judge, keep and save the ensemble they
return."""

import json

import numpy as np
import pytest

import vellox
from support import outputs_on_one_cpu_and_on_all
from test_fit import CAT, loss_of, make_data

OPTIONS = [
    dict(subsample_rate=0.6),
    dict(subsample_rate=0.6, use_bootstrap=True),
    dict(use_bootstrap=True),
    dict(bagging_temperature=0.7),
    dict(bagging_temperature=0.7, honest=True),
    dict(goss_top_rate=0.2, goss_other_rate=0.1),
    dict(residual_focus_alpha=1.5),
    dict(residual_focus_alpha=1.5, residual_focus_mode="split", residual_focus_hessian_mode="curvature",
         residual_focus_redescend_tau=2.0, residual_focus_max_scale=3.0),
    dict(split_criterion="rank"),
    dict(split_criterion="sign"),
    dict(split_criterion="auc"),
    dict(grad_momentum=0.5),
    dict(adam_beta2=0.9, adam_eps=1e-6),
    dict(ortho_alpha=0.5),
    dict(grad_clip=0.2),
    dict(dart_rate=0.3),
    dict(fold_ordered=4),
]


def model(task="regression", **kw):
    opts = dict(task=task, max_depth=4, learning_rate=0.2, cat_features=CAT, seed=3)
    opts.update(kw)
    return vellox.VelloxModel(**opts)


DATA = {task: make_data(500, 11, task) for task in ("regression", "binary")}
EVAL = {task: make_data(150, 12, task) for task in ("regression", "binary")}


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("opts", OPTIONS, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_every_option_trains_reproducibly_and_changes_the_model(task, opts):
    x, y = DATA[task]
    ex, ey = EVAL[task]
    a = model(task, **opts)
    a.fit(x, y, 12, eval_x=ex, eval_y=ey)
    p = a.predict(ex)
    assert np.isfinite(p).all()
    assert len(a.val_loss_history()) == 12 and np.isfinite(a.val_loss_history()).all()
    assert len(a.tree_weights()) == a.n_trees() == 12
    b = model(task, **opts)
    b.fit(x, y, 12, eval_x=ex, eval_y=ey)
    assert b.predict(ex).tobytes() == p.tobytes()
    plain = model(task)
    plain.fit(x, y, 12, eval_x=ex, eval_y=ey)
    # "auc" is the plain criterion outside task "binary".
    if not (opts.get("split_criterion") == "auc" and task != "binary"):
        assert plain.predict(ex).tobytes() != p.tobytes()


# ---- one-leaf fits ---------------------------------------------------------------

N = 100
X1 = np.random.default_rng(0).normal(size=(N, 2))
Y1 = np.where(np.arange(N) < 20, 10.0, 1.0)


def one_leaf(y=Y1, **kw):
    """The value of a single-leaf tree grown from margins 0 with lambda 0: -sum(g) / sum(h)."""
    m = vellox.VelloxModel(max_depth=0, learning_rate=1.0, lambda_reg=0.0, seed=1, **kw)
    m.fit(X1, y, 1, init_score=np.zeros(N))
    out = m.predict(X1[:3], init_score=np.zeros(3))
    assert out[0] == out[1] == out[2]
    return out[0]


def focus_weights(g, alpha, cap):
    scale = max(np.sort(np.abs(g))[len(g) // 2], 1e-12)
    z = np.minimum(np.abs(g) / scale, 50.0)
    return np.clip(alpha * z / (1 + z) + 1, 1e-6, cap)


def test_one_leaf_values():
    g = -Y1  # regression from margin 0: g = margin - y, h = 1
    assert one_leaf() == pytest.approx(-g.sum() / N, rel=1e-14)
    assert one_leaf(grad_clip=2.0) == pytest.approx(np.clip(g, -2, 2).sum() / -N, rel=1e-14)
    v = 0.5 * g * g
    s = np.sqrt(max(v.mean(), 1e-16)) / (1e-8 + np.sqrt(v))
    assert one_leaf(adam_beta2=0.5) == pytest.approx(-(g * s).sum() / s.sum(), rel=1e-12)
    w = focus_weights(g, 1.0, 2.0)
    assert one_leaf(residual_focus_alpha=1.0) == pytest.approx(-(g * w).sum() / w.sum(), rel=1e-12)
    # Focus on the split lists only leaves the leaf value alone.
    assert one_leaf(residual_focus_alpha=1.0, residual_focus_mode="split") == pytest.approx(2.8, rel=1e-14)
    # GOSS, top 50 rows (the 20 tens, then rows 20..49 by index), all 50 others at weight 0.5 / 0.9.
    k = 0.5 / 0.9
    assert one_leaf(goss_top_rate=0.5, goss_other_rate=0.9) == pytest.approx((230 + 50 * k) / (50 + 50 * k), rel=1e-12)


@pytest.mark.parametrize("bootstrap,rows", [(False, 37), (True, 100)])
def test_one_leaf_of_a_subsample_averages_its_rows(bootstrap, rows):
    y = np.where(np.arange(N) % 2 == 0, 2.0, 0.0)
    v = one_leaf(y=y, subsample_rate=0.37 if not bootstrap else 1.0, use_bootstrap=bootstrap)
    ones = v * rows / 2.0
    assert ones == pytest.approx(round(ones), abs=1e-9)
    assert 0 < round(ones) < rows and v != 1.0


# ---- lookup tables of trees grown on split lists ---------------------------------


def lookup_data(audit):
    """Binary labels driven by the codes of column 0 and first-round margins
    no column explains, so the root of the first tree is a lookup table on
    column 0. With `audit`, two 60-code columns among six: the automatic split
    audit holds rows out of the grower; else one 12-code column among three."""
    rng = np.random.default_rng(1)
    n, (n_codes, n_cat, n_num) = 1000, ((60, 2, 4) if audit else (12, 1, 2))
    codes = rng.integers(0, n_codes, size=(n, n_cat)).astype(float)
    effect = np.random.default_rng(7).normal(size=n_codes) * 1.5
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-effect[codes[:, 0].astype(int)]))).astype(float)
    x = np.column_stack([codes, rng.normal(size=(n, n_num))])
    init = 0.4 + 0.8 * np.tanh(rng.normal(size=n))
    return x, y, init, [True] * n_cat + [False] * n_num


@pytest.mark.parametrize("audit", [False, True], ids=["plain", "audit"])
@pytest.mark.parametrize("split", [dict(split_criterion="rank"), dict(split_criterion="sign"),
                                   dict(split_criterion="auc"),
                                   dict(residual_focus_alpha=2.0, residual_focus_mode="split")],
                         ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()))
def test_lookup_tables_of_split_list_trees_blend_the_plain_gradients(split, audit, tmp_path):
    x, y, init, cat = lookup_data(audit)
    lam, smooth = 1.0, 5.0
    m = vellox.VelloxModel(task="binary", cat_features=cat, cat_lookup_smooth=smooth, lambda_reg=lam,
                           max_depth=3, seed=3, **split)
    m.fit(x, y, 1, init_score=init)
    m.save_model(str(tmp_path / "t.json"))
    with open(tmp_path / "t.json") as f:
        rec = json.load(f)["model"]
    tree = rec["trees"][0]
    table = tree["cat_lookups"][0]
    assert tree["split_features"][0] == 0xFFFFFFFF and table["feature"] == 0
    # The first round's plain gradients; every row is a grower or audit row.
    p = 1.0 / (1.0 + np.exp(-init))
    g, h = p - y, np.maximum(p * (1.0 - p), 1e-16)
    codes = rec["binned"]["bin_edges"][0]
    key = np.searchsorted(codes, x[:, 0])
    cell_g = np.bincount(key, g, len(codes) + 1)
    cell_h = np.bincount(key, h, len(codes) + 1)
    n, G, H = len(y), g.sum(), h.sum()
    default = -G / (H + lam + lam / np.sqrt(n))
    cells = np.where(cell_h >= 1.0, (smooth * default - cell_h * cell_g / (cell_h + lam)) / (smooth + cell_h), default)
    assert table["default_value"] == pytest.approx(default, rel=1e-12)
    assert table["bin_values"] == pytest.approx(cells.tolist(), rel=1e-12, abs=1e-14)
    # The leaf value is the refit of the plain lists, not the table's default.
    assert tree["values"][0] == pytest.approx(-G / (H + lam), rel=1e-12)


# ---- closed gates ------------------------------------------------------------------

GATES = [
    (dict(grow_policy="leafwise"), dict(split_criterion="rank")),
    (dict(split_criterion="newton"), dict()),
    (dict(task="poisson"), dict(residual_focus_alpha=2.0)),
    (dict(), dict(residual_focus_mode="split", residual_focus_hessian_mode="curvature", residual_focus_max_scale=5.0,
                  residual_focus_redescend_tau=1.0, adam_eps=1e-3)),
    (dict(), dict(goss_top_rate=0.3)),
    (dict(honest=True), dict(goss_top_rate=0.3, goss_other_rate=0.2)),
    (dict(), dict(fold_ordered=16)),  # 60 rows: fewer than 4 x 16
    (dict(), dict(subsample_rate=1.0)),
]


@pytest.mark.parametrize("base,extra", GATES)
def test_options_behind_a_closed_gate_change_nothing(base, extra):
    x, y = make_data(60, 4, "regression")
    a = model(**base)
    a.fit(x, y, 6)
    b = model(**base, **extra)
    b.fit(x, y, 6)
    assert a.predict(x).tobytes() == b.predict(x).tobytes()
    assert a.tree_weights() == b.tree_weights()


@pytest.mark.parametrize("opts", [dict(dart_rate=0.5), dict(grad_momentum=0.9), dict(ortho_alpha=2.0)])
def test_round_one_options_leave_a_one_round_fit_alone(opts):
    x, y = DATA["regression"]
    a = model()
    a.fit(x, y, 1)
    b = model(**opts)
    b.fit(x, y, 1)
    assert a.predict(x).tobytes() == b.predict(x).tobytes()
    assert b.tree_weights() == [1.0]


# ---- tree dropout --------------------------------------------------------------------


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_dropout_validation_losses_are_the_losses_of_the_model(task):
    x, y = DATA[task]
    ex, ey = EVAL[task]
    m = model(task, dart_rate=0.4)
    m.fit(x, y, 15, eval_x=ex, eval_y=ey)
    weights = m.tree_weights()
    assert weights[0] < 1.0 and len(set(weights)) > 2
    assert m.val_loss_history()[-1] == pytest.approx(loss_of(task, ey, m.predict(ex)), rel=1e-12)


def test_rounds_that_drop_trees_grow_on_fresh_gradients():
    x, y = DATA["regression"]
    plain = model(dart_rate=0.9)
    plain.fit(x, y, 6)
    # Every round after the first dropped a tree: no new tree kept weight 1.
    assert all(w < 1.0 for w in plain.tree_weights()[1:])
    # Momentum and orthogonalisation act from round 1 on, where every round
    # dropped trees, so they leave the model as it was.
    other = model(dart_rate=0.9, grad_momentum=0.7, ortho_alpha=1.0)
    other.fit(x, y, 6)
    assert other.predict(x).tobytes() == plain.predict(x).tobytes()


def test_dropout_early_stopping_returns_the_best_rounds_weights():
    x, y = DATA["regression"]
    ex, ey = EVAL["regression"]
    m = model(dart_rate=0.5, learning_rate=0.9, max_depth=6, early_stopping_rounds=3)
    m.fit(x, y, 60, eval_x=ex, eval_y=ey)
    history = m.val_loss_history()
    assert m.n_trees() < len(history)
    assert len(m.tree_weights()) == m.n_trees()
    assert min(history) == pytest.approx(loss_of("regression", ey, m.predict(ex)), rel=1e-12)


def test_dropout_with_periodic_refit_keeps_the_margins_of_the_model():
    x, y = DATA["regression"]
    ex, ey = EVAL["regression"]
    m = model(dart_rate=0.4, refine_every=3)
    # The refit after round 12 comes after its validation step; round 13 sees it.
    m.fit(x, y, 13, eval_x=ex, eval_y=ey)
    assert m.val_loss_history()[-1] == pytest.approx(loss_of("regression", ey, m.predict(ex)), rel=1e-12)


def test_dropout_model_saves_and_loads(tmp_path):
    x, y = DATA["binary"]
    m = model("binary", dart_rate=0.3)
    m.fit(x, y, 10)
    path = str(tmp_path / "dart.json")
    m.save_model(path)
    back = vellox.VelloxModel.load_model(path)
    assert back.tree_weights() == m.tree_weights()
    assert back.predict(x).tobytes() == m.predict(x).tobytes()


# ---- reproducibility ---------------------------------------------------------------------

CHILD = r"""
import sys, os, json, numpy as np, vellox
rng = np.random.default_rng(5)
n = 20000
x = rng.normal(size=(n, 8))
x[rng.random(x.shape) < 0.05] = np.nan
y = np.nan_to_num(x[:, 0]) * 2 + np.sin(np.nan_to_num(x[:, 1])) + rng.normal(size=n)
m = vellox.VelloxModel(max_depth=5, learning_rate=0.1, seed=9, **json.loads(sys.argv[1]))
m.fit(x, y, 12, eval_x=x[:2000], eval_y=y[:2000])
sys.stdout.write(m.predict(x).tobytes().hex() + " " + repr(m.tree_weights()) + " " + str(len(os.sched_getaffinity(0))))
"""


@pytest.mark.parametrize("opts", [
    '{"dart_rate": 0.3, "subsample_rate": 0.7}',
    '{"goss_top_rate": 0.2, "goss_other_rate": 0.1, "grad_momentum": 0.3}',
    '{"bagging_temperature": 1.0, "fold_ordered": 5, "ortho_alpha": 0.5, "split_criterion": "rank"}',
])
def test_model_is_the_same_on_one_cpu(opts):
    one, many = outputs_on_one_cpu_and_on_all(CHILD, opts)
    assert one == many
