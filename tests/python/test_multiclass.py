"""Task "multiclass": training through fit and fit_binned, its options, validation
and early stopping, the stderr lines, label checks, persistence and reproducibility."""
import json

import numpy as np
import pytest

import vellox
from support import outputs_on_one_cpu_and_on_all, raised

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
    dict(main_effect_interval=2, main_effect_depth=2),
    dict(ordered_boost=True, refine_every=3),
    dict(hierarchical_shrinkage=2.0),
    dict(cat_lookup_smooth=5.0),
    dict(cat_lookup_smooth=5.0, grow_policy="oblivious"),
    dict(cat_lookup_smooth=5.0, honest=True, honest_fraction=0.4),
    dict(adaptive_leaf_experts=True, adaptive_cat_lookup_smooth=True, cat_lookup_smooth=2.0),
    dict(n_leaf_splits=2, n_refine=1),
    dict(leaf_linear=True, n_refine=1, leaf_quadratic=True),
    dict(multiclass_pair_sequence=True, main_effect_interval=2, ordered_boost=True,
         cat_lookup_smooth=5.0, hierarchical_shrinkage=1.0),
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
import sys, os, json, numpy as np, vellox
rng = np.random.default_rng(5)
n = 20000
x = rng.normal(size=(n, 10))
x[rng.random(x.shape) < 0.05] = np.nan
x[:, 9] = rng.integers(0, 30, n)
f = np.nan_to_num(x[:, 0]) * 2 + np.sin(np.nan_to_num(x[:, 1])) + (x[:, 9] == 3) + rng.normal(size=n)
y = np.digitize(f, [-1.0, 0.0, 1.0]).astype(float)
cat = [False] * 9 + [True]
opts = json.loads(sys.argv[1])
m = vellox.VelloxModel(task="multiclass", max_depth=5, learning_rate=0.2, seed=9, cat_features=cat, **opts)
m.fit(x, y, 8, eval_x=x[:3000], eval_y=y[:3000])
sys.stdout.write(m.predict(x).tobytes().hex()[:4000000] + " " + repr(m.val_loss_history()) + " " + str(len(os.sched_getaffinity(0))))
"""

# Per-class rounds, class-pair rounds, and the leaf options of both.
LEAF_OPTIONS = [
    dict(main_effect_interval=2, main_effect_depth=2, ordered_boost=True, hierarchical_shrinkage=1.0),
    dict(cat_lookup_smooth=5.0, adaptive_leaf_experts=True, adaptive_cat_lookup_smooth=True),
    dict(leaf_linear=True, n_leaf_splits=1, n_refine=1, honest=True, honest_fraction=0.0,
         subsample_rate=0.7),
    dict(multiclass_pair_sequence=True, cat_lookup_smooth=5.0, grow_policy="oblivious",
         main_effect_interval=3, ordered_boost=True, n_leaf_splits=1),
]
ONE_CPU_OPTIONS = [
    dict(fold_ordered=4, n_trees_per_round=2, ncl_lambda=0.1, subsample_rate=0.8, refine_every=3, n_refine=1),
    dict(multiclass_pair_sequence=True, fold_ordered=3, label_smooth=0.1),
] + LEAF_OPTIONS


@pytest.mark.parametrize("opts", ONE_CPU_OPTIONS, ids=range(len(ONE_CPU_OPTIONS)))
def test_model_is_the_same_on_one_cpu(opts):
    one, many = outputs_on_one_cpu_and_on_all(CHILD, json.dumps(opts))
    assert one == many


def saved_trees(m, tmp_path, name="t.json"):
    path = str(tmp_path / name)
    m.save_model(path)
    with open(path) as f:
        return json.load(f)["model"]["trees"]


def n_splits(tree):
    return sum(f != 4294967295 for f in tree["split_features"])


def test_main_effect_rounds_grow_shallow_trees_on_one_feature(tmp_path):
    x, y = make_data(500, 1, 3)
    plain = model()
    plain.fit(x, y, 4)
    m = model(main_effect_interval=2, main_effect_depth=1)
    m.fit(x, y, 4)
    a, b = saved_trees(plain, tmp_path, "a.json"), saved_trees(m, tmp_path, "b.json")
    # Round 0 has no main-effect slot: it grows as without the option.
    assert b[:3] == a[:3]
    # Rounds 1 and 3 (0-based): every class whose pressure search finds a
    # feature grows a stump on it.
    stumps = [n_splits(t) for t in b[3:6] + b[9:12]]
    assert stumps.count(1) >= 4
    assert all(n_splits(t) > 1 for t in a[3:6] + a[9:12])


def test_ordered_boost_shrinks_leaves_by_their_row_counts(tmp_path):
    x, y = make_data(500, 1, 3)
    plain = model()
    plain.fit(x, y, 2)
    m = model(ordered_boost=True)
    m.fit(x, y, 2)
    a, b = saved_trees(plain, tmp_path, "a.json")[0], saved_trees(m, tmp_path, "b.json")[0]
    # The first tree grows on the same gradients; its leaves take n / (4 + n).
    assert b["split_features"] == a["split_features"]
    for f, v0, v, n in zip(a["split_features"], a["values"], b["values"], a["node_count"]):
        if f == 4294967295:
            assert v == pytest.approx(v0 * n / (4.0 + n), rel=1e-12)


def test_leaf_models_and_resplits_reach_the_saved_trees(tmp_path):
    x, y = make_data(500, 1, 3)
    plain = model()
    plain.fit(x, y, 4)
    base_nodes = sum(len(t["values"]) for t in saved_trees(plain, tmp_path, "p.json"))
    cases = [
        (dict(cat_lookup_smooth=5.0), "lookups"),
        (dict(cat_lookup_smooth=5.0, grow_policy="oblivious"), "lookups"),
        (dict(adaptive_leaf_experts=True, cat_lookup_smooth=2.0), "lookups"),
        (dict(leaf_linear=True, n_refine=1), "slopes"),
        (dict(n_leaf_splits=1), "nodes"),
    ]
    for opts, what in cases:
        m = model(**opts)
        m.fit(x, y, 4)
        trees = saved_trees(m, tmp_path)
        if what == "lookups":
            assert sum(l is not None for t in trees for l in t["cat_lookups"]) > 0, opts
        elif what == "slopes":
            assert sum(s != 0.0 for t in trees for s in t["ramp_slopes"]) > 0, opts
        else:
            assert sum(len(t["values"]) for t in trees) > base_nodes, opts


def test_options_the_loop_does_not_read_change_nothing():
    x, y = make_data(400, 4, 4)
    a = model(leaf_linear=True, n_refine=1)
    a.fit(x, y, 5)
    b = model(leaf_linear=True, n_refine=1, leaf_quadratic=True, leaf_correction=2)
    b.fit(x, y, 5)
    assert b.predict(x).tobytes() == a.predict(x).tobytes()


@pytest.mark.parametrize("opts", LEAF_OPTIONS, ids=range(len(LEAF_OPTIONS)))
def test_leaf_options_save_and_load_predict_the_same(tmp_path, opts):
    x, y = make_data(400, 12, 4)
    m = model(**opts)
    m.fit(x, y, 6)
    path = str(tmp_path / "m.json")
    m.save_model(path)
    loaded = vellox.VelloxModel.load_model(path)
    assert loaded.predict(x).tobytes() == m.predict(x).tobytes()


# Pinned results of per-class rounds: a fixed data set and seed must keep
# giving the same model, bit for bit, whatever the number of CPUs. The cases
# cover row and column draws, several trees per class with their
# correlation penalty, honest rows, every grower and the evaluation margins.
PINNED_OPTIONS = {
    "defaults": dict(),
    "draws": dict(subsample_rate=0.7, colsample_bytree=0.6, n_trees_per_round=2),
    "ncl": dict(n_trees_per_round=3, ncl_lambda=0.2, use_bootstrap=True),
    "honest": dict(honest=True, honest_fraction=0.3, grow_policy="leafwise", max_leaves=10),
    "oblivious": dict(grow_policy="oblivious", l1_reg=0.5, max_delta_step=0.4),
    "lookups": dict(cat_lookup_smooth=5.0, ordered_boost=True, hierarchical_shrinkage=1.0),
    "eb": dict(leaf_eb=True, leaf_eb_min_trees=5, main_effect_interval=2),
}
PINNED = {
    "defaults": "c1999db9e1048f5a3adf92f21f848540862e7739185d350150dcef4784a1d0a8",
    "draws": "39f5ee9fcac4e8f34e3d22b8c6b281ba98be5e14f5a4e881adc10f0e3518e818",
    "ncl": "2872e1757f69f1c313d9782c11a50eb15ed7bb6c24334395f5e25fe780c84656",
    "honest": "7b4da9f15f05a74f0c6961c93acd21598475840f125fca9a60c031c8c7b07015",
    "oblivious": "11f35618758519e2e9f4e43ab1e702b9913ec0ee03682b8928ce094a2ed1122b",
    # Re-pinned when the lookup-cell blend and the empirical-Bayes factor
    # took their overflow-free forms (the same values up to rounding).
    "lookups": "3d008cdddbe969bedccae4595c1b0e4db4dded3febfe9fd6e5a220d7f51030f9",
    "eb": "38dc84fab3906e84a56b8fa3ad8d7a98c7da426c894ad46a47cab9cf46a06bad",
}

PINNED_CHILD = r"""
import sys, json, hashlib, tempfile, os, numpy as np, vellox
rng = np.random.default_rng(21)
n = 6000
x = rng.normal(size=(n, 8))
x[rng.random(x.shape) < 0.05] = np.nan
x[:, 7] = rng.integers(0, 12, n)
f = np.nan_to_num(x[:, 0]) * 2 + np.sin(3 * np.nan_to_num(x[:, 1])) + (x[:, 7] % 4 == 1) + rng.normal(size=n)
y = np.digitize(f, [-2.0, -0.7, 0.3, 1.5]).astype(float)
out = []
for name, opts in json.loads(sys.argv[1]).items():
    m = vellox.VelloxModel(task="multiclass", max_depth=5, learning_rate=0.3, seed=4,
                           cat_features=[False] * 7 + [True], **opts)
    m.fit(x[:4000], y[:4000], 7, eval_x=x[4000:5000], eval_y=y[4000:5000])
    h = hashlib.sha256()
    with tempfile.TemporaryDirectory() as d:
        m.save_model(os.path.join(d, "m.json"))
        h.update(open(os.path.join(d, "m.json"), "rb").read())
    h.update(m.predict(x[5000:]).tobytes())
    h.update(np.asarray(m.val_loss_history()).tobytes())
    out.append(name + "=" + h.hexdigest())
sys.stdout.write(" ".join(out) + " " + str(len(os.sched_getaffinity(0))))
"""


def test_per_class_rounds_are_pinned_on_one_cpu_and_on_all():
    one, many = outputs_on_one_cpu_and_on_all(PINNED_CHILD, json.dumps(PINNED_OPTIONS))
    assert one == many
    assert dict(item.split("=") for item in many.split()) == PINNED


@pytest.mark.parametrize("opts", [dict(), dict(grow_policy="oblivious"), dict(max_depth=8),
                                  dict(grow_policy="leafwise", max_leaves=20)],
                         ids=["depthwise", "oblivious", "deep", "leafwise"])
def test_predictions_of_many_rows_match_each_row_alone(opts):
    # Rows are walked in blocks prepared once for every tree of every class;
    # a block boundary must never mix rows up or change a sum.
    x, y = make_data(3000, 21, 4)
    m = model(**opts)
    m.fit(x, y, 12)
    xs = np.concatenate([x] * 4)  # more rows than one block
    many = margins(m, xs)
    for i in list(range(0, len(xs), 997)) + [len(xs) - 1]:
        np.testing.assert_array_equal(margins(m, xs[i:i + 1])[0], many[i])
    np.testing.assert_array_equal(many[:len(x)], many[-len(x):])
