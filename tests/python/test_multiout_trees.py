"""Task "multiclass" with multi_output_tree: one structure per slot grown on every
class, stored as K per-class trees; every policy, coupled leaves, ordered and
hetero rounds, categorical pairs, validation, persistence and reproducibility."""
import json

import numpy as np
import pytest

import vellox
from support import outputs_on_one_cpu_and_on_all, raised

CAT = [False, False, False, True, True]


def make_data(n, seed, k):
    """Three numeric columns with missing values, two categorical columns, k classes."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 5))
    mask = rng.random((n, 5)) < 0.08
    mask[:, 3:] = False
    x[mask] = np.nan
    x[:, 3] = rng.integers(0, 6, n)
    x[:, 4] = rng.integers(0, 5, n)
    a = np.nan_to_num(x[:, 0], nan=0.5)
    b = np.nan_to_num(x[:, 1])
    f = 2.0 * a + 1.2 * ((x[:, 3] == 2) ^ (x[:, 4] == 1)) - b * b + rng.normal(scale=0.3, size=n)
    edges = np.quantile(f, np.linspace(0, 1, k + 1)[1:-1])
    return x, np.digitize(f, edges).astype(float)


def model(**kw):
    opts = dict(task="multiclass", multi_output_tree=True, max_depth=4, learning_rate=0.3,
                cat_features=CAT, seed=5)
    opts.update(kw)
    return vellox.VelloxModel(**opts)


def margins(m, x, n_trees=None):
    p = m.predict(x) if n_trees is None else np.asarray(m.predict_truncated(x, n_trees))
    return np.asarray(p).reshape(len(x), m.n_classes())


def logloss(z, y):
    z = z - z.max(axis=1, keepdims=True)
    return float(np.mean(np.log(np.exp(z).sum(axis=1)) - z[np.arange(len(y)), y.astype(int)]))


def saved(m, tmp_path, name="m.json"):
    path = str(tmp_path / name)
    m.save_model(path)
    with open(path) as fh:
        return path, json.load(fh)


OPTIONS = [
    dict(),
    dict(grow_policy="oblivious"),
    dict(grow_policy="adaptive", colsample_bylevel=0.6),
    dict(grow_policy="leafwise", signal_gate=0.5),
    dict(multiclass_coupled_leaves=True),
    dict(multiclass_coupled_leaves=True, grow_policy="oblivious", newton_decrement_cap=0.5),
    dict(ordered_boost=True),
    dict(ordered_boost=True, n_trees_per_round=2, multiclass_coupled_leaves=True, subsample_rate=0.6,
         use_bootstrap=True),
    dict(hetero_trees=True, n_trees_per_round=3),
    dict(n_trees_per_round=2, ncl_lambda=0.3, subsample_rate=0.8),
    dict(honest=True, honest_fraction=0.3),
    dict(honest=True, honest_fraction=0.0, subsample_rate=0.7, n_refine=1),
    dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=16, jit_catpair_gain_margin=1.0),
    dict(jit_catpair_enabled=True, jit_catpair_min_node_rows=16, grow_policy="oblivious"),
    dict(main_effect_interval=2, main_effect_depth=2, n_trees_per_round=2),
    dict(leaf_eb=True, leaf_eb_min_trees=3, leaf_sibling_smooth=0.2, max_delta_step=0.5,
         label_smooth=0.1, class_weights=[1.0, 2.0, 1.0]),
    dict(refine_every=2, leaf_median=True, hierarchical_shrinkage=2.0),
    dict(cat_lookup_smooth=2.0, n_trees_per_round=2),
    dict(cat_lookup_smooth=2.0, honest=True, grow_policy="oblivious"),
    dict(cat_lookup_smooth=2.0, ordered_boost=True),
    dict(adaptive_leaf_experts=True, adaptive_cat_lookup_smooth=True),
    dict(colsample_bytree=0.6, n_trees_per_round=2, n_leaf_splits=1),
]


@pytest.mark.parametrize("opts", OPTIONS, ids=[",".join(o) or "defaults" for o in OPTIONS])
def test_options_train_and_beat_the_majority_class(opts):
    k = 3
    x, y = make_data(600, 1, k)
    ex, ey = make_data(300, 2, k)
    m = model(**opts)
    m.fit(x, y, 8, eval_x=ex, eval_y=ey)
    slots = max(opts.get("n_trees_per_round", 1), 1) * (4 if opts.get("ordered_boost") else 1)
    assert m.n_classes() == k
    assert m.n_trees() == 8 * k * slots
    z = margins(m, ex)
    assert np.isfinite(z).all()
    majority = np.bincount(ey.astype(int)).max() / len(ey)
    assert (z.argmax(axis=1) == ey).mean() > majority + 0.1
    assert len(m.val_loss_history()) == 8


def test_copies_of_a_structure_share_its_splits(tmp_path):
    x, y = make_data(500, 3, 4)
    m = model(n_trees_per_round=2, subsample_rate=0.7)
    m.fit(x, y, 3)
    _, doc = saved(m, tmp_path)
    trees = doc["model"]["trees"]
    assert len(trees) == 3 * 4 * 2
    for r in range(3):
        for t in range(2):
            copies = [trees[(r * 4 + k) * 2 + t] for k in range(4)]
            for c in copies[1:]:
                for key in ("split_features", "split_bins", "left_children", "cat_left_masks", "missing_goes_left"):
                    assert c[key] == copies[0][key]
                assert c["values"] != copies[0]["values"]


def first_round_stats(m, x, y, k):
    """Class probabilities of the start, gradients, hessians and every tree's leaf per row."""
    z = margins(m, x, 0)
    p = np.exp(z - z.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    t = np.eye(k)[y.astype(int)]
    leaves = np.asarray(m.leaf_indices(x)).reshape(len(x), m.n_trees())
    return p, t, leaves


def test_round_zero_leaves_are_the_class_refit():
    k = 3
    x, y = make_data(400, 4, k)
    m = model(lambda_reg=2.0)
    m.fit(x, y, 1)
    p, t, leaves = first_round_stats(m, x, y, k)
    g = p - t
    h = np.maximum(p * (1 - p), 1e-16)
    for c in range(k):
        values = np.asarray(m.predict_with_tree_mask(x, [int(i == c) for i in range(k)]))
        values = values.reshape(len(x), k)[:, c] - margins(m, x, 0)[:, c]
        for leaf in np.unique(leaves[:, c]):
            rows = leaves[:, c] == leaf
            # The refit damps lambda in leaves of fewer than 10 rows.
            expected = -g[rows, c].sum() / (h[rows, c].sum() + 2.0 * max(10.0 / rows.sum(), 1.0))
            assert values[rows][0] == pytest.approx(0.3 * expected, rel=1e-9, abs=1e-12)


def test_round_zero_coupled_leaves_solve_the_softmax_hessian():
    k = 3
    x, y = make_data(400, 5, k)
    m = model(multiclass_coupled_leaves=True, lambda_reg=1.0, newton_decrement_cap=100.0)
    m.fit(x, y, 1)
    p, t, leaves = first_round_stats(m, x, y, k)
    out = np.stack([np.asarray(m.predict_with_tree_mask(x, [int(i == c) for i in range(k)])).reshape(len(x), k)[:, c]
                    for c in range(k)], axis=1) - margins(m, x, 0)
    for leaf in np.unique(leaves[:, 0]):
        rows = leaves[:, 0] == leaf
        n = rows.sum()
        G = (p[rows] - t[rows]).sum(axis=0)
        H = np.diag(p[rows].sum(axis=0)) - p[rows].T @ p[rows]
        x_ = np.linalg.solve(H + np.eye(k) * max(1.0 + 1.0 / np.sqrt(n), 1e-6), -G)
        x_ -= x_.mean()
        np.testing.assert_allclose(out[rows][0], 0.3 * x_, rtol=1e-7, atol=1e-10)


@pytest.mark.parametrize("opts", [dict(), dict(ordered_boost=True, n_trees_per_round=2),
                                  dict(multiclass_coupled_leaves=True, grow_policy="oblivious"),
                                  dict(cat_lookup_smooth=2.0, n_trees_per_round=2)])
def test_validation_history_is_the_logloss_of_the_truncated_models(opts):
    x, y = make_data(500, 6, 4)
    ex, ey = make_data(250, 7, 4)
    m = model(**opts)
    m.fit(x, y, 5, eval_x=ex, eval_y=ey)
    per_round = m.n_trees() // 5
    expected = [logloss(margins(m, ex, per_round * (r + 1)), ey) for r in range(5)]
    np.testing.assert_allclose(m.val_loss_history(), expected, rtol=1e-10, atol=1e-12)


def test_ordered_rounds_stay_near_their_best_validation_loss():
    """Each bucket's track only adds steps fitted at that track: at learning rate 0.3 the tracks
    never drift apart, and 60 rounds end close to the best validation loss."""
    x, y = make_data(1000, 1, 4)
    ex, ey = make_data(500, 2, 4)
    m = model(ordered_boost=True)
    m.fit(x, y, 60, eval_x=ex, eval_y=ey)
    history = m.val_loss_history()
    assert len(history) == 60
    assert history[-1] <= 2.0 * min(history)


@pytest.mark.parametrize("opts", [dict(), dict(ordered_boost=True)], ids=["rounds", "ordered"])
def test_coupled_values_ignore_the_labels_of_rows_without_weight(opts):
    x, y = make_data(500, 15, 3)
    w = np.ones(len(y))
    unweighted = np.arange(0, len(y), 5)
    w[unweighted] = 0.0
    w[unweighted[::3]] = -1.0  # a negative weight counts as 0
    relabelled = y.copy()
    relabelled[unweighted] = np.roll(y[unweighted], 1)  # the class counts stay
    assert (relabelled != y).sum() > 20
    predictions = []
    for labels in (y, relabelled):
        m = model(multiclass_coupled_leaves=True, **opts)
        m.fit(x, labels, 6, sample_weight=w)
        predictions.append(m.predict(x).tobytes())
    assert predictions[0] == predictions[1]


def test_save_and_load_predict_the_same(tmp_path):
    x, y = make_data(400, 8, 3)
    m = model(ordered_boost=True, multiclass_coupled_leaves=True, n_trees_per_round=2)
    m.fit(x, y, 4)
    path, _ = saved(m, tmp_path)
    loaded = vellox.VelloxModel.load_model(path)
    assert loaded.predict(x).tobytes() == m.predict(x).tobytes()


SHARED_WALKS = [dict(), dict(grow_policy="oblivious"), dict(n_trees_per_round=2, max_depth=7),
                dict(hetero_trees=True, n_trees_per_round=3)]


@pytest.mark.parametrize("data", ["numeric", "no missing", "categorical"])
@pytest.mark.parametrize("opts", SHARED_WALKS, ids=["depthwise", "oblivious", "deep,two", "hetero"])
def test_shared_structures_predict_as_every_copy_walked_alone(tmp_path, opts, data):
    # Prediction walks a structure once for all its class copies. Rows in
    # blocks of many rows against each row alone, the copies walked one by one
    # on raw rows (the tree mask), a round cut by truncation, and the same
    # model after save and load.
    k = 4
    x, y = make_data(600, 11, k)
    xs = np.concatenate([x, make_data(300, 12, k)[0]])
    if data == "no missing":
        x, xs = np.nan_to_num(x, nan=0.25), np.nan_to_num(xs, nan=0.25)
    m = model(**opts) if data == "categorical" else model(cat_features=[False] * 5, **opts)
    m.fit(x, y, 4)
    many = m.predict(xs)
    assert many.tobytes() == np.asarray(m.predict_with_tree_mask(xs, [1] * m.n_trees())).tobytes()
    rows = many.reshape(len(xs), k)
    for i in list(range(0, len(xs), 211)) + [len(xs) - 1]:
        assert m.predict(xs[i:i + 1]).tobytes() == rows[i].tobytes()
    cut = m.n_trees() - k - 1
    mask = [1] * cut + [0] * (m.n_trees() - cut)
    assert (np.asarray(m.predict_truncated(xs, cut)).tobytes()
            == np.asarray(m.predict_with_tree_mask(xs, mask)).tobytes())
    path, _ = saved(m, tmp_path)
    assert vellox.VelloxModel.load_model(path).predict(xs).tobytes() == many.tobytes()


def edited(m, tmp_path, **fields):
    path, doc = saved(m, tmp_path, "edit.json")
    for key, value in fields.items():
        assert key in doc["model"], key
        doc["model"][key] = value
    with open(path, "w") as fh:
        json.dump(doc, fh)
    return vellox.VelloxModel.load_model(path)


def test_a_loaded_single_round_average_runs_parallel_random_threshold_jobs(tmp_path):
    x, y = make_data(600, 9, 3)
    seed = model(n_trees_per_round=3)
    seed.fit(x, y, 1)
    averaged = edited(seed, tmp_path, prob_avg=True, extra_trees=True)
    averaged.fit(x, y, 1)
    plain = edited(seed, tmp_path, prob_avg=True)
    plain.fit(x, y, 1)
    _, a = saved(averaged, tmp_path, "a.json")
    _, b = saved(plain, tmp_path, "b.json")
    assert len(a["model"]["trees"]) == 9
    # Smoothed class frequencies, and the random thresholds grew other trees.
    for tree in a["model"]["trees"]:
        assert all(0.0 <= v <= 1.0 for v in tree["values"])
    assert [t["split_bins"] for t in a["model"]["trees"]] != [t["split_bins"] for t in b["model"]["trees"]]
    # extra_trees alone is a no-op in multi-output rounds.
    again = edited(seed, tmp_path, extra_trees=True)
    again.fit(x, y, 1)
    assert again.predict(x).tobytes() == seed.predict(x).tobytes()


def test_a_loaded_bucket_count_below_two_is_refused(tmp_path):
    x, y = make_data(200, 10, 3)
    m = model(ordered_boost=True)
    m.fit(x, y, 2)
    before = m.predict(x).tobytes()
    for buckets in (0, 1):
        bad = edited(m, tmp_path, ordered_n_buckets=buckets)
        kept = bad.predict(x).tobytes()
        assert kept == before
        assert raised(lambda: bad.fit(x, y, 2), ValueError) == f"ordered_n_buckets must be at least 2 (got {buckets})"
        assert bad.predict(x).tobytes() == kept


def lookup_tables(doc, K, slots):
    """Per round, structure and leaf: the K copies' tables (None where a copy has none)."""
    trees = doc["model"]["trees"]
    out = []
    for r in range(len(trees) // (K * slots)):
        for t in range(slots):
            copies = [trees[(r * K + k) * slots + t] for k in range(K)]
            for node, f in enumerate(copies[0]["split_features"]):
                if f == 4294967295:
                    out.append(([c["cat_lookups"][node] if c["cat_lookups"] else None for c in copies],
                                [c["values"][node] for c in copies]))
    return out


def key_of(table):
    return (table["feature"], table["feature2"], table["feature3"], len(table["bin_values"]),
            table["pair_stride"], table["triple_stride"])


def test_leaf_experts_share_one_key_across_the_class_copies(tmp_path):
    k = 4
    x, y = make_data(800, 12, k)
    m = model(adaptive_leaf_experts=True, cat_lookup_smooth=2.0, n_trees_per_round=2, max_depth=2)
    m.fit(x, y, 3)
    _, doc = saved(m, tmp_path)
    with_tables = 0
    for tables, _ in lookup_tables(doc, k, 2):
        keys = {key_of(t) for t in tables if t is not None and not t["is_numeric"]}
        # Every copy refits the expert's key, or keeps no key table.
        assert len(keys) <= 1
        with_tables += bool(keys)
    assert with_tables > 0
    # Linear refinement reaches the copies too.
    lin = model(leaf_linear=True, n_refine=1, max_depth=2)
    lin.fit(x, y, 3)
    _, doc = saved(lin, tmp_path, "lin.json")
    assert any(any(s != 0.0 for s in t["ramp_slopes"]) for t in doc["model"]["trees"])


def test_a_loaded_file_builds_joint_lookup_leaves(tmp_path):
    k = 4
    x, y = make_data(800, 13, k)
    ex, ey = make_data(300, 14, k)
    seed = model(multiclass_coupled_leaves=True, adaptive_leaf_experts=True, cat_lookup_smooth=2.0, max_depth=2)
    seed.fit(x, y, 1)
    joint = edited(seed, tmp_path, multiclass_joint_cll=True)
    joint.fit(x, y, 4, eval_x=ex, eval_y=ey)
    path, doc = saved(joint, tmp_path, "joint.json")
    leaves = lookup_tables(doc, k, 1)
    joint_leaves = [(t, v) for t, v in leaves if all(x is not None for x in t)]
    assert joint_leaves
    for tables, _ in joint_leaves:
        assert len({key_of(t) for t in tables}) == 1
        # Defaults are the coupled leaf values and every cell of the joint
        # solve is centred over the classes: each sums to 0 over the classes.
        assert abs(sum(t["default_value"] for t in tables)) < 1e-12
        assert any(t["default_value"] != 0.0 for t in tables)
        for cell in range(len(tables[0]["bin_values"])):
            assert abs(sum(t["bin_values"][cell] for t in tables)) < 1e-12
    # The per-class refit without joint tables is not centred per cell.
    plain = edited(seed, tmp_path)
    plain.fit(x, y, 4)
    _, pdoc = saved(plain, tmp_path, "plain.json")
    sums = [abs(sum(t["bin_values"][c] for t in tables)) for tables, _ in lookup_tables(pdoc, k, 1)
            if all(x is not None for x in tables) for c in range(len(tables[0]["bin_values"]))]
    assert max(sums, default=1.0) > 1e-6
    z = margins(joint, ex)
    assert (z.argmax(axis=1) == ey).mean() > np.bincount(ey.astype(int)).max() / len(ey) + 0.1
    loaded = vellox.VelloxModel.load_model(path)
    assert loaded.predict(ex).tobytes() == joint.predict(ex).tobytes()


CHILD = r"""
import os, sys
import numpy as np
import vellox
rng = np.random.default_rng(12)
n = 20000
x = rng.normal(size=(n, 8))
x[rng.random(x.shape) < 0.05] = np.nan
x[:, 7] = rng.integers(0, 12, n)
f = np.nan_to_num(x[:, 0]) * 2 + np.sin(np.nan_to_num(x[:, 1])) + (x[:, 7] == 3) + rng.normal(size=n)
y = np.digitize(f, [-1.0, 0.0, 1.0]).astype(float)
cat = [False] * 7 + [True]
opts = dict(n_trees_per_round=2, multiclass_coupled_leaves=True, ncl_lambda=0.1, subsample_rate=0.8,
            signal_gate=0.3, colsample_bylevel=0.7)
if sys.argv[1] == "ordered":
    opts = dict(ordered_boost=True, grow_policy="oblivious", multiclass_coupled_leaves=True, n_refine=1)
if sys.argv[1] == "joint":
    x[:, 6] = rng.integers(0, 7, n)
    cat[6] = True
    opts = dict(multiclass_coupled_leaves=True, adaptive_leaf_experts=True, cat_lookup_smooth=2.0,
                n_trees_per_round=2)
m = vellox.VelloxModel(task="multiclass", multi_output_tree=True, max_depth=5, learning_rate=0.2, seed=9,
                       cat_features=cat, **opts)
if sys.argv[1] == "joint":
    import json, tempfile
    m.fit(x, y, 1)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "m.json")
        m.save_model(path)
        with open(path) as fh:
            doc = json.load(fh)
        doc["model"]["multiclass_joint_cll"] = True
        with open(path, "w") as fh:
            json.dump(doc, fh)
        m = vellox.VelloxModel.load_model(path)
m.fit(x, y, 5, eval_x=x[:3000], eval_y=y[:3000])
sys.stdout.write(m.predict(x).tobytes().hex() + " " + repr(m.val_loss_history()) + " " + str(len(os.sched_getaffinity(0))))
"""


@pytest.mark.parametrize("variant", ["rounds", "ordered", "joint"])
def test_model_is_the_same_on_one_cpu(variant):
    one, many = outputs_on_one_cpu_and_on_all(CHILD, variant)
    assert one == many
