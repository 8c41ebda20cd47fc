"""Leaf models of new trees: lookup tables from the growers, the leaf-model
chooser (tables, ramps, pair products), hierarchical and count shrinkage,
the leaf correction and the leaf re-split phase. One-tree fits give the
values their formulas compute from the unshrunk tree; every option trains,
saves, loads and gives the same model on one CPU and on all."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

import vellox

NO_FEATURE = 4294967295
CAT = [False, False, True, True]


def make_data(n, seed, task="regression"):
    """Two numeric columns (one with missing values) and two categorical
    columns whose codes interact."""
    rng = np.random.default_rng(seed)
    x = np.empty((n, 4))
    x[:, 0] = rng.uniform(-1, 1, n)
    x[:, 1] = rng.uniform(-1, 1, n)
    x[rng.random(n) < 0.1, 1] = np.nan
    x[:, 2] = rng.integers(0, 6, n)
    x[:, 3] = rng.integers(0, 4, n)
    effect = np.array([1.2, -0.8, 0.3, 2.0, -1.5, 0.6])
    f = 1.5 * x[:, 0] + effect[x[:, 2].astype(int)] + 0.8 * ((x[:, 2] + x[:, 3]) % 2 == 0)
    y = f + rng.normal(scale=0.3, size=n)
    if task == "binary":
        y = (y > 0.5).astype(float)
    return x, y


def saved(m, tmp_path, name="m.json"):
    path = tmp_path / name
    m.save_model(str(path))
    return json.loads(path.read_text())["model"]


def one_tree(tmp_path, x, y, task="regression", **kw):
    opts = dict(task=task, max_depth=3, learning_rate=1.0, seed=5, cat_features=CAT)
    opts.update(kw)
    m = vellox.VelloxModel(**opts)
    m.fit(x, y, 1)
    rec = saved(m, tmp_path)
    return m, rec["trees"][0], rec


def damped(G, H, n, lam=1.0):
    return -G / (H + lam + lam / math.sqrt(max(n, 1)))


def test_root_leaf_table_is_the_blend_of_its_cells(tmp_path):
    x, y = make_data(400, 1)
    smooth = 5.0
    m, tree, rec = one_tree(tmp_path, x, y, max_depth=0, cat_lookup_smooth=smooth)
    table = tree["cat_lookups"][0]
    assert table is not None and table["feature"] == 2
    base = rec["base_score"]
    g = base - y
    D = damped(g.sum(), len(y), len(y))
    assert tree["values"][0] == pytest.approx(D, rel=1e-12)
    assert table["default_value"] == tree["values"][0]
    out = m.predict(x) - base
    for code in range(6):
        rows = x[:, 2] == code
        Gk, Hk = g[rows].sum(), rows.sum()
        want = (smooth * D - Hk * Gk / (Hk + 1.0)) / (smooth + Hk)
        np.testing.assert_allclose(out[rows], want, rtol=1e-10, atol=1e-12)


def test_one_feature_ramp_has_the_centred_newton_coefficients(tmp_path):
    rng = np.random.default_rng(2)
    x = rng.integers(0, 10, 300).astype(float).reshape(-1, 1)
    x[rng.random(300) < 0.1, 0] = np.nan
    y = 0.3 * np.nan_to_num(x[:, 0], nan=4.0) + rng.normal(scale=0.2, size=300)
    m = vellox.VelloxModel(task="regression", max_depth=0, learning_rate=1.0, seed=1, adaptive_leaf_experts=True)
    m.fit(x, y, 1)
    rec = saved(m, tmp_path)
    tree = rec["trees"][0]
    bins = np.array(rec["binned"]["bin_indices"], dtype=float)
    L = max(len(rec["binned"]["bin_edges"][0]), 1)
    present = bins != 65535
    pos = np.where(present, bins / L, 0.0)  # missing rows: x = 0, still in G and H
    g = rec["base_score"] - y
    G, H, n, lam = g.sum(), float(len(y)), len(y), 1.0
    D = damped(G, H, n)
    mean = pos.sum() / H
    V = (pos * pos).sum() - pos.sum() ** 2 / H
    Gc = (pos * g).sum() - G * mean
    beta = -Gc / (lam + V)
    assert tree["ramp_k"] == 2
    assert tree["ramp_features"][:2] == [0, NO_FEATURE]
    assert tree["ramp_slopes"][0] == pytest.approx(beta / L, rel=1e-9)
    assert tree["ramp_slopes"][1] == 0.0
    assert tree["values"][0] == pytest.approx(D - mean * beta, rel=1e-9)
    want = tree["values"][0] + np.where(present, tree["ramp_slopes"][0] * bins, 0.0) + rec["base_score"]
    np.testing.assert_allclose(m.predict(x), want, rtol=1e-12)


def shrunk_by_hierarchy(tree, strength):
    values = list(tree["values"])
    count, hsum = tree["node_count"], tree["node_h_sum"]

    def visit(i, p):
        if i == 0:
            new = values[0]
        else:
            n = count[i]
            d = values[i] - p
            f = 0.0
            if n > 0:
                z = math.sqrt(max(max(hsum[i], 0.0), 0.25 * n) * d * d)
                f = n / (n + strength / (min(z, 12.0) + 1.0))
            new = p + f * d
            values[i] = new
        if tree["split_features"][i] != NO_FEATURE:
            visit(tree["left_children"][i], new)
            visit(tree["right_children"][i], new)

    visit(0, values[0])
    return values


def test_hierarchical_shrinkage_follows_its_formula_from_the_unshrunk_tree(tmp_path):
    x, y = make_data(300, 3)
    _, plain, _ = one_tree(tmp_path, x, y, max_depth=4)
    _, shrunk, _ = one_tree(tmp_path, x, y, max_depth=4, hierarchical_shrinkage=20.0)
    assert plain["split_features"] == shrunk["split_features"]
    np.testing.assert_allclose(shrunk["values"], shrunk_by_hierarchy(plain, 20.0), rtol=1e-12)
    assert shrunk["values"] != plain["values"]


def test_ordered_boosting_shrinks_each_leaf_by_its_count(tmp_path):
    x, y = make_data(120, 4)
    _, plain, _ = one_tree(tmp_path, x, y, max_depth=5)
    _, shrunk, _ = one_tree(tmp_path, x, y, max_depth=5, ordered_boost=True)
    want = []
    for v, n, f in zip(plain["values"], plain["node_count"], plain["split_features"]):
        w = n / (2.0 + n) if f == NO_FEATURE and n > 0 else 1.0
        want.append(v * w if w < 0.999999 else v)
    np.testing.assert_allclose(shrunk["values"], want, rtol=1e-15)


def test_leaf_correction_refits_the_leaves_at_the_margins_that_hold_the_tree(tmp_path):
    x, y = make_data(300, 5)
    lr = 0.5
    m, plain, rec = one_tree(tmp_path, x, y, learning_rate=lr)
    _, corrected, _ = one_tree(tmp_path, x, y, learning_rate=lr, leaf_correction=1)
    leaf = np.array(m.leaf_indices(x))
    base = rec["base_score"]
    values = np.array(plain["values"])
    g = base + lr * values[leaf] - y  # gradients with the tree in the margins
    want = list(values)
    for v in set(leaf.tolist()):
        rows = leaf == v
        n = rows.sum()
        lam = 1.0 * max(10.0 / n, 1.0)
        want[v] = -g[rows].sum() / (n + lam)
    np.testing.assert_allclose(corrected["values"], want, rtol=1e-10, atol=1e-14)


def test_lookup_smoothing_on_numeric_data_gives_the_same_model(tmp_path):
    x, y = make_data(500, 6)
    x = x[:, :2]
    a = vellox.VelloxModel(task="regression", max_depth=4, seed=2)
    b = vellox.VelloxModel(task="regression", max_depth=4, seed=2, cat_lookup_smooth=10.0)
    a.fit(x, y, 8)
    b.fit(x, y, 8)
    assert a.predict(x).tobytes() == b.predict(x).tobytes()
    assert saved(a, tmp_path, "a.json")["trees"] == saved(b, tmp_path, "b.json")["trees"]


def test_leaf_split_phase_adds_children_to_the_leaves(tmp_path):
    x, y = make_data(400, 7)
    m, plain, _ = one_tree(tmp_path, x, y, max_depth=2)
    _, resplit, _ = one_tree(tmp_path, x, y, max_depth=2, n_leaf_splits=1)
    assert len(resplit["values"]) > len(plain["values"])
    assert resplit["values"][:len(plain["values"])][0] == plain["values"][0]


OPTIONS = [
    ("regression", dict(cat_lookup_smooth=5.0)),
    ("binary", dict(cat_lookup_smooth=5.0, grow_policy="leafwise", max_leaves=12)),
    ("regression", dict(cat_lookup_smooth=5.0, grow_policy="oblivious")),
    ("regression", dict(cat_lookup_smooth=5.0, honest=True)),
    ("regression", dict(cat_lookup_smooth=5.0, lookahead_alpha=0.5)),
    ("regression", dict(adaptive_leaf_experts=True)),
    ("regression", dict(adaptive_leaf_experts=True, honest=True, grow_policy="oblivious")),
    ("binary", dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0, honest=True)),
    ("binary", dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0, adaptive_cat_lookup_smooth=True)),
    ("regression", dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0, leaf_correction=1)),
    ("binary", dict(cat_lookup_smooth=5.0, extra_trees=True, grow_policy="leafwise")),
    ("regression", dict(adaptive_leaf_experts=True, sparse_oblique_splits=True, lookahead_alpha=0.5)),
    ("regression", dict(hierarchical_shrinkage=10.0)),
    ("binary", dict(ordered_boost=True)),
    ("regression", dict(ordered_boost=True, subsample_rate=0.7, refine_every=3)),
    ("regression", dict(leaf_correction=2, leaf_var_shrink=1.0)),
    ("regression", dict(n_leaf_splits=2)),
    ("binary", dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0, n_leaf_splits=1)),
    ("regression", dict(leaf_linear=True, leaf_quadratic=True, n_refine=1)),
]
IDS = [t + ":" + ",".join(f"{k}={v}" for k, v in o.items()) for t, o in OPTIONS]


@pytest.mark.parametrize("task,opts", OPTIONS, ids=IDS)
def test_every_option_trains_saves_and_loads(task, opts, tmp_path):
    x, y = make_data(600, 8, task)
    ex, ey = make_data(200, 9, task)
    m = vellox.VelloxModel(task=task, max_depth=4, learning_rate=0.2, seed=3, cat_features=CAT, **opts)
    m.fit(x, y, 10, eval_x=ex, eval_y=ey)
    p = m.predict(ex)
    assert np.isfinite(p).all() and m.n_trees() == 10
    path = tmp_path / "m.json"
    m.save_model(str(path))
    back = vellox.VelloxModel.load_model(str(path))
    assert back.predict(ex).tobytes() == p.tobytes()


CHILD = """
import json, os, sys
import numpy as np
import vellox
sys.path.insert(0, sys.argv[3])
from test_leaf_models import CAT, make_data
task, opts = sys.argv[1], json.loads(sys.argv[2])
x, y = make_data(3000, 10, task)
m = vellox.VelloxModel(task=task, max_depth=4, learning_rate=0.2, seed=9, cat_features=CAT, **opts)
m.fit(x, y, 8, eval_x=x[:1000], eval_y=y[:1000])
sys.stdout.write(m.predict(x).tobytes().hex() + " " + repr(m.val_loss_history()) + " " + str(len(os.sched_getaffinity(0))))
"""


@pytest.mark.parametrize("task,opts", OPTIONS, ids=IDS)
def test_every_option_gives_the_same_model_on_one_cpu(task, opts):
    here = str(__import__("pathlib").Path(__file__).parent)

    def run(prefix):
        out = subprocess.run(prefix + [sys.executable, "-c", CHILD, task, json.dumps(opts), here],
                             capture_output=True, text=True, check=True)
        return out.stdout.rsplit(" ", 1)

    one, cpus_one = run(["taskset", "-c", "0"])
    many, _ = run([])
    assert cpus_one == "1"
    assert one == many


def test_tuple_tables_follow_the_hidden_settings_of_a_loaded_model(tmp_path):
    x, y = make_data(2000, 8, "binary")
    ex, ey = make_data(300, 9, "binary")
    m = vellox.VelloxModel(task="binary", max_depth=3, seed=3, cat_features=CAT, adaptive_leaf_experts=True,
                           cat_lookup_smooth=5.0)
    m.fit(x, y, 3, eval_x=ex, eval_y=ey)
    m.save_model(str(tmp_path / "a.json"))
    text = json.loads((tmp_path / "a.json").read_text())
    text["model"]["cat_tuple_lookups"] = True
    text["model"]["cat_tuple_min_leaf"] = 16
    (tmp_path / "b.json").write_text(json.dumps(text))
    b = vellox.VelloxModel.load_model(str(tmp_path / "b.json"))
    b.fit(x, y, 6, eval_x=ex, eval_y=ey)
    rec = saved(b, tmp_path, "c.json")
    tables = [t for tree in rec["trees"] for t in tree["cat_lookups"] if t]
    # Exact pair tables: 6 codes + 1 by 4 codes + 1 keys.
    assert any(t["feature2"] == 3 and len(t["bin_values"]) == 35 and t["pair_stride"] == 5 for t in tables)
    again = vellox.VelloxModel.load_model(str(tmp_path / "c.json"))
    assert again.predict(ex).tobytes() == b.predict(ex).tobytes()


def test_a_loaded_ramp_setting_refits_slopes_on_the_ancestor_features(tmp_path):
    x, y = make_data(800, 10)
    opts = dict(max_depth=3, seed=3, cat_features=CAT, n_refine=1)
    plain = vellox.VelloxModel(**opts)
    plain.fit(x, y, 4)
    plain.save_model(str(tmp_path / "a.json"))
    text = json.loads((tmp_path / "a.json").read_text())
    text["model"].update(ramp=True, ramp_k=2)
    (tmp_path / "b.json").write_text(json.dumps(text))
    fits = []
    for _ in range(2):
        b = vellox.VelloxModel.load_model(str(tmp_path / "b.json"))
        b.fit(x, y, 4)
        fits.append(b.predict(x).tobytes())
    assert fits[0] == fits[1] and fits[0] != plain.predict(x).tobytes()
    rec = saved(b, tmp_path, "c.json")
    slopes = 0
    for tree in rec["trees"]:
        n = len(tree["split_features"])
        parent = {c: p for p in range(n) if tree["split_features"][p] != NO_FEATURE
                  for c in (tree["left_children"][p], tree["right_children"][p])}
        assert tree["ramp_k"] == 2 and len(tree["ramp_slopes"]) == 2 * n
        for node in range(n):
            ancestors = []
            a = node
            while a in parent and len(ancestors) < 2:
                a = parent[a]
                ancestors.append(tree["split_features"][a])
            want = ancestors + [NO_FEATURE] * (2 - len(ancestors))
            assert tree["ramp_features"][2 * node:2 * node + 2] == want
            for k in range(2):
                s = tree["ramp_slopes"][2 * node + k]
                # Only leaves take slopes, and only on numeric features.
                if s != 0.0:
                    assert tree["split_features"][node] == NO_FEATURE and not CAT[want[k]]
                    slopes += 1
    assert slopes > 0
    again = vellox.VelloxModel.load_model(str(tmp_path / "c.json"))
    assert again.predict(x).tobytes() == b.predict(x).tobytes()


def test_ordered_boosting_shrinks_leave_one_out_margins_once(tmp_path):
    # Task "binary" without leaf experts updates the training margins leave
    # one out, shrunk by (n - 1) / (c + n - 1); the tree's own count shrinkage
    # must not apply a second time. The second tree shows the margins.
    x, y = make_data(300, 12, "binary")
    lr, c, lam = 0.5, 3.0, 1.0
    m = vellox.VelloxModel(task="binary", max_depth=1, seed=3, cat_features=CAT, ordered_boost=True,
                           learning_rate=lr)
    m.fit(x, y, 2)
    rec = saved(m, tmp_path)
    leaves = np.array(m.leaf_indices(x)).reshape(len(y), 2)
    sigmoid = lambda z: 1.0 / (1.0 + np.exp(-z))
    p0 = sigmoid(rec["base_score"])
    g, h = p0 - y, np.full(len(y), p0 * (1.0 - p0))
    margins = np.full(len(y), rec["base_score"])
    for v in set(leaves[:, 0].tolist()):
        rows = leaves[:, 0] == v
        k = rows.sum() - 1
        loo = -(g[rows].sum() - g[rows]) / (lam + h[rows].sum() - h[rows])
        margins[rows] += lr * loo * k / (c + k)
    p1 = sigmoid(margins)
    g2, h2 = p1 - y, p1 * (1.0 - p1)
    second = rec["trees"][1]
    for v in set(leaves[:, 1].tolist()):
        rows = leaves[:, 1] == v
        n = rows.sum()
        want = damped(g2[rows].sum(), h2[rows].sum(), n) * n / (c + n)
        assert second["values"][v] == pytest.approx(want, rel=1e-9)


@pytest.mark.parametrize("opts", [dict(cat_lookup_smooth=5.0),
                                  dict(adaptive_leaf_experts=True, cat_lookup_smooth=5.0),
                                  dict(n_leaf_splits=1, hierarchical_shrinkage=5.0, ordered_boost=True)],
                         ids=["tables", "chooser", "resplit"])
def test_fit_binned_trains_the_same_model(opts):
    x, y = make_data(1000, 8)
    ex, ey = make_data(300, 9)
    ds = vellox.VelloxDataset(x, y, cat_features=CAT, eval_x=ex, eval_y=ey)
    a = vellox.VelloxModel(max_depth=3, seed=2, cat_features=CAT, **opts)
    a.fit_binned(ds, 5)
    b = vellox.VelloxModel(max_depth=3, seed=2, cat_features=CAT, **opts)
    b.fit(x, y, 5, eval_x=ex, eval_y=ey)
    assert a.predict(ex).tobytes() == b.predict(ex).tobytes()
