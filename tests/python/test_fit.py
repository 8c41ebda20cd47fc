"""VelloxModel.fit and VelloxModel.fit_binned: argument checks and their texts,
training of every single-output task on data with missing values and
categorical columns, the validation history and early stopping, the stderr
lines, sample weights, reproducibility across thread counts, and the
equivalence of fit_binned with fit."""

import math
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vellox
from support import raised

TASKS = ["regression", "binary", "poisson", "rank"]
CAT = [False, False, False, True]


def make_data(n, seed, task):
    """Three numeric columns with missing values and one categorical column."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 4))
    mask = rng.random((n, 4)) < 0.1
    mask[:, 3] = False
    x[mask] = np.nan
    x[:, 3] = rng.integers(0, 6, n)
    a = np.where(np.isnan(x[:, 0]), 0.5, x[:, 0])
    b = np.where(np.isnan(x[:, 1]), 0.0, x[:, 1])
    f = 2.0 * a + 1.5 * (x[:, 3] == 2) - b * b
    noise = rng.normal(scale=0.3, size=n)
    if task in ("binary", "rank"):
        y = (f + noise > 0.3).astype(float)
    elif task == "poisson":
        y = rng.poisson(np.exp(0.5 * f)).astype(float)
    else:
        y = f + noise
    return x, y


def model(task="regression", **kw):
    opts = dict(task=task, max_depth=4, learning_rate=0.2, cat_features=CAT, seed=3)
    opts.update(kw)
    return vellox.VelloxModel(**opts)


def loss_of(task, y, margins):
    """The validation loss, summed in row order as the loop sums it."""
    s = 0.0
    if task in ("binary", "rank"):
        for yi, m in zip(y, margins):
            p = min(max(1.0 / (1.0 + math.exp(-m)), 1e-15), 1.0 - 1e-15)
            s += -(yi * math.log(p) + (1.0 - yi) * math.log(1.0 - p))
        return s / len(y)
    if task == "poisson":
        for yi, m in zip(y, margins):
            mu = max(math.exp(m), 1e-15)
            s += yi * math.log(yi / mu) - (yi - mu) if yi > 0 else mu
        return 2.0 * s / len(y)
    for yi, m in zip(y, margins):
        d = m - yi
        s += d * d
    return s / len(y)


X, Y = make_data(400, 1, "regression")
EX, EY = make_data(100, 2, "regression")


# ---- argument checks ---------------------------------------------------------

F64 = np.zeros((3, 2))
Y3 = np.zeros(3)

ARG_CASES = [
    (lambda m: m.fit([[1.0]], Y3, 1), TypeError, "'list' object is not an instance of 'ndarray'"),
    (lambda m: m.fit(F64.astype(np.float32), Y3, 1), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.fit(F64, F64, 1), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.fit(F64, [0.0, 0.0, 0.0], 1), TypeError, "'list' object is not an instance of 'ndarray'"),
    (lambda m: m.fit(F64, Y3, "1"), TypeError, "argument 'n_rounds': 'str' object cannot be interpreted as an integer"),
    (lambda m: m.fit(F64, np.zeros(2), 1), ValueError, "y length (2) must equal X rows (3)"),
    (lambda m: m.fit(F64, Y3, 1, init_score=[0.0] * 3), ValueError, "init_score must be a 1-D float64 numpy array"),
    (lambda m: m.fit(F64, Y3, 1, init_score=np.zeros((3, 1))), ValueError,
     "init_score must be a 1-D float64 numpy array"),
    (lambda m: m.fit(F64, Y3, 1, init_score=np.zeros(2)), ValueError,
     "init_score length (2) must equal expected length (3)"),
    (lambda m: m.fit(F64, Y3, 1, sample_weight=np.zeros(3, np.int64)), ValueError,
     "sample_weight must be a 1-D float64 numpy array"),
    (lambda m: m.fit(F64, Y3, 1, sample_weight=np.zeros(4)), ValueError,
     "sample_weight length (4) must equal n_rows (3)"),
    (lambda m: m.fit(F64, Y3, 1, eval_x=[[0.0, 0.0]], eval_y=np.zeros(1)), TypeError,
     "'list' object is not an instance of 'ndarray'"),
    (lambda m: m.fit(F64, Y3, 1, eval_x=np.zeros((2, 3)), eval_y=np.zeros(2)), ValueError,
     "eval_x width (3) must equal X width (2)"),
    (lambda m: m.fit(F64, Y3, 1, eval_x=np.zeros((2, 2)), eval_y=np.zeros(3)), ValueError,
     "eval_y length (3) must equal eval_x rows (2)"),
    (lambda m: m.fit(F64, Y3, 1, eval_x=np.zeros((0, 2)), eval_y=np.zeros(0)), ValueError,
     "eval_x must have at least one row"),
    (lambda m: m.fit(F64, Y3, 1, eval_x=np.zeros((2, 2)), eval_init_score=np.zeros(2)), ValueError,
     "eval_init_score requires eval_x/eval_y"),
    (lambda m: m.fit(F64, Y3, 1, eval_x=np.zeros((2, 2)), eval_y=np.zeros(2), eval_init_score=np.zeros((2, 1))),
     ValueError, "eval_init_score must be a 1-D float64 numpy array"),
    (lambda m: m.fit(F64, Y3, 1, eval_x=np.zeros((2, 2)), eval_y=np.zeros(2), eval_init_score=np.zeros(3)),
     ValueError, "eval_init_score length (3) must equal expected length (2)"),
]


@pytest.mark.parametrize("call,exc,text", ARG_CASES)
def test_argument_checks(call, exc, text):
    m = vellox.VelloxModel()
    assert raised(lambda: call(m), exc) == text
    assert m.n_trees() == 0
    assert raised(lambda: m.predict(F64), RuntimeError) == "Model not trained yet. Call fit() first."


@pytest.mark.parametrize(
    "task,base,kw",
    [
        ("regression", {}, dict(multi_output_tree=True, multiclass_coupled_leaves=True)),
        ("binary", dict(n_trees_per_round=2), dict(multiclass_coupled_leaves=True)),
        # Only the multi-output rounds read it.
        ("multiclass", dict(n_trees_per_round=3, subsample_rate=0.7), dict(hetero_trees=True)),
    ],
)
def test_options_a_loop_does_not_read_are_ignored(task, base, kw):
    x, y = make_data(300, 4, "regression" if task == "multiclass" else task)
    if task == "multiclass":
        y = np.digitize(y, [-0.5, 0.8]).astype(float)
    plain, ignoring = model(task, **base), model(task, **base, **kw)
    plain.fit(x, y, 3)
    ignoring.fit(x, y, 3)
    assert ignoring.predict(x).tobytes() == plain.predict(x).tobytes()
    binned = model(task, **base, **kw)
    binned.fit_binned(vellox.VelloxDataset(x, y, cat_features=CAT), 3)
    assert binned.predict(x).tobytes() == plain.predict(x).tobytes()


def test_a_failed_fit_leaves_the_model_as_it_was():
    m = model()
    m.fit(X, Y, 5, eval_x=EX, eval_y=EY)
    before = (m.predict(EX).tobytes(), m.n_trees(), m.val_loss_history(), m.tree_weights())
    raised(lambda: m.fit(X[:, :3], Y, 5, sample_weight=np.ones(3)), ValueError)
    raised(lambda: m.fit(X, Y, 5, eval_x=EX[:, :2], eval_y=EY), ValueError)
    after = (m.predict(EX).tobytes(), m.n_trees(), m.val_loss_history(), m.tree_weights())
    assert before == after


def test_eval_x_without_eval_y_trains_without_an_evaluation_set():
    m = model()
    m.fit(X, Y, 4, eval_x=EX)
    assert m.n_trees() == 4
    assert m.val_loss_history() == []
    assert m.best_tree_count() == 0


# ---- training ------------------------------------------------------------------


@pytest.mark.parametrize("task", TASKS)
def test_every_task_trains_and_records_its_validation_loss(task):
    x, y = make_data(600, 10, task)
    ex, ey = make_data(150, 11, task)
    m = model(task)
    m.fit(x, y, 15, eval_x=ex, eval_y=ey)
    assert m.n_trees() == 15
    assert m.task_name() == task
    hist = m.val_loss_history()
    assert len(hist) == 15
    assert hist[-1] < hist[0]
    for r in range(15):
        pred = m.predict_truncated(ex, r + 1)
        margins = [math.log(p) for p in pred] if task == "poisson" else pred
        want = loss_of(task, ey, margins)
        if task == "poisson":
            assert hist[r] == pytest.approx(want, rel=1e-12)
        else:
            assert hist[r] == want
    assert m.best_tree_count() == int(np.argmin(hist)) + 1
    # The model learns: better than the constant prediction on new rows.
    p = m.predict(ex)
    assert p.shape == (150,) and np.all(np.isfinite(p))
    const = m.predict_truncated(ex, 0)
    assert loss_of(task, ey, [math.log(v) for v in p] if task == "poisson" else p) < loss_of(
        task, ey, [math.log(v) for v in const] if task == "poisson" else const)


@pytest.mark.parametrize("task", TASKS)
def test_early_stopping_keeps_the_best_round(task):
    x, y = make_data(300, 20, task)
    ex, ey = make_data(200, 21, task)
    m = model(task, learning_rate=0.8, max_depth=8, min_child_weight=0.0, lambda_reg=0.0,
              early_stopping_rounds=3)
    m.fit(x, y, 300, eval_x=ex, eval_y=ey)
    hist = m.val_loss_history()
    best = m.best_tree_count()
    assert len(hist) < 300
    assert len(hist) == best + 3
    assert m.n_trees() == best
    assert len(m.tree_weights()) == best
    assert hist[best - 1] == min(hist)
    np.testing.assert_array_equal(m.predict(ex), np.array(m.predict_truncated(ex, best)))


def test_keep_all_trees_and_no_finite_loss_keep_every_tree():
    ex, ey = make_data(200, 21, "regression")
    m = model(learning_rate=0.8, max_depth=8, min_child_weight=0.0, lambda_reg=0.0,
              early_stopping_rounds=2, keep_all_trees=True)
    m.fit(X, Y, 300, eval_x=ex, eval_y=ey)
    assert m.n_trees() == len(m.val_loss_history()) > m.best_tree_count()
    # Every loss overflows: nothing improves and the run stops with every tree
    # kept, but the losses have no saved form, so the fit is refused and the
    # model stays as it was.
    before = m.predict(ex).tobytes()
    assert raised(lambda: m.fit(X, Y * 1e160, 10, eval_x=ex, eval_y=ey * 1e160), ValueError) == (
        "training produced a non-finite value in `val_losses`")
    assert m.predict(ex).tobytes() == before


def test_verbose_lines_go_to_stderr_only(capfd):
    ex, ey = make_data(200, 21, "regression")
    m = model(learning_rate=0.8, max_depth=8, min_child_weight=0.0, lambda_reg=0.0,
              early_stopping_rounds=3, verbose=5)
    m.fit(X, Y, 300, eval_x=ex, eval_y=ey)
    out, err = capfd.readouterr()
    assert out == ""
    hist = m.val_loss_history()
    best = m.best_tree_count()
    lines = err.splitlines()
    stop = len(hist)
    rounds = sorted({1, stop} | {r for r in range(5, stop + 1, 5)})
    assert len(lines) == len(rounds) + 1
    best_so_far, best_n = float("inf"), 0
    expected = []
    for r, v in enumerate(hist, start=1):
        if v < best_so_far:
            best_so_far, best_n = v, r
        if r in rounds:
            expected.append(f"[{r}]\tvalid-loss={v:.6f}\tbest={best_so_far:.6f}\tbest_trees={best_n}")
    expected.append(f"early stopping at round {stop}, best_trees={best}")
    assert lines == expected


def test_verbose_without_an_evaluation_set_and_overflowing_losses(capfd):
    model(verbose=1).fit(X, Y, 3)
    assert capfd.readouterr() == ("", "")
    # Losses that overflow are written as they are, then the fit is refused.
    with pytest.raises(ValueError):
        model(verbose=2).fit(X, Y * 1e160, 2, eval_x=EX, eval_y=EY * 1e160)
    out, err = capfd.readouterr()
    assert out == ""
    big = f"{1.7976931348623157e308:.6f}"
    assert err.splitlines() == [
        f"[1]\tvalid-loss=inf\tbest={big}\tbest_trees=0",
        f"[2]\tvalid-loss=inf\tbest={big}\tbest_trees=0",
    ]


@pytest.mark.parametrize("task", TASKS)
def test_sample_weights(task):
    x, y = make_data(500, 30, task)
    plain = model(task)
    plain.fit(x, y, 8)
    ones = model(task)
    ones.fit(x, y, 8, sample_weight=np.ones(len(y)))
    np.testing.assert_array_equal(plain.predict(x), ones.predict(x))
    # Rows with weight 0 (or a negative or non-finite weight) do not count.
    w = np.ones(len(y))
    w[::2] = 0.0
    half = model(task)
    half.fit(x, y, 8, sample_weight=w)
    w[::4] = -1.0
    w[2::4] = np.nan
    odd = model(task)
    odd.fit(x, y, 8, sample_weight=w)
    np.testing.assert_array_equal(half.predict(x), odd.predict(x))
    assert not np.array_equal(plain.predict(x), half.predict(x))


@pytest.mark.parametrize(
    "kw",
    [
        dict(grow_policy="leafwise", max_leaves=12),
        dict(grow_policy="trunk1_balanced"),
        dict(grow_policy="oblivious"),
        dict(grow_policy="adaptive"),
        dict(grow_policy="unknown policy"),
        dict(honest=True),
        dict(honest=True, honest_fraction=0.3),
        dict(honest=True, complement_debias_mode=1),
        dict(honest=True, complement_debias_mode=3, honest_arbitration=True),
        dict(leaf_trim_pct=0.1),
        dict(leaf_median=True),
        dict(leaf_median_blend=0.5, leaf_mad_clip=2.0),
        dict(leaf_adaptive_blend_kappa=1.0),
        dict(huber_delta=0.5),
        dict(huber_delta=-1.0),
        dict(l1_reg=0.5, gamma=0.1, min_child_weight=5.0),
        dict(colsample_bylevel=0.5, random_strength=0.5),
        dict(max_delta_step=0.2),
        dict(lambda_schedule=1.0, phase_schedule="0.3:2, 0.7:full"),
        dict(monotone_constraints=[1, 0, 0, 0]),
        dict(supervised_bins=True),
        dict(interval_splits=True),
        dict(interval_splits=True, grow_policy="leafwise"),
    ],
)
def test_options_train(kw):
    x, y = make_data(800, 40, "regression")
    ex, ey = make_data(200, 41, "regression")
    m = model(**kw)
    m.fit(x, y, 20, eval_x=ex, eval_y=ey)
    hist = m.val_loss_history()
    assert m.n_trees() == 20
    assert hist[-1] < 0.6 * hist[0]
    for r in (0, 9, 19):
        assert hist[r] == loss_of("regression", ey, m.predict_truncated(ex, r + 1))


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_self_score_splits(task):
    x, y = make_data(1000, 45, task)
    ex, ey = make_data(300, 46, task)
    kw = dict(task=task, max_depth=4, learning_rate=0.3, seed=3)
    plain = vellox.VelloxModel(**kw)
    plain.fit(x, y, 15, eval_x=ex, eval_y=ey)
    m = vellox.VelloxModel(self_score_splits=True, **kw)
    m.fit(x, y, 15, eval_x=ex, eval_y=ey)
    hist = m.val_loss_history()
    assert hist != plain.val_loss_history()
    for r in range(15):
        assert hist[r] == loss_of(task, ey, m.predict_truncated(ex, r + 1))
    assert hist[-1] < 0.7 * hist[0]


def test_periodic_refit_keeps_the_validation_loss_true():
    x, y = make_data(800, 40, "regression")
    ex, ey = make_data(200, 41, "regression")
    plain = model()
    plain.fit(x, y, 20, eval_x=ex, eval_y=ey)
    for alpha in (0.5, 1.0):
        m = model(refine_every=3, refine_alpha=alpha)
        m.fit(x, y, 20, eval_x=ex, eval_y=ey)
        hist = m.val_loss_history()
        # Refits follow rounds 3, 6, ..., 18; rounds 19 and 20 add plain trees.
        assert hist[:3] == plain.val_loss_history()[:3]
        assert hist[3] != plain.val_loss_history()[3]
        assert hist[19] == pytest.approx(loss_of("regression", ey, m.predict_truncated(ex, 20)), rel=1e-12)
        assert hist[-1] < 0.6 * hist[0]
    # With alpha 0 every refit keeps the values: the plain model, up to the
    # rounding of taking trees out of the margins and back in.
    m = model(refine_every=3, refine_alpha=0.0)
    m.fit(x, y, 20, eval_x=ex, eval_y=ey)
    np.testing.assert_allclose(m.predict(ex), plain.predict(ex), rtol=1e-9, atol=1e-12)


def test_soft_predict_bandwidth_is_a_prediction_setting():
    hard = model()
    hard.fit(X, Y, 10, eval_x=EX, eval_y=EY)
    soft = model(soft_predict_bandwidth=0.5)
    soft.fit(X, Y, 10, eval_x=EX, eval_y=EY)
    # Training ignores it; prediction routes softly.
    assert soft.val_loss_history() == hard.val_loss_history()
    assert soft.tree_info() == hard.tree_info()
    p_soft, p_hard = soft.predict(EX), hard.predict(EX)
    assert not np.array_equal(p_soft, p_hard)
    assert np.corrcoef(p_soft, p_hard)[0, 1] > 0.9


def test_binary_schedules_and_class_weights():
    x, y = make_data(800, 50, "binary")
    ex, ey = make_data(200, 51, "binary")
    for kw in (dict(rank_mix_alpha=0.5, rank_mix_start_frac=0.5), dict(binary_focus_gamma=2.0,
               binary_focus_end_frac=0.5), dict(class_weights=[1.0, 3.0])):
        m = model("binary", **kw)
        m.fit(x, y, 12, eval_x=ex, eval_y=ey)
        hist = m.val_loss_history()
        assert hist[-1] < hist[0]
        assert hist[11] == loss_of("binary", ey, m.predict_truncated(ex, 12))


BIG = np.finfo(np.float64).max


@pytest.mark.parametrize("kw,soft", [
    (dict(), False),
    (dict(grow_policy="oblivious"), False),
    (dict(grow_policy="leafwise", max_leaves=12, leaf_linear=True), False),
    (dict(cat_lookup_smooth=1.0, sparse_oblique_splits=True), False),
    (dict(), True),
], ids=["depthwise", "oblivious", "leaf_terms", "lookups_oblique", "soft"])
def test_infinite_values_train_and_predict_as_the_largest_finite_ones(kw, soft):
    # Training rows with infinities in numeric columns and as codes.
    x, y = make_data(600, 40, "regression")
    x[::9, 0] = np.inf
    x[::10, 1] = -np.inf
    x[::11, 3] = np.inf
    m = model(**kw)
    m.fit(x, y, 8, eval_x=x[:100], eval_y=y[:100])
    assert m.val_loss_history()[-1] == loss_of("regression", y[:100], m.predict(x[:100]))
    if soft:
        m.set_soft_predict_bandwidth(0.5)
    # A numeric infinity goes where the largest finite value of its sign
    # goes; an infinite code is a code training never kept.
    rows = np.repeat(make_data(40, 41, "regression")[0], 2, axis=0)
    finite = rows.copy()
    rows[0::2, 0], finite[0::2, 0] = np.inf, BIG
    rows[1::2, 1], finite[1::2, 1] = -np.inf, -BIG
    rows[::3, 3], finite[::3, 3] = np.inf, 17.0
    assert m.predict(rows).tobytes() == m.predict(finite).tobytes()
    assert m.leaf_indices(rows) == m.leaf_indices(finite)


def test_init_scores_start_the_margins():
    x, y = make_data(400, 60, "regression")
    ex, ey = make_data(100, 61, "regression")
    m = model()
    m.fit(x, y, 5, eval_x=ex, eval_y=ey, init_score=np.full(400, 0.5), eval_init_score=np.full(100, 0.5))
    hist = m.val_loss_history()
    pred = m.predict_truncated(ex, 5, init_score=np.full(100, 0.5))
    assert hist[4] == loss_of("regression", ey, pred)


def test_any_memory_layout_of_x_trains_the_same_model():
    # A C-contiguous x is read in place, any other layout is copied first;
    # the caller's array is never written.
    x, y = make_data(500, 62, "regression")
    reference = model()
    reference.fit(x.copy(), y, 5)
    wide = np.full((500, 8), 7.0)
    wide[:, ::2] = x
    for layout in (np.asfortranarray(x), wide[:, ::2], x[::-1][::-1]):
        before = layout.copy()
        m = model()
        m.fit(layout, y, 5)
        np.testing.assert_array_equal(m.predict(x), reference.predict(x))
        np.testing.assert_array_equal(layout, before)


def test_zero_rounds_and_refit():
    m = model()
    m.fit(X, Y, 0, eval_x=EX, eval_y=EY)
    assert m.n_trees() == 0
    assert m.val_loss_history() == []
    np.testing.assert_array_equal(m.predict(EX), np.full(len(EX), sum(Y.tolist()) / len(Y)))
    m.fit(X, Y, 6)
    first = m.predict(EX)
    m.fit(X, Y, 6)
    np.testing.assert_array_equal(first, m.predict(EX))
    assert m.n_trees() == 6


def test_fit_takes_the_model_exclusively():
    x, y = make_data(60000, 70, "regression")
    m = model(max_depth=8)
    errors = []
    t = threading.Thread(target=lambda: m.fit(x, y, 60))
    t.start()
    deadline = time.time() + 60
    while t.is_alive() and time.time() < deadline:
        try:
            m.n_trees()
        except RuntimeError as e:
            errors.append(str(e))
            break
        time.sleep(0.001)
    t.join()
    assert errors == ["Already mutably borrowed"]
    assert m.n_trees() == 60


# ---- reproducibility -------------------------------------------------------------

CHILD = r"""
import sys, os, numpy as np, vellox
rng = np.random.default_rng(5)
n = 30000
x = rng.normal(size=(n, 12))
x[rng.random(x.shape) < 0.05] = np.nan
x[:, 11] = rng.integers(0, 40, n)
y = np.nan_to_num(x[:, 0]) * 2 + np.sin(np.nan_to_num(x[:, 1])) + (x[:, 11] == 3) + rng.normal(size=n)
task = sys.argv[1]
if task == "binary":
    y = (y > 0.5).astype(float)
cat = [False] * 11 + [True]
m = vellox.VelloxModel(task=task, max_depth=6, learning_rate=0.1, seed=9, cat_features=cat,
                       grow_policy=sys.argv[2])
m.fit(x, y, 25, eval_x=x[:3000], eval_y=y[:3000])
sys.stdout.write(m.predict(x).tobytes().hex()[:4000000] + " " + repr(m.val_loss_history()) + " " + str(len(os.sched_getaffinity(0))))
"""


@pytest.mark.parametrize("task,policy", [("regression", "depthwise"), ("binary", "leafwise")])
def test_model_is_the_same_on_one_cpu(task, policy):
    def run(prefix):
        out = subprocess.run(prefix + [sys.executable, "-c", CHILD, task, policy], capture_output=True,
                             text=True, check=True)
        return out.stdout.rsplit(" ", 1)

    one, cpus_one = run(["taskset", "-c", "0"])
    many, cpus_many = run([])
    assert cpus_one == "1"
    assert one == many


# ---- fit_binned ----------------------------------------------------------------


def dataset(x=X, y=Y, **kw):
    opts = dict(cat_features=CAT)
    opts.update(kw)
    return vellox.VelloxDataset(x, y, **opts)


@pytest.mark.parametrize("task", TASKS)
def test_fit_binned_trains_the_model_fit_trains(task):
    x, y = make_data(700, 80, task)
    ex, ey = make_data(150, 81, task)
    w = np.linspace(0.5, 2.0, 700)
    a = model(task, early_stopping_rounds=5)
    a.fit(x, y, 25, eval_x=ex, eval_y=ey, sample_weight=w)
    b = model(task, early_stopping_rounds=5)
    b.fit_binned(dataset(x, y, eval_x=ex, eval_y=ey), 25, sample_weight=w)
    assert a.val_loss_history() == b.val_loss_history()
    assert a.best_tree_count() == b.best_tree_count()
    np.testing.assert_array_equal(a.predict(ex), b.predict(ex))
    # Without an evaluation set, and with cat_features taken from the dataset.
    c = vellox.VelloxModel(task=task, max_depth=4, learning_rate=0.2, seed=3)
    c.fit_binned(dataset(x, y), 10)
    d = model(task)
    d.fit(x, y, 10)
    np.testing.assert_array_equal(c.predict(ex), d.predict(ex))
    assert c.val_loss_history() == []


def test_fit_binned_checks():
    ds = dataset()
    cases = [
        (lambda: model().fit_binned(3, 1), TypeError, "argument 'dataset': 'int' object is not an instance of 'VelloxDataset'"),
        (lambda: model(auto_interactions=True).fit_binned(ds, 1), ValueError,
         "fit_binned cannot reuse cached bins when auto_interactions, auto_cat_interactions, ordered_ctr, or "
         "jit_ltso_enabled are active; use normal fit() for those configs"),
        (lambda: model(num_bins=128).fit_binned(ds, 1), ValueError,
         "model num_bins (128) must match VelloxDataset num_bins (256)"),
        (lambda: model(max_cat_bins=8).fit_binned(ds, 1), ValueError,
         "model max_cat_bins (8) must match VelloxDataset max_cat_bins (0)"),
        (lambda: model(cat_features=[True, False, False, True]).fit_binned(ds, 1), ValueError,
         "model cat_features must match VelloxDataset cat_features"),
        (lambda: model().fit_binned(ds, 1, init_score=np.zeros(3)), ValueError,
         "init_score length (3) must equal expected length (400)"),
        (lambda: model().fit_binned(ds, 1, sample_weight=np.zeros(3)), ValueError,
         "sample_weight length (3) must equal n_rows (400)"),
    ]
    for call, exc, text in cases:
        assert raised(call, exc) == text


def test_fit_binned_refuses_what_fit_refuses():
    bad_y, bad_ey, score = Y.copy(), EY.copy(), np.zeros(len(Y))
    bad_y[4], bad_ey[9], score[6] = np.nan, np.inf, -np.inf
    m = model()
    m.fit_binned(dataset(eval_x=EX, eval_y=EY), 3)
    before = m.predict(EX).tobytes()
    cases = [
        (lambda: m.fit_binned(dataset(y=bad_y), 3), "y holds a non-finite value at row 4"),
        (lambda: m.fit_binned(dataset(eval_x=EX, eval_y=bad_ey), 3), "eval_y holds a non-finite value at row 9"),
        (lambda: m.fit_binned(dataset(), 3, init_score=score), "init_score holds a non-finite value at position 6"),
        (lambda: model(lambda_reg=np.inf).fit_binned(dataset(), 3), "lambda_reg must be finite to train (got inf)"),
        (lambda: model(learning_rate=1e308).fit_binned(dataset(), 3),
         "training produced a non-finite value in `values`"),
    ]
    for call, text in cases:
        assert raised(call, ValueError) == text
    assert m.predict(EX).tobytes() == before


def test_fit_binned_leaves_the_dataset_reusable():
    ds = dataset(eval_x=EX, eval_y=EY)
    a, b = model(), model(max_depth=2)
    a.fit_binned(ds, 5)
    b.fit_binned(ds, 5)
    a2 = model()
    a2.fit_binned(ds, 5)
    np.testing.assert_array_equal(a.predict(EX), a2.predict(EX))
    assert ds.n_rows == 400 and ds.has_eval
