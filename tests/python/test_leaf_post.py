"""Post-processing of new trees: Stein shrinkage (pooled and per level), the
empirical-Bayes factor, sibling smoothing, sign confidence, the
Newton-decrement cap and leaf experts, checked against their formulas on
one-tree fits, through save and load, and across thread counts."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

import vellox

NO_FEATURE = 4294967295


def make_data(n, seed, task, linear=False):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 4))
    if linear:
        f = 1.5 * (x[:, 0] > 0) + 2.0 * x[:, 1] - x[:, 2]
        noise = rng.normal(scale=0.05, size=n)
    else:
        f = 2.0 * x[:, 0] + np.sin(3 * x[:, 1]) - x[:, 2] * x[:, 3]
        noise = rng.normal(scale=0.4, size=n)
    y = f + noise
    if task == "binary":
        y = (y > 0.2).astype(float)
    return x, y


def saved(m, tmp_path):
    path = tmp_path / "m.json"
    m.save_model(str(path))
    return json.loads(path.read_text())["model"]


def fit_one(tmp_path, task, x, y, **kw):
    m = vellox.VelloxModel(task=task, max_depth=3, learning_rate=0.3, seed=4, **kw)
    m.fit(x, y, 1)
    rec = saved(m, tmp_path)
    return m, rec["trees"][0], rec["base_score"]


def first_gradients(task, y, base):
    if task == "binary":
        p = 1.0 / (1.0 + math.exp(-base))
        return p - y, np.full(len(y), p * (1.0 - p))
    return base - y, np.ones(len(y))


def is_leaf(tree, v):
    return tree["split_features"][v] == NO_FEATURE


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_pooled_stein_matches_its_formula(task, tmp_path):
    x, y = make_data(600, 1, task)
    plain, tree, base = fit_one(tmp_path, task, x, y)
    _, shrunk, _ = fit_one(tmp_path, task, x, y, stein_leaves=True)
    g, h = first_gradients(task, y, base)
    lam = 1.0
    leaf = np.array(plain.leaf_indices(x))
    leaves = [v for v in range(len(tree["values"])) if is_leaf(tree, v) and (leaf == v).any()]
    G = {v: g[leaf == v].sum() for v in leaves}
    H = {v: h[leaf == v].sum() for v in leaves}
    k = len(leaves)
    assert k >= 4
    s2sum = sum(G[v] ** 2 / (lam + H[v]) for v in leaves)
    s1 = sum(G[v] for v in leaves)
    sh = sum(lam + H[v] for v in leaves)
    signal = max(s2sum - s1 * s1 / sh, 0.0)
    resid = np.array([g[i] - G[leaf[i]] / H[leaf[i]] * h[i] for i in range(len(y))])
    s2 = (resid ** 2).sum() / h.sum()
    s2 = min(max(s2, 0.02), 2.0) if task != "regression" else max(s2, 1e-12)
    b = max(1.0 - (k - 3) * s2 / max(signal, 1e-12), 0.0)
    assert 0.0 < b < 1.0
    want = list(tree["values"])
    for v in leaves:
        want[v] = (-s1 / sh) * (1 - b) + b * tree["values"][v]
    np.testing.assert_allclose(shrunk["values"], want, rtol=1e-9, atol=1e-12)


def test_per_level_stein_matches_its_formula(tmp_path):
    x, y = make_data(600, 2, "regression")
    plain, tree, base = fit_one(tmp_path, "regression", x, y)
    _, shrunk, _ = fit_one(tmp_path, "regression", x, y, stein_leaves=True, stein_levels=True)
    g, h = first_gradients("regression", y, base)
    lam, n_nodes = 1.0, len(tree["values"])
    parent, depth = [None] * n_nodes, [0] * n_nodes
    for v in range(n_nodes):
        if not is_leaf(tree, v):
            for c in (tree["left_children"][v], tree["right_children"][v]):
                parent[c], depth[c] = v, depth[v] + 1
    G, H = np.zeros(n_nodes), np.zeros(n_nodes)
    leaf = np.array(plain.leaf_indices(x))
    for i, v in enumerate(leaf):
        while v is not None:
            G[v] += g[i]
            H[v] += h[i]
            v = parent[v]
    s2 = max(sum((g[i] - G[leaf[i]] / H[leaf[i]] * h[i]) ** 2 for i in range(len(y))) / h.sum(), 1e-12)
    newton = [-G[v] / (lam + H[v]) if H[v] > 0 else 0.0 for v in range(n_nodes)]
    step = [newton[v] - newton[parent[v]] if parent[v] is not None else 0.0 for v in range(n_nodes)]
    factor, level, deepest = {}, 1, max(depth)
    while level <= deepest:
        band, nodes = [], []
        while level <= deepest:
            band.append(level)
            nodes += [v for v in range(n_nodes) if depth[v] == level and H[v] > 0]
            level += 1
            if len(nodes) >= 6:
                break
        s = sum((lam + H[v]) * step[v] ** 2 for v in nodes)
        f = max(1 - s2 * (len(nodes) - 2) / max(s, 1e-12), 0.0) if len(nodes) >= 3 else 1.0
        factor.update({b: f for b in band})
    assert any(0 < f < 1 for f in factor.values())
    value = [0.0] * n_nodes
    for v in sorted(range(n_nodes), key=lambda v: depth[v]):
        value[v] = newton[v] if parent[v] is None else value[parent[v]] + factor[depth[v]] * step[v]
    want = [value[v] if is_leaf(tree, v) and H[v] > 0 else tree["values"][v] for v in range(n_nodes)]
    np.testing.assert_allclose(shrunk["values"], want, rtol=1e-9, atol=1e-12)


def test_sibling_smoothing_matches_its_formula(tmp_path):
    x, y = make_data(600, 3, "regression")
    _, tree, _ = fit_one(tmp_path, "regression", x, y)
    _, smooth, _ = fit_one(tmp_path, "regression", x, y, leaf_sibling_smooth=0.4)
    want = list(tree["values"])
    s = 0.5 * 0.4
    for v in range(len(want)):
        if is_leaf(tree, v):
            continue
        a, b = tree["left_children"][v], tree["right_children"][v]
        if is_leaf(tree, a) and is_leaf(tree, b):
            va, vb = tree["values"][a], tree["values"][b]
            want[a], want[b] = va + s * (vb - va), vb + s * (va - vb)
    assert want != tree["values"]
    np.testing.assert_allclose(smooth["values"], want, rtol=1e-12, atol=1e-15)


def test_sign_confidence_matches_its_formula(tmp_path):
    x, y = make_data(600, 4, "binary")
    plain, tree, base = fit_one(tmp_path, "binary", x, y)
    _, signed, _ = fit_one(tmp_path, "binary", x, y, sign_confidence_gamma=1.5)
    g, _ = first_gradients("binary", y, base)
    leaf = np.array(plain.leaf_indices(x))
    want = list(tree["values"])
    for v in set(leaf.tolist()):
        rows = g[leaf == v]
        balance = (rows > 0).sum() - (rows < 0).sum()
        want[v] = tree["values"][v] * (abs(balance) / len(rows)) ** 1.5
    np.testing.assert_allclose(signed["values"], want, rtol=1e-12, atol=1e-15)
    # Other tasks ignore it.
    xr, yr = make_data(300, 4, "regression")
    _, a, _ = fit_one(tmp_path, "regression", xr, yr)
    _, b, _ = fit_one(tmp_path, "regression", xr, yr, sign_confidence_gamma=1.5)
    assert a["values"] == b["values"]


def test_newton_decrement_cap_matches_its_formula(tmp_path):
    x, y = make_data(600, 5, "regression")
    _, tree, _ = fit_one(tmp_path, "regression", x, y)
    cap = 8.0
    _, capped, _ = fit_one(tmp_path, "regression", x, y, newton_decrement_cap=cap)
    want = []
    for v, h in zip(tree["values"], tree["node_h_sum"]):
        limit = cap / math.sqrt(1.0 + h)
        want.append(v * (limit / abs(v)) if abs(v) > limit else v)
    assert want != tree["values"]
    np.testing.assert_allclose(capped["values"], want, rtol=1e-12, atol=1e-15)


def test_empirical_bayes_shrinks_the_tree_after_the_minimum_count(tmp_path):
    x, y = make_data(600, 6, "regression")
    kw = dict(task="regression", max_depth=3, learning_rate=0.3, seed=4)
    plain = vellox.VelloxModel(**kw)
    plain.fit(x, y, 6)
    eb = vellox.VelloxModel(leaf_eb=True, leaf_eb_min_trees=5, leaf_eb_scale=2.0, **kw)
    eb.fit(x, y, 6)
    a, b = saved(plain, tmp_path)["trees"], saved(eb, tmp_path)["trees"]
    assert [t["values"] for t in a[:5]] == [t["values"] for t in b[:5]]
    values = np.concatenate([t["values"] for t in a[:5]])
    v = max((values ** 2).mean() - values.mean() ** 2, 0.0) * 2.0
    np.testing.assert_allclose(b[5]["values"], np.array(a[5]["values"]) * (v / (v + 1.0)), rtol=1e-9)


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_leaf_experts_are_admitted_on_a_linear_target_and_survive_save_and_load(task, tmp_path):
    x, y = make_data(4000, 7, task, linear=True)
    ex, ey = make_data(1000, 8, task, linear=True)
    kw = dict(task=task, max_depth=2, learning_rate=0.3, seed=4)
    m = vellox.VelloxModel(expert_leaf_admission=True, expert_min_leaf=32, **kw)
    m.fit(x, y, 12, eval_x=ex, eval_y=ey)
    trees = saved(m, tmp_path)["trees"]
    with_experts = [t for t in trees if any(f != NO_FEATURE for f in t["ramp_features"])]
    assert with_experts
    for t in with_experts:
        k = t["ramp_k"]
        assert 1 <= k <= 4 and len(t["ramp_features"]) == k * len(t["values"])
        for v in range(len(t["values"])):
            if not is_leaf(t, v):
                assert t["ramp_features"][v * k:(v + 1) * k] == [NO_FEATURE] * k
    # The loop's evaluation margins are the model's own predictions.
    hist = m.val_loss_history()
    assert hist[-1] < hist[0]
    if task == "regression":
        for r in (0, 5, 11):
            d = m.predict_truncated(ex, r + 1) - ey
            assert hist[r] == sum(v * v for v in d) / len(ey)
    path = tmp_path / "experts.json"
    m.save_model(str(path))
    back = vellox.VelloxModel.load_model(str(path))
    assert back.predict(ex).tobytes() == m.predict(ex).tobytes()
    plain = vellox.VelloxModel(**kw)
    plain.fit(x, y, 12, eval_x=ex, eval_y=ey)
    if task == "regression":
        assert hist[-1] < plain.val_loss_history()[-1]


CHILD = r"""
import sys, os, json, numpy as np, vellox
rng = np.random.default_rng(5)
n = 20000
x = rng.uniform(-1, 1, size=(n, 10))
x[rng.random(x.shape) < 0.05] = np.nan
y = 1.5 * (np.nan_to_num(x[:, 0]) > 0) + 2 * np.nan_to_num(x[:, 1]) + np.sin(np.nan_to_num(x[:, 2])) + 0.3 * rng.normal(size=n)
task = sys.argv[1]
if task == "binary":
    y = (y > 0.5).astype(float)
m = vellox.VelloxModel(task=task, max_depth=4, learning_rate=0.2, seed=9, **json.loads(sys.argv[2]))
m.fit(x, y, 20, eval_x=x[:2000], eval_y=y[:2000])
sys.stdout.write(m.predict(x).tobytes().hex() + " " + repr(m.val_loss_history()) + " " + str(len(os.sched_getaffinity(0))))
"""


@pytest.mark.parametrize(
    "task,opts",
    [
        ("regression", dict(stein_leaves=True, leaf_eb=True, leaf_eb_min_trees=5, leaf_sibling_smooth=0.3,
                            newton_decrement_cap=2.0)),
        ("regression", dict(stein_leaves=True, stein_levels=True)),
        ("binary", dict(stein_leaves=True, sign_confidence_gamma=1.0, newton_decrement_cap=2.0)),
        ("regression", dict(expert_leaf_admission=True, expert_min_leaf=32)),
        ("binary", dict(expert_leaf_admission=True, expert_min_leaf=32)),
    ],
)
def test_each_option_gives_the_same_model_on_one_cpu(task, opts):
    def run(prefix):
        out = subprocess.run(prefix + [sys.executable, "-c", CHILD, task, json.dumps(opts)],
                             capture_output=True, text=True, check=True)
        return out.stdout.rsplit(" ", 1)

    one, cpus_one = run(["taskset", "-c", "0"])
    many, _ = run([])
    assert cpus_one == "1"
    assert one == many
