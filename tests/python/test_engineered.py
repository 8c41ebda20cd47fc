"""Prediction of models that carry engineered columns: interaction products
and codes, ordered target statistics, categorical fold evidence and its
residual columns are rebuilt from raw rows by every predict method, binned
with the training edges, and checked at load and at predict.

The models are made by fitting on a matrix that already holds the engineered
columns (computed here by a reference of the documented formulas), then
editing the saved file so that the model knows only the raw columns and the
tables that rebuild the rest. The numeric splits of the trees are moved onto
every engineered column in turn (in both files), so each column is read.
Predicting the raw rows with the edited model must then give exactly what the
full-width model gives for the full rows."""

import json
import math

import numpy as np
import pytest

import vellox
from support import raised

VelloxModel = vellox.VelloxModel
MASK64 = (1 << 64) - 1
MISSING_KEY = -(1 << 63)
RAW = 3


# ---- reference of the keys and columns ----

def splitmix_finalize(x):
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & MASK64
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & MASK64
    return x ^ (x >> 31)


def saturate_i64(v):
    return max(min(v, (1 << 63) - 1), -(1 << 63))


def tuple_key(row, cols):
    h = 0x517CC1B7
    for c in cols:
        v = row[c]
        if not math.isfinite(v):
            return MISSING_KEY
        r = saturate_i64(int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)) & MASK64
        h = splitmix_finalize(((r * 0x9E3779B97F4A7C15) & MASK64) ^ h)
    return h >> 1


def category_key(v):
    if math.isnan(v):
        return MISSING_KEY
    if math.isinf(v):
        return saturate_i64(MISSING_KEY if v < 0 else (1 << 63))
    return saturate_i64(int(v))


def cat_code(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.nan
    ta, tb = category_key(a) & MASK64, category_key(b) & MASK64
    return float(((ta * 67) ^ (tb * 97)) & 255)


SMOOTH = 20.0
TUPLES = [[1], [1, 2]]


def tables_of(x, y):
    """Per tuple: key -> [count, [sum]] over the rows; residual tables from a
    second target; the ordered-statistics maps of column 1."""
    tables = []
    for cols in TUPLES:
        t = {}
        for row, target in zip(x, y):
            k = tuple_key(row, cols)
            if k == MISSING_KEY:
                continue
            n, s = t.get(k, (0.0, 0.0))
            t[k] = (n + 1.0, s + target)
        tables.append(t)
    resid = [{k: (n, s / 10.0) for k, (n, s) in t.items()} for t in tables]
    stats, counts = {}, {}
    for row, target in zip(x, y):
        k = category_key(row[1])
        n, s = counts.get(k, (0, 0.0))
        counts[k] = (n + 1, s + target)
    for k, (n, s) in counts.items():
        stats[k] = (30.0 * 0.5 + s) / (30.0 + n)
    log_counts = {k: math.log1p(n) for k, (n, _) in counts.items()}
    return tables, resid, stats, log_counts


def engineered_row(row, tables, resid, stats, log_counts, prior, resid_prior):
    out = [row[0] * row[1] if not (math.isnan(row[0]) or math.isnan(row[1])) else math.nan,
           cat_code(row[1], row[2])]
    k = category_key(row[1])
    out += [stats.get(k, 0.25), log_counts.get(k, 0.0)]
    a = SMOOTH

    def per_tuple(tables_, value):
        """value(n, s) of the row's entry in each tuple's table, 0 when absent."""
        entries = [t.get(tuple_key(row, cols)) for cols, t in zip(TUPLES, tables_)]
        return [0.0 if e is None else value(*e) for e in entries]

    evid = per_tuple(tables, lambda n, s: n / (1.32 * a + n) * ((s + a * prior) / (a + n) - prior))
    total = (0.0 + evid[0]) + evid[1]
    out += evid
    out += [prior + total / 2.0 ** 0.723,
            prior + (0.0 + evid[0]) / 1.0 ** 0.723, evid[0],
            prior + (0.0 + evid[1]) / 1.0 ** 0.723, evid[1]]
    res = per_tuple(resid, lambda n, s: n / (1.32 * a + n) * ((a * resid_prior + s) / (a + n) - resid_prior))
    out += res + [resid_prior + ((0.0 + res[0]) + res[1]) / 2.0 ** 0.723]
    return out


N_ENGINEERED = 14


def full_rows(x, model_tables):
    return np.array([list(r) + engineered_row(list(r), *model_tables) for r in x], dtype=np.float64)


def raw_rows(n, seed, unseen=False):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 6, n).astype(float),
                         rng.integers(0, 4, n).astype(float)])
    if unseen:
        x[::7, 1] = 11.0   # codes the training rows never had
        x[3::9, 2] = np.nan
        x[5::11, 0] = np.nan
    return x


def jdump(v):
    return json.dumps(v, separators=(",", ":"), allow_nan=False)


def cfe_json(table):
    return {str(k): [n, [s]] for k, (n, s) in table.items()}


NUMERIC_ENGINEERED = [RAW] + list(range(RAW + 2, RAW + N_ENGINEERED))


def spread_splits(model):
    """Moves the numeric splits onto the numeric engineered columns in turn,
    at the middle edge of each column."""
    edges = model["binned"]["bin_edges"]
    k = 0
    for tree in model["trees"]:
        for v, f in enumerate(tree["split_features"]):
            if f >= 1 << 31 or tree["is_cat_split"][v] or tree["is_oblique_split"][v]:
                continue
            f = NUMERIC_ENGINEERED[k % len(NUMERIC_ENGINEERED)]
            k += 1
            tree["split_features"][v] = f
            tree["split_bins"][v] = max(len(edges[f]) // 2 - 1, 0)


@pytest.fixture(scope="module")
def engineered(tmp_path_factory):
    """(fitted model on full rows, edited model on raw rows, edited file text, tables)."""
    x = raw_rows(400, 1)
    y = 0.8 * x[:, 0] + np.where(x[:, 1] % 2 == 0, 1.0, -0.5) + 0.3 * (x[:, 2] == 1)
    prior = float(sum(y.tolist()) / len(y))
    tables, resid, stats, log_counts = tables_of(x.tolist(), y.tolist())
    resid_prior = 0.05
    model_tables = (tables, resid, stats, log_counts, prior, resid_prior)
    full = full_rows(x, model_tables)
    cat = [False, True, True, False, True] + [False] * (N_ENGINEERED - 2)
    fitted = VelloxModel(max_depth=4, learning_rate=0.2, seed=3, cat_features=cat)
    fitted.fit(full, y, 25)
    d = tmp_path_factory.mktemp("eng")
    fitted.save_model(str(d / "fitted.json"))
    snap = json.loads((d / "fitted.json").read_text())
    spread_splits(snap["model"])
    (d / "full.json").write_text(jdump(snap))
    fitted = VelloxModel.load_model(str(d / "full.json"))
    m = snap["model"]
    b = m["binned"]
    n_rows = b["n_rows"]
    b["cll_is_categorical"] = b["cll_is_categorical"][:RAW]
    b["cll_n_bins"] = b["cll_n_bins"][:RAW]
    b["cll_hash_bins"] = b["cll_hash_bins"][:RAW * n_rows]
    m["cat_features"] = cat[:RAW]
    m["numeric_interaction_pairs"] = [[0, 1]]
    m["numeric_interaction_edges"] = [b["bin_edges"][RAW]]
    m["categorical_interaction_pairs"] = [[1, 2]]
    m["categorical_interaction_edges"] = [b["bin_edges"][RAW + 1]]
    m["ordered_ctr_prior"] = 0.25
    m["ordered_ctr_features"] = [1]
    m["ordered_ctr_maps"] = [{str(k): v for k, v in stats.items()}]
    m["ordered_ctr_count_maps"] = [{str(k): v for k, v in log_counts.items()}]
    m["cfe_tuples"] = TUPLES
    m["cfe_tables"] = [cfe_json(t) for t in tables]
    m["cfe_prior"] = [prior]
    m["cfe_n_out"] = 1
    m["cfe_smooth"] = SMOOTH
    m["cfe_aggmax"] = True
    m["cfe_resid_tables"] = [cfe_json(t) for t in resid]
    m["cfe_resid_prior"] = resid_prior
    text = jdump(snap)
    (d / "raw.json").write_text(text)
    edited = VelloxModel.load_model(str(d / "raw.json"))
    return fitted, edited, snap, model_tables, d


def answers(model, x):
    n = model.n_trees()
    return {
        "predict": model.predict(x).tobytes(),
        "predict_init": model.predict(x, np.linspace(-1, 1, x.shape[0])).tobytes(),
        "predict_truncated": np.asarray(model.predict_truncated(x, n // 2)).tobytes(),
        "predict_checkpoints": np.asarray(model.predict_checkpoints(x, [1, n // 3, n])).tobytes(),
        "predict_pruned": np.asarray(model.predict_pruned(x, 0.05)).tobytes(),
        "predict_with_tree_mask": np.asarray(model.predict_with_tree_mask(x, [k % 2 for k in range(n)])).tobytes(),
        "leaf_indices": np.asarray(model.leaf_indices(x)).tobytes(),
    }


@pytest.mark.parametrize("unseen", [False, True], ids=["training codes", "unseen codes and NaN"])
def test_every_method_rebuilds_the_engineered_columns(engineered, unseen):
    fitted, edited, _, model_tables, _ = engineered
    x = raw_rows(300, 7, unseen)
    want = answers(fitted, full_rows(x, model_tables))
    got = answers(edited, x)
    for method in want:
        assert got[method] == want[method], method
    # The engineered columns do reach the trees.
    other = x.copy()
    other[:, 1] = (other[:, 1] + 1) % 6
    assert edited.predict(other).tobytes() != edited.predict(x).tobytes()


def test_save_load_round_trip_is_exact(engineered, tmp_path):
    _, edited, _, _, _ = engineered
    path = str(tmp_path / "again.json")
    edited.save_model(path)
    back = VelloxModel.load_model(path)
    back.save_model(str(tmp_path / "twice.json"))
    assert (tmp_path / "again.json").read_bytes() == (tmp_path / "twice.json").read_bytes()
    x = raw_rows(200, 9, unseen=True)
    assert answers(back, x) == answers(edited, x)


METHODS = [
    ("predict", lambda m, x: m.predict(x)),
    ("predict_truncated", lambda m, x: m.predict_truncated(x, 2)),
    ("predict_checkpoints", lambda m, x: m.predict_checkpoints(x, [1])),
    ("predict_pruned", lambda m, x: m.predict_pruned(x, 0.1)),
    ("predict_with_tree_mask", lambda m, x: m.predict_with_tree_mask(x, [1])),
    ("leaf_indices", lambda m, x: m.leaf_indices(x)),
]


@pytest.mark.parametrize("name,call", METHODS, ids=[m[0] for m in METHODS])
@pytest.mark.parametrize("width", [RAW - 1, RAW + 1, RAW + N_ENGINEERED])
def test_wrong_input_width_is_a_value_error(engineered, name, call, width):
    _, edited, _, _, _ = engineered
    x = np.zeros((4, width))
    message = raised(lambda: call(edited, x), ValueError)
    assert message == f"{name}: x has {width} columns but the model was fitted on {RAW}"


def spoil(snap, edit):
    s = json.loads(json.dumps(snap))
    edit(s["model"])
    return jdump(s)


@pytest.mark.parametrize(
    "edit,problem",
    [
        (lambda m: m.update(numeric_interaction_pairs=[[0, 3]]),
         "numeric_interaction_pairs 0 names column 3, beyond the 3 raw columns"),
        (lambda m: m.update(cfe_tuples=[[1], [1, 7]]), "cfe_tuples 1 names column 7, beyond the 3 raw columns"),
        (lambda m: m.update(ordered_ctr_features=[3]),
         "ordered_ctr_features 0 names column 3, beyond the 3 raw columns"),
        (lambda m: m.update(cfe_prior=[]), "cfe_prior has 0 values, fewer than cfe_n_out 1"),
        (lambda m: m.update(cfe_resid_tables=[{"5": [1.0, []]}]),
         "cfe_resid_tables 0: key 5 holds 0 sums, fewer than 1"),
        (lambda m: m.update(cfe_aggmax=False),
         "bins: 17 features, but the 3 raw columns, the engineered tables and the synthesised "
         "definitions make 15"),
        (lambda m: m.update(ordered_ctr_features=[]),
         "bins: 17 features, but the 3 raw columns, the engineered tables and the synthesised "
         "definitions make 15"),
    ],
)
def test_load_refuses_inconsistent_engineered_state(engineered, edit, problem):
    _, _, snap, _, d = engineered
    path = d / "bad.json"
    path.write_text(spoil(snap, edit))
    message = raised(lambda: VelloxModel.load_model(str(path)), RuntimeError)
    assert message == f"deserialize model '{path}': {problem}"


def test_zero_rows_and_plain_models(engineered):
    _, edited, _, _, _ = engineered
    assert edited.predict(np.zeros((0, RAW))).shape == (0,)
    assert edited.leaf_indices(np.zeros((0, RAW))) == []
