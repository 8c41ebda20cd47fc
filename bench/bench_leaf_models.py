"""Times VelloxModel.fit with leaf models on the categorical set of
compare.py (five 100-level categorical columns, twenty numeric ones):
lookup tables from the growers (cat_lookup_smooth) and the leaf-model
chooser of every leaf (adaptive_leaf_experts, alone and with tables),
against the default fit of the same rows; prints seconds and the ratio to
the default to stderr. Goals: tables within 1.5x, the chooser within 2.5x.

    python3 bench/bench_leaf_models.py [rows] [rounds]
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import vellox  # noqa: E402
from bench_fit import best_of  # noqa: E402
from compare import CAT_COLS, make_dataset  # noqa: E402


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    x, y, _task, cat = make_dataset("categorical", rows)
    cases = {
        "default": {},
        "tables": dict(cat_lookup_smooth=10.0),
        "chooser": dict(adaptive_leaf_experts=True),
        "chooser+tables": dict(adaptive_leaf_experts=True, cat_lookup_smooth=10.0),
    }
    base = None
    for name, opts in cases.items():
        m = vellox.VelloxModel(learning_rate=0.1, max_depth=6, seed=1, cat_features=cat, **opts)
        t = best_of(lambda: m.fit(x, y, rounds), repeats=2)
        base = base or t
        print(f"fit {name:15s} {rows}x{x.shape[1]} ({CAT_COLS} categorical), {rounds} rounds: "
              f"{t:7.3f} s ({t / base:4.2f}x default)", file=sys.stderr)


if __name__ == "__main__":
    main()
