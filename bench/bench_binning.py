"""Times VelloxDataset construction (argument copies plus binning) for a few
memory layouts of the same matrix, so that the cost of the row-major copy of
non-contiguous inputs can be compared with the binning itself. Fixed seed;
timings go to stderr.

    python3 bench/bench_binning.py [rows] [cols]
"""
import sys
import time

import numpy as np

import vellox


def best_of(f, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rng = np.random.default_rng(42)
    x = rng.normal(size=(rows, cols))
    x[rng.random(size=x.shape) < 0.01] = np.nan
    x[:, cols - 1] = rng.integers(0, 500, size=rows)  # one categorical column
    y = rng.normal(size=rows)
    cat = [False] * (cols - 1) + [True]
    layouts = {
        "c-contiguous": x,
        "fortran": np.asfortranarray(x),
        "strided": np.repeat(x, 2, axis=1)[:, ::2],
    }
    for name, xa in layouts.items():
        t = best_of(lambda: vellox.VelloxDataset(xa, y, cat_features=cat))
        print(f"{name:14s} {rows}x{cols}: {t * 1e3:9.1f} ms", file=sys.stderr)
    ev = x[: rows // 5]
    t = best_of(lambda: vellox.VelloxDataset(x, y, cat_features=cat, eval_x=ev, eval_y=y[: rows // 5]))
    print(f"{'with eval':14s} {rows}x{cols}: {t * 1e3:9.1f} ms", file=sys.stderr)


if __name__ == "__main__":
    main()
