"""Synthesised features (jit_ltso_enabled): the search at fit time, the
registered columns in the saved training bins, their evaluation rows, and
prediction, saving and loading of models that split on them."""
import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import vellox

SEARCH_KINDS = {"HingePos", "HingeNeg", "Ratio", "Diff", "GatedAbove", "GatedBelow",
                "CatMeanBy", "CatDevBy", "CatStdBy", "Walsh2", "Walsh3"}
LTSO_VARS = ["VELLOX_LTSO_DEBUG", "VELLOX_LTSO_ALLOW_NO_EVAL", "VELLOX_LTSO_WALSH",
             "VELLOX_LTSO_WALSH_ONLY", "VELLOX_LTSO_WALSH_PAIR_BEAM", "VELLOX_LTSO_WALSH_TRIPLE_BEAM",
             "VELLOX_LTSO_WALSH_NULL_MULT", "VELLOX_LTSO_WALSH_MAX_ACCEPT",
             "VELLOX_LTSO_NUMERIC_MAX_ACCEPT", "VELLOX_LTSO_MIXED_MAX_ACCEPT"]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in LTSO_VARS:
        monkeypatch.delenv(name, raising=False)


def hinge_data(n, seed, n_cols=4, task="regression"):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_cols))
    x[::29, 1] = np.nan
    signal = 3.0 * np.maximum(x[:, 0] - 0.3, 0.0) + 0.3 * x[:, 1 % n_cols]
    y = signal + 0.1 * rng.normal(size=n)
    if task == "binary":
        y = (y > 0.4).astype(np.float64)
    return x, np.nan_to_num(y, nan=0.0)


def model(**kw):
    args = dict(jit_ltso_enabled=True, seed=5, max_depth=3, learning_rate=0.2)
    args.update(kw)
    return vellox.VelloxModel(**args)


def saved(m, path):
    m.save_model(str(path))
    with open(path) as f:
        return json.load(f)


def sign(v, t):
    return 1.0 if v > t else -1.0


def level_value(levels, values, v, fallback):
    for level, value in zip(levels, values):
        if level == v:
            return value
    return fallback


def eval_def(d, row):
    """The row evaluator of a definition (a NaN operand gives NaN)."""
    (kind, f), = d.items()
    get = row.__getitem__

    def miss(*vals):
        return any(math.isnan(v) for v in vals)

    if kind in ("HingePos", "HingeNeg"):
        a = get(f["i"])
        if miss(a):
            return math.nan
        return max(a - f["threshold"], 0.0) if kind == "HingePos" else max(f["threshold"] - a, 0.0)
    if kind == "Ratio":
        a, b = get(f["i"]), get(f["j"])
        return math.nan if miss(a, b) else a / (f["eps_floor"] + abs(b))
    if kind == "Diff":
        a, b = get(f["i"]), get(f["j"])
        return math.nan if miss(a, b) else a - b
    if kind in ("GatedAbove", "GatedBelow"):
        g, v = get(f["gate_i"]), get(f["value_j"])
        if miss(g, v):
            return math.nan
        above = g > f["threshold"]
        return (v if above else 0.0) if kind == "GatedAbove" else (0.0 if above else v)
    if kind in ("CatMeanBy", "CatStdBy"):
        c = get(f["cat_j"])
        return math.nan if miss(c) else level_value(f["levels"], f["values"], c, f["default"])
    if kind == "CatDevBy":
        a, c = get(f["num_i"]), get(f["cat_j"])
        return math.nan if miss(a, c) else a - level_value(f["levels"], f["means"], c, f["default_mean"])
    if kind == "Walsh2":
        a, b = get(f["i"]), get(f["j"])
        return math.nan if miss(a, b) else sign(a, f["threshold_i"]) * sign(b, f["threshold_j"])
    if kind == "Walsh3":
        a, b, c = get(f["i"]), get(f["j"]), get(f["k"])
        if miss(a, b, c):
            return math.nan
        return sign(a, f["threshold_i"]) * sign(b, f["threshold_j"]) * sign(c, f["threshold_k"])
    raise AssertionError(f"the search never proposes {kind}")


def bin_of(edges, v):
    if not math.isfinite(v):
        return 0xFFFF
    return min(int(np.searchsorted(edges, v, side="left")), len(edges) - 1)


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    x, y = hinge_data(3000, 1)
    ex, ey = hinge_data(800, 2)
    m = model()
    m.fit(x, y, 30, eval_x=ex, eval_y=ey)
    snap = saved(m, tmp_path_factory.mktemp("synth") / "m.json")
    return m, x, y, ex, ey, snap


def test_fit_registers_search_kinds_and_bins_them_with_the_row_evaluator(fitted):
    m, x, _, _, _, snap = fitted
    b = snap["model"]["binned"]
    defs = b["virtual_defs"]
    assert 1 <= len(defs) <= 3
    assert {next(iter(d)) for d in defs} <= SEARCH_KINDS
    assert b["virtual_first_id"] == 4
    assert b["n_features"] == 4 + len(defs)
    assert snap["model"]["cat_features"] == []  # the caller's list, unchanged
    n = b["n_rows"]
    bins = np.asarray(b["bin_indices"], dtype=np.int64).reshape(b["n_features"], n)
    for k, d in enumerate(defs):
        edges = b["bin_edges"][4 + k]
        assert 1 <= len(edges) <= 31 and edges == sorted(set(edges))
        want = [bin_of(edges, eval_def(d, list(row))) for row in x]
        assert bins[4 + k].tolist() == want
    # The trees use them.
    used = {f for t in snap["model"]["trees"] for f in t["split_features"]}
    assert used & set(range(4, 4 + len(defs)))


def test_last_validation_loss_is_the_loss_of_predict(fitted):
    m, _, _, ex, ey, _ = fitted
    p = m.predict(ex)
    total = 0.0
    for a, b in zip(p, ey):
        total += (a - b) * (a - b)
    assert m.val_loss_history()[-1] == total / len(ey)


def test_round_trip_predicts_identically(fitted, tmp_path):
    m, _, _, ex, _, _ = fitted
    path = tmp_path / "m.json"
    m.save_model(str(path))
    back = vellox.VelloxModel.load_model(str(path))
    xs = np.vstack([ex, np.full((1, 4), np.nan), np.full((1, 4), 1e300)])
    assert back.predict(xs).tobytes() == m.predict(xs).tobytes()
    with pytest.raises(ValueError):
        back.predict(ex[:, :3])


def category_data(n, seed, n_codes=100):
    """Column 3 holds n_codes category codes; column 0 is a noisy copy of a
    per-category effect, so the per-category mean of column 0 carries the
    signal of y. Columns 1 and 2 are plain numeric."""
    rng = np.random.default_rng(seed)
    effect = np.random.default_rng(99).normal(size=n_codes) * 2.0
    code = rng.integers(0, n_codes, size=n)
    a = rng.normal(size=n)
    x = np.column_stack([effect[code] + 0.5 * rng.normal(size=n), a, rng.normal(size=n), code.astype(float)])
    return x, effect[code] + 0.5 * a + 0.1 * rng.normal(size=n)


@pytest.mark.parametrize("demote,min_card,demoted", [
    (True, 64, True), (True, 2, True), (True, 128, False), (False, 64, False)])
def test_per_category_feature_of_a_demoted_column_predicts_what_it_validated(demote, min_card, demoted, tmp_path):
    x, y = category_data(3000, 1)
    ex, ey = category_data(800, 2)
    ex[:10, 3] = np.nan
    m = model(cat_fold_evidence=True, cat_features=[False, False, False, True],
              cfe_demote_raw=demote, cfe_demote_min_card=min_card, max_depth=4)
    m.fit(x, y, 30, eval_x=ex, eval_y=ey)
    b = saved(m, tmp_path / "c.json")["model"]["binned"]
    assert any(next(iter(d)) in ("CatMeanBy", "CatDevBy", "CatStdBy") and next(iter(d.values()))["cat_j"] == 3
               for d in b["virtual_defs"])
    assert b["cll_is_categorical"][3] == (not demoted)
    p = m.predict(ex)
    total = 0.0
    for a, t in zip(p, ey):
        total += (a - t) * (a - t)
    assert m.val_loss_history()[-1] == total / len(ey)
    n = m.n_trees()
    assert m.predict_truncated(ex, n) == p.tolist()
    assert m.predict_checkpoints(ex, [n]) == p.tolist()
    assert np.array_equal(m.predict_pruned(ex, 0.0), p)
    assert np.array_equal(m.predict_with_tree_mask(ex, [True] * n), p)
    back = vellox.VelloxModel.load_model(str(tmp_path / "c.json"))
    assert back.predict(ex).tobytes() == p.tobytes()
    assert np.array_equal(back.leaf_indices(ex), m.leaf_indices(ex))


def test_binary_and_split_mode_without_an_evaluation_set(tmp_path):
    x, y = hinge_data(2000, 3, task="binary")
    m = model(task="binary")
    m.fit(x, y, 20)
    snap = saved(m, tmp_path / "b.json")
    defs = snap["model"]["binned"]["virtual_defs"]
    assert 1 <= len(defs) <= 3
    back = vellox.VelloxModel.load_model(str(tmp_path / "b.json"))
    assert back.predict(x).tobytes() == m.predict(x).tobytes()


def test_no_search_where_it_does_not_apply(tmp_path):
    x, y = hinge_data(1000, 4)
    ex, ey = hinge_data(300, 5)
    cats = [True] * 4
    cases = [  # options, training rows, evaluation rows, labels
        (dict(task="poisson"), x, ex, np.abs(y)),
        (dict(cat_features=cats), np.floor(np.abs(x)), np.floor(np.abs(ex)), y),
        (dict(), x[:, :1], ex[:, :1], y),
    ]
    for kw, xs, exs, ys in cases:
        m = model(**kw)
        m.fit(xs, ys, 3, eval_x=exs, eval_y=ey)
        snap = saved(m, tmp_path / "n.json")
        assert snap["model"]["binned"]["virtual_defs"] == [], kw
        assert snap["model"]["cat_features"] == kw.get("cat_features", [])


def test_debug_lines_and_nothing_on_stdout(monkeypatch, capfd):
    x, y = hinge_data(2000, 6, n_cols=2)
    ex, ey = hinge_data(500, 7, n_cols=2)
    monkeypatch.setenv("VELLOX_LTSO_DEBUG", "1")
    monkeypatch.setenv("VELLOX_LTSO_WALSH", "0")
    m = model()
    m.fit(x, y, 5, eval_x=ex, eval_y=ey)
    out, err = capfd.readouterr()
    assert out == ""
    lines = err.splitlines()
    accepts = [l for l in lines if l.startswith("[LTSO:accept] ")]
    summary = [l for l in lines if l.startswith("[LTSO:summary] ")]
    registered = [l for l in lines if l.startswith("[LTSO] registered ")]
    assert len(summary) == 1 and 1 <= len(accepts) <= 3
    num = r"-?\d+\.\d{6}"
    assert re.fullmatch(r"\[LTSO:summary\] candidates=10 accepted=%d honest_eval=true "
                        r"honest_rejected=\d+ threshold=%s" % (len(accepts), num), summary[0]), summary
    for line in accepts:
        assert re.fullmatch(r"\[LTSO:accept\] op=(hinge_pos|hinge_neg|ratio|diff|gated_above|gated_below) "
                            r"score=%s train_gain=%s eval_gain=%s" % (num, num, num), line), line
    assert registered == [f"[LTSO] registered {len(accepts)} virtual features (raw 2 -> n_features {2 + len(accepts)})"]
    # Only exactly "1" turns the lines on.
    monkeypatch.setenv("VELLOX_LTSO_DEBUG", "true")
    model().fit(x, y, 2, eval_x=ex, eval_y=ey)
    assert capfd.readouterr() == ("", "")


def test_max_accept_zero_accepts_nothing(monkeypatch, capfd, tmp_path):
    x, y = hinge_data(1000, 8)
    ex, ey = hinge_data(300, 9)
    monkeypatch.setenv("VELLOX_LTSO_NUMERIC_MAX_ACCEPT", "0")
    monkeypatch.setenv("VELLOX_LTSO_DEBUG", "1")
    m = model()
    m.fit(x, y, 2, eval_x=ex, eval_y=ey)
    err = capfd.readouterr().err
    assert " accepted=0 " in err and "[LTSO] registered" not in err
    assert saved(m, tmp_path / "z.json")["model"]["binned"]["virtual_defs"] == []


FIT_SCRIPT = """
import sys, numpy as np, vellox
sys.path.insert(0, {here!r})
from test_synthesised import hinge_data, model
x, y = hinge_data(8000, 11, n_cols=6)
ex, ey = hinge_data(1000, 12, n_cols=6)
m = model()
m.fit(x, y, 40, eval_x=ex, eval_y=ey)
m.save_model(sys.argv[1])
"""


def test_same_file_on_one_cpu_and_on_all(tmp_path):
    script = FIT_SCRIPT.format(here=os.path.dirname(__file__))
    env = {k: v for k, v in os.environ.items() if k not in LTSO_VARS}
    paths = []
    for i, prefix in enumerate([["taskset", "-c", "0"], []]):
        path = str(tmp_path / f"m{i}.json")
        subprocess.run(prefix + [sys.executable, "-c", script, path], check=True, env=env)
        paths.append(path)
    texts = [open(p).read() for p in paths]
    assert texts[0] == texts[1]
    assert json.loads(texts[0])["model"]["binned"]["virtual_defs"]


def test_refitting_writes_the_same_file(tmp_path):
    x, y = hinge_data(1500, 13)
    ex, ey = hinge_data(400, 14)
    m = model(cat_features=[False, False, False, False])
    texts = []
    for i in range(2):
        m.fit(x, y, 10, eval_x=ex, eval_y=ey)
        m.save_model(str(tmp_path / f"r{i}.json"))
        texts.append(open(tmp_path / f"r{i}.json").read())
    assert texts[0] == texts[1]
    assert json.loads(texts[0])["model"]["cat_features"] == [False] * 4
