"""Times VelloxModel.fit for each single-output task on a fixed synthetic
matrix (1% missing values, one categorical column), with an evaluation set,
fit_binned on the same rows, and regression with the leaf post-processing
options (leaf experts judged on calibration rows; the shrinkage steps);
prints seconds per fit and per round to stderr. Fixed seed. With --options it
times the row-sampling, dropout and multi-tree options instead (GOSS, bagging
weights, DART, a parallel round of four sampled trees, adaptive cyclic
features) on 1,000,000 rows, against the plain fit of the same rows. With
--multiclass it times task "multiclass" (200,000 rows, 10 classes) with
per-class rounds, class-pair rounds and fold-ordered boosting; with
--multiout it times multi-output trees of task "multiclass" (200,000 x 50
rows, 10 classes: diagonal and coupled structures against per-class
rounds) and their scaling from 100,000 to 200,000 rows. The default
run also times the synthesised-feature search (jit_ltso_enabled) on 100,000
training rows: its time (a fit of 0 rounds with and without it) and its
share of a regression fit with it.

    python3 bench/bench_fit.py [rows] [cols] [rounds]
    python3 bench/bench_fit.py --options [cols] [rounds]
    python3 bench/bench_fit.py --multiclass [cols] [rounds]
    python3 bench/bench_fit.py --multiout [cols] [rounds]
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


def option_cases(cols, rounds):
    rows = 1_000_000
    rng = np.random.default_rng(42)
    x = rng.normal(size=(rows, cols))
    x[rng.random(size=x.shape) < 0.01] = np.nan
    y = np.nan_to_num(x[:, 0]) * 2 + np.sin(np.nan_to_num(x[:, 1])) + rng.normal(size=rows)
    cases = {
        "plain": {},
        "goss": dict(goss_top_rate=0.2, goss_other_rate=0.1),
        "bagging": dict(bagging_temperature=1.0),
        "dart": dict(dart_rate=0.1),
        "parallel": dict(n_trees_per_round=4, colsample_bytree=0.7, subsample_rate=0.8),
        "cyclic": dict(cyclic_features=True, adaptive_cyclic_order=True),
    }
    for name, opts in cases.items():
        m = vellox.VelloxModel(learning_rate=0.1, max_depth=6, seed=1, **opts)
        t = best_of(lambda: m.fit(x, y, rounds), repeats=2)
        print(f"fit {name:8s} {rows}x{cols}, {rounds} rounds: {t:7.3f} s ({t / rounds * 1e3:6.2f} ms/round)",
              file=sys.stderr)


def multiclass_data(rows, cols, k):
    rng = np.random.default_rng(42)
    x = rng.normal(size=(rows, cols))
    x[rng.random(size=x.shape) < 0.01] = np.nan
    f = np.nan_to_num(x[:, 0]) * 2 + np.sin(np.nan_to_num(x[:, 1])) + rng.normal(size=rows)
    return x, np.digitize(f, np.quantile(f, np.linspace(0, 1, k + 1)[1:-1])).astype(float)


def multiclass_cases(cols, rounds):
    rows, k = 200_000, 10
    x, y = multiclass_data(rows, cols, k)
    n_eval = rows // 5
    cases = {
        "per-class": {},
        "pair": dict(multiclass_pair_sequence=True),
        "fold-ordered": dict(fold_ordered=4),
    }
    for name, opts in cases.items():
        m = vellox.VelloxModel(task="multiclass", learning_rate=0.1, max_depth=6, seed=1, **opts)
        t = best_of(lambda: m.fit(x[n_eval:], y[n_eval:], rounds, eval_x=x[:n_eval], eval_y=y[:n_eval]),
                    repeats=2)
        print(f"fit multiclass {name:12s} {rows - n_eval}x{cols}, K={k}, {rounds} rounds: {t:7.3f} s "
              f"({t / rounds * 1e3:6.2f} ms/round)", file=sys.stderr)


def multiout_cases(cols, rounds):
    rows, k = 200_000, 10
    x, y = multiclass_data(rows, cols, k)
    cases = {
        "diagonal": dict(multi_output_tree=True),
        "coupled": dict(multi_output_tree=True, multiclass_coupled_leaves=True),
        "per-class": {},
    }
    for name, opts in cases.items():
        times = {}
        for n in (100_000, rows):
            m = vellox.VelloxModel(task="multiclass", learning_rate=0.1, max_depth=6, seed=1, **opts)
            times[n] = best_of(lambda: m.fit(x[:n], y[:n], rounds), repeats=2)
        t = times[rows]
        print(f"fit multiclass {name:10s} {rows}x{cols}, K={k}, {rounds} rounds: {t:7.3f} s "
              f"({t / rounds * 1e3:6.2f} ms/round); 200k/100k time ratio {t / times[100_000]:4.2f}",
              file=sys.stderr)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--multiout":
        multiout_cases(int(sys.argv[2]) if len(sys.argv) > 2 else 50, int(sys.argv[3]) if len(sys.argv) > 3 else 10)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--multiclass":
        multiclass_cases(int(sys.argv[2]) if len(sys.argv) > 2 else 20, int(sys.argv[3]) if len(sys.argv) > 3 else 20)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--options":
        option_cases(int(sys.argv[2]) if len(sys.argv) > 2 else 20, int(sys.argv[3]) if len(sys.argv) > 3 else 50)
        return
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    rng = np.random.default_rng(42)
    x = rng.normal(size=(rows, cols))
    x[rng.random(size=x.shape) < 0.01] = np.nan
    x[:, cols - 1] = rng.integers(0, 50, size=rows)
    f = np.nan_to_num(x[:, 0]) * 2 + np.sin(np.nan_to_num(x[:, 1])) + (x[:, cols - 1] % 7 == 0)
    cat = [False] * (cols - 1) + [True]
    n_eval = rows // 5
    targets = {
        "regression": f + rng.normal(size=rows),
        "binary": (f + rng.normal(size=rows) > 0.5).astype(float),
        "poisson": rng.poisson(np.exp(0.3 * f)).astype(float),
        "rank": (f + rng.normal(size=rows) > 0.5).astype(float),
    }
    for task, y in targets.items():
        m = vellox.VelloxModel(task=task, learning_rate=0.1, max_depth=6, seed=1, cat_features=cat)
        t = best_of(lambda: m.fit(x[n_eval:], y[n_eval:], rounds, eval_x=x[:n_eval], eval_y=y[:n_eval]))
        print(f"fit {task:10s} {rows - n_eval}x{cols}, {rounds} rounds: {t:7.3f} s "
              f"({t / rounds * 1e3:6.2f} ms/round)", file=sys.stderr)
    post = {
        "experts": dict(expert_leaf_admission=True),
        "shrinkage": dict(stein_leaves=True, leaf_eb=True, leaf_sibling_smooth=0.2, newton_decrement_cap=2.0),
    }
    for name, opts in post.items():
        y = targets["regression"]
        m = vellox.VelloxModel(learning_rate=0.1, max_depth=6, seed=1, cat_features=cat, **opts)
        t = best_of(lambda: m.fit(x[n_eval:], y[n_eval:], rounds, eval_x=x[:n_eval], eval_y=y[:n_eval]))
        print(f"fit regression+{name:9s} {rows - n_eval}x{cols}, {rounds} rounds: {t:7.3f} s "
              f"({t / rounds * 1e3:6.2f} ms/round)", file=sys.stderr)
    ds = vellox.VelloxDataset(x[n_eval:], targets["regression"][n_eval:], cat_features=cat,
                              eval_x=x[:n_eval], eval_y=targets["regression"][:n_eval])
    m = vellox.VelloxModel(learning_rate=0.1, max_depth=6, seed=1, cat_features=cat)
    t = best_of(lambda: m.fit_binned(ds, rounds))
    print(f"fit_binned regression {rows - n_eval}x{cols}, {rounds} rounds: {t:7.3f} s "
          f"({t / rounds * 1e3:6.2f} ms/round)", file=sys.stderr)
    search_share(x[:, : cols - 1], f + rng.normal(size=rows), rounds)


def search_share(x, y, rounds, n_train=100_000):
    """The search runs once per fit, before boosting, on the numeric columns."""
    n_eval = n_train // 4
    xt, yt = x[:n_train], y[:n_train]
    xe, ye = x[n_train:n_train + n_eval], y[n_train:n_train + n_eval]
    plain = vellox.VelloxModel(learning_rate=0.1, max_depth=6, seed=1)
    synth = vellox.VelloxModel(learning_rate=0.1, max_depth=6, seed=1, jit_ltso_enabled=True)
    setup = [best_of(lambda: m.fit(xt, yt, 0, eval_x=xe, eval_y=ye)) for m in (plain, synth)]
    search = setup[1] - setup[0]
    whole = best_of(lambda: synth.fit(xt, yt, rounds, eval_x=xe, eval_y=ye))
    print(f"synthesised-feature search {len(xt)}x{x.shape[1]}: {search:7.3f} s, "
          f"{100 * search / whole:5.1f} % of a {rounds}-round fit ({whole:7.3f} s)", file=sys.stderr)


if __name__ == "__main__":
    main()
