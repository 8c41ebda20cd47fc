"""Times the post-training phases beside the boosting rounds: refinement
with the merge of insignificant splits (n_refine=2), the soft-leaf
calibration and the category offsets, each as the extra time of a fit with
the phase over the same fit without it, next to the time of one round.
Fixed seed; timings (best of 3) go to stderr.

    python3 bench/bench_post_training.py [rows] [cols] [rounds]
"""
import sys

import numpy as np

import vellox
from bench_fit import best_of


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    rng = np.random.default_rng(42)
    x = rng.normal(size=(rows, cols))
    x[:, cols - 1] = rng.integers(0, 50, size=rows)
    f = x[:, 0] * 2 + np.sin(x[:, 1]) + (x[:, cols - 1] % 7 == 0)
    y = f + rng.normal(size=rows)
    yb = (y > 0.5).astype(float)
    cat = [False] * (cols - 1) + [True]
    n_eval = rows // 5
    ex, ey, eyb = x[:n_eval], y[:n_eval], yb[:n_eval]

    def fit(target, eval_target, **opts):
        m = vellox.VelloxModel(learning_rate=0.1, max_depth=6, seed=1, cat_features=cat, **opts)
        return best_of(lambda: m.fit(x, target, rounds, eval_x=ex, eval_y=eval_target))

    base = fit(y, ey)
    per_round = base / rounds
    print(f"{rows}x{cols}, {rounds} rounds: fit {base:.3f} s, one round {per_round * 1e3:.2f} ms",
          file=sys.stderr)
    phases = [
        ("refine n_refine=2 + merge", y, ey, base, dict(n_refine=2)),
        ("soft-leaf search (4 bandwidths)", y, ey, base, dict(soft_leaf_bandwidth=-1.0)),
    ]
    base_binary = fit(yb, eyb, task="binary")
    phases.append(("category offsets, 4 passes", yb, eyb, base_binary,
                   dict(task="binary", cat_offset_smooth=1.0, cat_offset_passes=4)))
    for name, target, eval_target, reference, opts in phases:
        extra = fit(target, eval_target, **opts) - reference
        print(f"  {name:34s} +{extra:7.3f} s = {extra / per_round:7.1f} rounds", file=sys.stderr)


if __name__ == "__main__":
    main()
