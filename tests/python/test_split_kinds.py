"""Extra-trees, sparse oblique and categorical-pair splits trained from Python."""
import json
import subprocess
import sys

import numpy as np
import pytest

import vellox

NO_FEATURE = 4294967295
MISSING_BIN = 65535


def saved(m, tmp_path, name="m.json"):
    path = str(tmp_path / name)
    m.save_model(path)
    with open(path) as f:
        return json.load(f)["model"], path


def bins_of(model_record):
    b = model_record["binned"]
    n = b["n_rows"]
    return np.asarray(b["bin_indices"], dtype=np.int64).reshape(b["n_features"], n), b


def node_depths(tree):
    depth = [0] * len(tree["split_features"])
    for v, f in enumerate(tree["split_features"]):
        if f != NO_FEATURE:
            depth[tree["left_children"][v]] = depth[tree["right_children"][v]] = depth[v] + 1
    return depth


def goes_left(tree, v, row_bins):
    """The documented goes-left rule of a stored node on one row's bins."""
    miss = tree["missing_goes_left"][v]
    if tree["is_oblique_split"][v]:
        f1, f2 = tree["oblique_features"][2 * v : 2 * v + 2]
        b1 = row_bins[f1]
        if b1 == MISSING_BIN:
            return miss
        s = b1 * np.float64(np.float32(tree["oblique_weights"][2 * v]))
        if f2 != NO_FEATURE:
            b2 = row_bins[f2]
            if b2 == MISSING_BIN:
                return miss
            s += b2 * np.float64(np.float32(tree["oblique_weights"][2 * v + 1]))
        return s <= np.float64(np.float32(tree["oblique_thresholds"][v]))
    g = tree["cat_pair_feat2"][v]
    if g != NO_FEATURE:
        a, b = tree["cat_pair_bucket_map_a"][v], tree["cat_pair_bucket_map_b"][v]
        k = tree["cat_pair_k_buckets"][v]
        b1, b2 = row_bins[tree["split_features"][v]], row_bins[g]
        if b1 == MISSING_BIN or b2 == MISSING_BIN or b1 >= len(a) or b2 >= len(b) or k == 0:
            return miss
        cell = k * a[b1] + b[b2]
        return miss if cell >= 64 else bool((tree["cat_pair_cell_mask"][v] >> cell) & 1)
    b = row_bins[tree["split_features"][v]]
    if b == MISSING_BIN:
        return miss
    if tree["is_cat_split"][v]:
        mask = tree["cat_left_masks"][v]
        return b // 64 < len(mask) and bool((mask[b // 64] >> (b % 64)) & 1)
    return b <= tree["split_bins"][v]


def walk(tree, row_bins):
    v = 0
    while tree["split_features"][v] != NO_FEATURE:
        v = tree["left_children"][v] if goes_left(tree, v, row_bins) else tree["right_children"][v]
    return v


# ---- oblique ---------------------------------------------------------------------


def test_a_diagonal_boundary_grows_oblique_nodes_with_unit_directions(tmp_path):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(6000, 4))
    y = (x[:, 0] + x[:, 1] > 0).astype(float)
    for policy in ["depthwise", "leafwise"]:
        m = vellox.VelloxModel(task="binary", max_depth=3, seed=2, sparse_oblique_splits=True, grow_policy=policy)
        m.fit(x, y, 5)
        assert m.split_op_counts()[3] > 0
        rec, _ = saved(m, tmp_path)
        edges = rec["binned"]["bin_edges"]
        found = 0
        for tree in rec["trees"]:
            for v, oblique in enumerate(tree["is_oblique_split"]):
                if not oblique:
                    continue
                f1, f2 = tree["oblique_features"][2 * v : 2 * v + 2]
                w1, w2 = tree["oblique_weights"][2 * v : 2 * v + 2]
                u1 = w1 * (len(edges[f1]) - 1) / 2
                u2 = w2 * (len(edges[f2]) - 1) / 2
                assert abs(u1 * u1 + u2 * u2 - 1) < 1e-6
                assert tree["split_features"][v] == f1
                found += 1
        assert found == m.split_op_counts()[3]
        # The training rows reach the leaves the stored rule sends them to.
        bins, _ = bins_of(rec)
        tree = rec["trees"][0]
        leaves = np.asarray(m.leaf_indices(x)).reshape(len(x), -1)[:, 0]
        assert all(walk(tree, bins[:, r]) == leaves[r] for r in range(0, len(x), 7))


# ---- categorical pairs -------------------------------------------------------------


def interaction_data(n=6000, seed=3):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 6, n)
    b = rng.integers(0, 6, n)
    noise = rng.normal(size=(n, 2))
    y = np.where((a + b) % 2 == 0, 1.0, -1.0) + 0.2 * noise[:, 0]
    x = np.column_stack([a, b, noise]).astype(float)
    x[rng.random(n) < 0.03, 1] = np.nan
    return x, y, [True, True, False, False]


@pytest.mark.parametrize("policy", ["depthwise", "leafwise"])
def test_a_categorical_interaction_grows_pair_nodes_where_the_guard_allows(policy, tmp_path):
    x, y, cat = interaction_data()
    m = vellox.VelloxModel(max_depth=4, seed=4, cat_features=cat, grow_policy=policy, jit_catpair_enabled=True,
                           jit_catpair_max_node_depth=1, jit_catpair_min_node_rows=100)
    m.fit(x, y, 4)
    assert m.split_op_counts()[4] > 0
    rec, _ = saved(m, tmp_path)
    bins, _ = bins_of(rec)
    for tree in rec["trees"]:
        depth = node_depths(tree)
        for v, f2 in enumerate(tree["cat_pair_feat2"]):
            if f2 != NO_FEATURE:
                assert depth[v] <= 1
                assert tree["cat_pair_k_buckets"][v] == 8
                assert {tree["split_features"][v], f2} == {0, 1}
    # Rows are routed as the maps and the cell mask say.
    leaves = np.asarray(m.leaf_indices(x)).reshape(len(x), -1)
    for t, tree in enumerate(rec["trees"]):
        assert all(walk(tree, bins[:, r]) == leaves[r, t] for r in range(0, len(x), 11))


def test_pair_settings_change_nothing_while_the_search_is_off(tmp_path):
    x, y, cat = interaction_data(2000)
    base = vellox.VelloxModel(max_depth=4, seed=5, cat_features=cat)
    base.fit(x, y, 5)
    other = vellox.VelloxModel(max_depth=4, seed=5, cat_features=cat, jit_catpair_top_k=2, jit_catpair_k_buckets=3,
                               jit_catpair_min_node_rows=20, jit_catpair_max_node_depth=9,
                               jit_catpair_gain_margin=3.0)
    other.fit(x, y, 5)
    assert base.predict(x).tobytes() == other.predict(x).tobytes()
    a, _ = saved(base, tmp_path, "a.json")
    b, _ = saved(other, tmp_path, "b.json")
    assert a["trees"] == b["trees"]


def test_a_loaded_bucket_count_below_two_trains_without_pairs(tmp_path):
    x, y, cat = interaction_data(2000)
    m = vellox.VelloxModel(max_depth=3, seed=6, cat_features=cat, jit_catpair_enabled=True,
                           jit_catpair_min_node_rows=16)
    m.fit(x, y, 1)
    rec, path = saved(m, tmp_path)
    for k in [8, 0, 1]:
        rec["jit_catpair_k_buckets"] = k
        with open(path, "w") as f:
            json.dump({"format_version": 1, "model": rec}, f)
        loaded = vellox.VelloxModel.load_model(path)
        loaded.fit(x, y, 3)
        assert loaded.n_trees() == 3
        assert (loaded.split_op_counts()[4] > 0) == (k == 8)


# ---- extra trees ------------------------------------------------------------------


@pytest.mark.parametrize("policy", ["depthwise", "leafwise"])
@pytest.mark.parametrize("depth,missing", [(4, 0.0), (1, 0.1)])
def test_extra_trees_on_two_valued_features_grows_the_exhaustive_tree(policy, depth, missing, tmp_path):
    # With two bins per feature every draw takes the one cut, so the hashed
    # search chooses what the exhaustive one chooses; children are re-summed
    # over their rows, so values agree within rounding. (Below a split on a
    # feature with missing values the two differ by design: a node whose
    # rows hold one bin of it and missing rows can still split on it by the
    # cut, not by the exhaustive scan, which skips an empty bin; hence
    # stumps there.)
    rng = np.random.default_rng(7)
    n = 4000
    x = rng.integers(0, 2, size=(n, 5)).astype(float)
    x[rng.random(x.shape) < missing] = np.nan
    y = 2 * np.nan_to_num(x[:, 0], nan=0.5) - np.nan_to_num(x[:, 1], nan=0.2) + x[:, 2] * 0.3 + rng.normal(size=n) * 0.1
    y = np.nan_to_num(y)
    trees = []
    for extra in [False, True]:
        m = vellox.VelloxModel(max_depth=depth, seed=8, extra_trees=extra, grow_policy=policy)
        m.fit(x, y, 6)
        trees.append(saved(m, tmp_path, f"{extra}.json")[0]["trees"])
    assert len(trees[0]) == len(trees[1])
    for a, b in zip(*trees):
        for key in ["split_features", "split_bins", "missing_goes_left", "left_children", "node_count"]:
            assert a[key] == b[key], key
        np.testing.assert_allclose(a["values"], b["values"], rtol=1e-9, atol=1e-12)


def test_extra_trees_grows_oblivious_trees():
    rng = np.random.default_rng(9)
    x = rng.normal(size=(3000, 6))
    y = x[:, 0] - 2 * x[:, 1] + rng.normal(size=3000) * 0.1
    m = vellox.VelloxModel(max_depth=4, seed=10, extra_trees=True, grow_policy="oblivious")
    m.fit(x, y, 10)
    assert m.n_trees() == 10
    assert np.corrcoef(m.predict(x), y)[0, 1] > 0.8


# ---- reproducibility ---------------------------------------------------------------

CHILD = r"""
import json, sys, numpy as np, vellox
rng = np.random.default_rng(11)
n = 30000
x = rng.normal(size=(n, 8))
x[rng.random(x.shape) < 0.03] = np.nan
x[:, 6] = rng.integers(0, 7, n)
x[:, 7] = rng.integers(0, 5, n)
y = np.nan_to_num(x[:, 0] + x[:, 1]) + ((x[:, 6] + x[:, 7]) % 2) + rng.normal(size=n) * 0.3
kw = json.loads(sys.argv[1])
m = vellox.VelloxModel(max_depth=6, learning_rate=0.2, seed=12, cat_features=[False] * 6 + [True] * 2, **kw)
m.fit(x, y, 12)
m.save_model(sys.argv[2])
back = vellox.VelloxModel.load_model(sys.argv[2])
p, q = m.predict(x), back.predict(x)
assert p.tobytes() == q.tobytes()
sys.stdout.write(p.tobytes().hex() + " " + repr(m.split_op_counts()))
"""

OPTIONS = [
    dict(extra_trees=True),
    dict(extra_trees=True, grow_policy="leafwise"),
    dict(sparse_oblique_splits=True),
    dict(sparse_oblique_splits=True, grow_policy="leafwise"),
    dict(jit_catpair_enabled=True),
    dict(jit_catpair_enabled=True, grow_policy="leafwise", extra_trees=True),
]


@pytest.mark.parametrize("kw", OPTIONS, ids=lambda kw: ",".join(f"{k}={v}" for k, v in kw.items()))
def test_each_option_gives_the_same_model_on_one_cpu_and_after_save_and_load(kw, tmp_path):
    def run(prefix, name):
        out = subprocess.run(prefix + [sys.executable, "-c", CHILD, json.dumps(kw), str(tmp_path / name)],
                             capture_output=True, text=True, check=True)
        return out.stdout

    one = run(["taskset", "-c", "0"], "one.json")
    many = run([], "many.json")
    assert one == many
    with open(tmp_path / "one.json") as f1, open(tmp_path / "many.json") as f2:
        assert f1.read() == f2.read()
    counts = eval(one.split(" ", 1)[1])
    if kw.get("sparse_oblique_splits"):
        assert counts[3] > 0
    if kw.get("jit_catpair_enabled"):
        assert counts[4] > 0
