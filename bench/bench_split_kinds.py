"""Times VelloxModel.fit with each optional split kind against the default fit
on the fit benchmark's matrix (1% missing values, one categorical column;
bench_fit.py), depth 6, regression, and prints each option's seconds and its
ratio to the default fit to stderr. The categorical-pair case adds three
categorical columns of 8 levels so that the pair search has pairs to try, and
its baseline is the default fit on the same widened matrix. Fits are
interleaved and the best of the repeats is kept, which damps a shared
machine's drift. Fixed seed.

    python3 bench/bench_split_kinds.py [rows] [cols] [rounds] [repeats]

Targets: extra_trees within 1.5x of the default fit, sparse_oblique_splits
and jit_catpair_enabled within 2x.
"""
import sys
import time

import numpy as np

import vellox


def main_road_matrix(rows, cols, seed=42):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    x[rng.random(size=x.shape) < 0.01] = np.nan
    x[:, cols - 1] = rng.integers(0, 50, size=rows)
    f = np.nan_to_num(x[:, 0]) * 2 + np.sin(np.nan_to_num(x[:, 1])) + (x[:, cols - 1] % 7 == 0)
    y = f + rng.normal(size=rows)
    cat = [False] * (cols - 1) + [True]
    return x, y, cat


def with_pair_columns(x, y, cat, seed=7):
    rng = np.random.default_rng(seed)
    extra = rng.integers(0, 8, size=(x.shape[0], 3)).astype(float)
    y = y + np.where((extra[:, 0] % 2) == (extra[:, 1] % 2), 0.7, -0.7)
    return np.hstack([x, extra]), y, cat + [True] * 3


def timed(x, y, cat, rounds, kw):
    m = vellox.VelloxModel(learning_rate=0.1, max_depth=6, seed=1, cat_features=cat, **kw)
    t0 = time.perf_counter()
    m.fit(x, y, rounds)
    return time.perf_counter() - t0


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    x, y, cat = main_road_matrix(rows, cols)
    xp, yp, catp = with_pair_columns(x, y, cat)
    cases = [
        ("default", x, y, cat, {}),
        ("extra_trees", x, y, cat, dict(extra_trees=True)),
        ("sparse_oblique_splits", x, y, cat, dict(sparse_oblique_splits=True)),
        ("default, pair columns", xp, yp, catp, {}),
        ("jit_catpair_enabled", xp, yp, catp, dict(jit_catpair_enabled=True)),
    ]
    best = {name: float("inf") for name, *_ in cases}
    for _ in range(repeats):
        for name, cx, cy, ccat, kw in cases:
            best[name] = min(best[name], timed(cx, cy, ccat, rounds, kw))
    base = {"default": best["default"], "default, pair columns": best["default, pair columns"]}
    for name, *_ in cases:
        ref = base["default, pair columns"] if name.startswith(("jit", "default, pair")) else base["default"]
        print(f"{name:24s} {rows}x{cols}, {rounds} rounds, depth 6: {best[name]:7.3f} s  "
              f"({best[name] / ref:4.2f}x default)", file=sys.stderr)


if __name__ == "__main__":
    main()
