"""Side-by-side benchmark of vellox against LightGBM, XGBoost, CatBoost and
scikit-learn's HistGradientBoosting on generated data.

    python3 bench/compare.py [--quick] [--repeats N] [--rounds N]
                             [--datasets a,b] [--libraries a,b]
                             [--policies a,b] [--threads all,1] [--json PATH]

Each data set is measured under each growth policy asked for: "depthwise"
(vellox's default road against every peer), "leafwise" (vellox's
grow_policy="leafwise" with 64 leaves against LightGBM with 64 leaves and no
depth limit), "oblivious" (vellox's grow_policy="oblivious" at depth 6
against CatBoost's symmetric trees at depth 6) and, for the multiclass set
only, "multi_output" (vellox's multi_output_tree=True at depth 6, one tree
structure per round for all classes, against CatBoost's MultiClass).

The data sets: "regression", "binary", "regression_nan" and "categorical"
have 1,000,000 rows (100,000 with --quick); "multiclass" has 10 classes and
200,000 rows (20,000 with --quick), trained by every peer with its softmax
objective (LightGBM "multiclass", XGBoost "multi:softprob", scikit-learn's
HistGradientBoostingClassifier, CatBoost "MultiClass") and by vellox's task
"multiclass"; its metric is the multiclass logloss of the class margins.

The peer libraries live in a benchmark-only virtual environment, bench/.venv
(versions pinned in bench/requirements-peers.txt), which also sees the
packages of the interpreter that launched the script, so that the vellox
installed there is measured. The script creates it and
installs what is missing on first use, then runs itself again inside it.

Each (repeat, data set, thread count, library) is one child process, so that
a library that fails or crashes shows "n/a" in the table instead of ending the
run, and so that its memory high-water mark is its own. Libraries take turns
within each repeat; the table shows medians over the repeats. Progress goes to
stderr, the table to stdout.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
VENV_DIR = BENCH_DIR / ".venv"
REQUIREMENTS = BENCH_DIR / "requirements-peers.txt"

# Settings matched across libraries. Depth 6 allows at most 64 leaves, so the
# leaf-count caps of LightGBM and scikit-learn never bind before the depth.
ROUNDS = 200
QUICK_ROUNDS = 10  # keeps --quick, with its one-CPU runs, within about a minute
MAX_DEPTH = 6
MAX_LEAVES = 64
LEARNING_RATE = 0.1
NUM_BINS = 256  # scikit-learn allows 255 value bins plus its own missing bin
L2 = 1.0  # vellox's default lambda_reg, set explicitly for every peer
MIN_HESSIAN = 1.0  # vellox's default min_child_weight
SEED = 0

LIBRARIES = ("vellox", "lightgbm", "xgboost", "sklearn", "catboost")
PEERS = LIBRARIES[1:]
# The libraries each growth policy is measured with; the peers of the last
# two are the libraries built around that policy.
POLICIES = {"depthwise": LIBRARIES, "leafwise": ("vellox", "lightgbm"), "oblivious": ("vellox", "catboost"),
            "multi_output": ("vellox", "catboost")}
# Policies measured on some data sets only; the others apply to every set.
POLICY_DATASETS = {"multi_output": ("multiclass",)}
LEAFWISE_LEAVES = 64
LEAFWISE_MAX_DEPTH = 63  # never binds before the leaf count
DATASETS = ("regression", "binary", "regression_nan", "categorical", "multiclass")
FULL_ROWS = 1_000_000
QUICK_ROWS = 100_000
# The multiclass set is smaller: each round grows one tree per class.
# --quick scales it by QUICK_ROWS / FULL_ROWS, as it scales the others.
MULTICLASS_FULL_ROWS = 200_000
N_CLASSES = 10
TRAIN_FRACTION = 0.8
NUMERIC_COLS = 50
CAT_COLS, CAT_LEVELS, CAT_NUMERIC_COLS = 5, 100, 20
NAN_FRACTION = 0.1


# ---------------------------------------------------------------- environment

def venv_python():
    return VENV_DIR / "bin" / "python"


def pinned_requirements():
    """(distribution, version) pairs from the requirements file."""
    pins = []
    for line in REQUIREMENTS.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            name, version = line.split("==")
            pins.append((name.strip(), version.strip()))
    return pins


def requirements_met(python):
    """True when every pinned distribution is installed at its pinned version
    for the given interpreter; lets re-runs skip pip entirely."""
    check = (
        "import importlib.metadata as m, sys\n"
        "pins = %r\n"
        "def ok(n, v):\n"
        "    try: return m.version(n) == v\n"
        "    except m.PackageNotFoundError: return False\n"
        "sys.exit(0 if all(ok(n, v) for n, v in pins) else 1)\n" % (pinned_requirements(),)
    )
    return subprocess.run([str(python), "-c", check]).returncode == 0


def ensure_venv():
    """Creates bench/.venv and installs the pinned peers when missing. A
    failure is reported and the run goes on: peers that cannot be imported
    show as n/a."""
    try:
        if not venv_python().exists():
            log(f"creating {VENV_DIR}")
            subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(VENV_DIR)], check=True)
        if not requirements_met(venv_python()):
            log(f"installing {REQUIREMENTS.name} into {VENV_DIR}")
            subprocess.run([str(venv_python()), "-m", "pip", "install", "-q", "-r", str(REQUIREMENTS)],
                           check=True, stdout=sys.stderr)
    except (OSError, subprocess.CalledProcessError) as e:
        log(f"warning: could not prepare {VENV_DIR}: {e}")


def see_launching_environment():
    """Makes bench/.venv see the packages of the interpreter that launched the
    benchmark (the virtual environment vellox is installed in, say), after its
    own: its system site-packages are only the base interpreter's. Rewritten
    on every launch, so an earlier launcher's environment is not kept."""
    import sysconfig
    paths = dict.fromkeys(sysconfig.get_paths()[k] for k in ("purelib", "platlib"))
    try:
        site = subprocess.run([str(venv_python()), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                              check=True, capture_output=True, text=True).stdout.strip()
        (Path(site) / "launching-environment.pth").write_text("".join(f"{p}\n" for p in paths))
    except (OSError, subprocess.CalledProcessError) as e:
        log(f"warning: {VENV_DIR} may not see the launching environment: {e}")


def running_in_venv():
    return Path(sys.prefix).resolve() == VENV_DIR.resolve()


def log(message):
    print(message, file=sys.stderr, flush=True)


# ----------------------------------------------------------------------- data

def nonlinear_signal(x):
    """Smooth, interacting and threshold terms over the first 20 columns."""
    return (2.0 * np.sin(x[:, 0]) + x[:, 1] * x[:, 2] + np.abs(x[:, 3])
            + np.where(x[:, 4] > 0.0, x[:, 5], -0.5 * x[:, 5]) + 0.5 * x[:, 6] ** 2
            + 0.1 * x[:, 7:20].sum(axis=1))


def make_regression(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, NUMERIC_COLS))
    y = nonlinear_signal(x) + 0.5 * rng.standard_normal(rows)
    return x, y


def make_binary(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, NUMERIC_COLS))
    score = nonlinear_signal(x)
    p = 1.0 / (1.0 + np.exp(-(score - score.mean())))
    y = (rng.random(rows) < p).astype(np.float64)
    return x, y


def make_regression_nan(rows, seed):
    """The regression set (same seed, same target) with values knocked out
    after the target was computed."""
    x, y = make_regression(rows, seed)
    x[np.random.default_rng(seed + 1).random(x.shape) < NAN_FRACTION] = np.nan
    return x, y


def make_categorical(rows, seed):
    """Category codes 0..99 (as float64) in the first columns, numeric columns
    after them; every level of every categorical column has its own effect."""
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, CAT_LEVELS, size=(rows, CAT_COLS))
    numeric = rng.standard_normal((rows, CAT_NUMERIC_COLS))
    effects = rng.standard_normal((CAT_COLS, CAT_LEVELS))
    y = nonlinear_signal(numeric) + 0.5 * rng.standard_normal(rows)
    for c in range(CAT_COLS):
        y += effects[c, codes[:, c]]
    x = np.hstack([codes.astype(np.float64), numeric])
    return x, y


def make_multiclass(rows, seed):
    """N_CLASSES classes drawn from the softmax of class scores: each class
    has its own smooth term, interaction and threshold term over the first
    20 columns, on top of a shared nonlinear signal with a class-specific
    weight, so every class needs its own trees."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, NUMERIC_COLS))
    shared = nonlinear_signal(x)
    scores = np.empty((rows, N_CLASSES))
    for k in range(N_CLASSES):
        a, b, c = x[:, k], x[:, 10 + k], x[:, 10 + (k + 3) % 10]
        scores[:, k] = (0.3 * (k - 4.5) / 4.5 * shared + 1.5 * np.sin(a + 0.5 * k) + b * c
                        + np.where(x[:, (k + 5) % 10] > 0.5, 1.0, 0.0))
    scores -= scores.max(axis=1, keepdims=True)
    p = np.exp(scores)
    p /= p.sum(axis=1, keepdims=True)
    u = rng.random(rows)
    y = np.minimum((p.cumsum(axis=1) < u[:, None]).sum(axis=1), N_CLASSES - 1).astype(np.float64)
    return x, y


def dataset_rows(name, quick):
    """Rows generated for a data set: 1,000,000 (100,000 with --quick) for
    every set but the multiclass one, which has MULTICLASS_FULL_ROWS scaled
    the same way."""
    rows = MULTICLASS_FULL_ROWS if name == "multiclass" else FULL_ROWS
    return rows * QUICK_ROWS // FULL_ROWS if quick else rows


def make_dataset(name, rows):
    """Returns x, y, task and the categorical mask; rows are drawn i.i.d., so
    the first TRAIN_FRACTION of them form a fixed random training split."""
    seed = 1000 + DATASETS.index(name)
    if name == "regression_nan":
        seed = 1000 + DATASETS.index("regression")
    maker = {"regression": make_regression, "binary": make_binary,
             "regression_nan": make_regression_nan, "categorical": make_categorical,
             "multiclass": make_multiclass}[name]
    x, y = maker(rows, seed)
    task = name if name in ("binary", "multiclass") else "regression"
    cat_mask = [c < CAT_COLS for c in range(x.shape[1])] if name == "categorical" else [False] * x.shape[1]
    return x, y, task, cat_mask


def save_dataset(directory, name, rows):
    """Writes one data set as .npy files plus a small JSON description."""
    x, y, task, cat_mask = make_dataset(name, rows)
    path = Path(directory) / name
    path.mkdir()
    np.save(path / "x.npy", x)
    np.save(path / "y.npy", y)
    meta = {"name": name, "task": task, "cat_mask": cat_mask,
            "rows": rows, "cols": x.shape[1], "n_train": int(rows * TRAIN_FRACTION)}
    (path / "meta.json").write_text(json.dumps(meta))
    return path


def load_dataset(path):
    """Reads every page of the arrays now (no memory mapping), so that loading
    does not count as training memory."""
    path = Path(path)
    meta = json.loads((path / "meta.json").read_text())
    return np.load(path / "x.npy"), np.load(path / "y.npy"), meta


# -------------------------------------------------------------------- metrics

def rmse(y, pred):
    return float(np.sqrt(np.mean((y - pred) ** 2)))


def auc(y, score):
    """Rank-sum AUC with tied scores given their average rank. Raw margins are
    used as they are: the sigmoid is monotone and does not change the AUC."""
    _, inverse, counts = np.unique(np.asarray(score, dtype=np.float64), return_inverse=True, return_counts=True)
    average_rank = np.cumsum(counts) - (counts - 1) / 2.0
    ranks = average_rank[inverse]
    positive = y > 0.5
    n_pos = int(positive.sum())
    n_neg = len(y) - n_pos
    return float((ranks[positive].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def multiclass_logloss(y, margins):
    """Mean negative log-probability of the true class under the softmax of
    the raw class margins (rows x N_CLASSES)."""
    z = np.asarray(margins, dtype=np.float64).reshape(len(y), -1)
    z = z - z.max(axis=1, keepdims=True)
    log_norm = np.log(np.exp(z).sum(axis=1))
    return float(np.mean(log_norm - z[np.arange(len(y)), y.astype(np.int64)]))


def test_metric(task, y, raw):
    if task == "multiclass":
        return multiclass_logloss(y, raw)
    return auc(y, raw) if task == "binary" else rmse(y, raw)


METRIC_NAMES = {"binary": "AUC", "multiclass": "logloss", "regression": "RMSE"}


# ------------------------------------------------------------------ libraries
# Each train_* function builds the library's own data structure (binning is
# part of every library's training time), trains, and returns a function that
# maps a float64 matrix to raw predictions (margins for the binary task, a
# rows x classes matrix of class margins for the multiclass task).

def train_vellox(x, y, task, cat_mask, threads, rounds, policy):
    import vellox  # sizes its worker pool from the process's CPU affinity
    shape = {"depthwise": {"max_depth": MAX_DEPTH},
             "leafwise": {"grow_policy": "leafwise", "max_leaves": LEAFWISE_LEAVES,
                          "max_depth": LEAFWISE_MAX_DEPTH},
             "oblivious": {"grow_policy": "oblivious", "max_depth": MAX_DEPTH},
             "multi_output": {"max_depth": MAX_DEPTH, "multi_output_tree": True}}[policy]
    model = vellox.VelloxModel(learning_rate=LEARNING_RATE, num_bins=NUM_BINS,
                               seed=SEED, task=task, cat_features=cat_mask, **shape)
    model.fit(x, y, rounds)
    return model.predict


def train_lightgbm(x, y, task, cat_mask, threads, rounds, policy):
    import lightgbm as lgb
    leafwise = policy == "leafwise"
    params = {"objective": task, "learning_rate": LEARNING_RATE, "max_depth": -1 if leafwise else MAX_DEPTH,
              "num_leaves": LEAFWISE_LEAVES if leafwise else MAX_LEAVES, "max_bin": NUM_BINS, "lambda_l2": L2,
              "min_sum_hessian_in_leaf": MIN_HESSIAN, "num_threads": threads, "seed": SEED,
              "verbosity": -1}
    if task == "multiclass":
        params["num_class"] = N_CLASSES
    categorical = [c for c, is_cat in enumerate(cat_mask) if is_cat]
    data = lgb.Dataset(x, y, categorical_feature=categorical or "auto", free_raw_data=True)
    booster = lgb.train(params, data, num_boost_round=rounds)
    return lambda xp: booster.predict(xp, raw_score=True, num_threads=threads)


def train_xgboost(x, y, task, cat_mask, threads, rounds, policy):
    import xgboost as xgb
    objective = {"binary": "binary:logistic", "multiclass": "multi:softprob"}.get(task, "reg:squarederror")
    params = {"objective": objective,
              "tree_method": "hist", "eta": LEARNING_RATE, "max_depth": MAX_DEPTH,
              "max_bin": NUM_BINS, "reg_lambda": L2, "min_child_weight": MIN_HESSIAN,
              "nthread": threads, "seed": SEED}
    if task == "multiclass":
        params["num_class"] = N_CLASSES
    has_cat = any(cat_mask)
    data = xgb.QuantileDMatrix(x, y, max_bin=NUM_BINS, nthread=threads, enable_categorical=has_cat,
                               feature_types=["c" if c else "q" for c in cat_mask] if has_cat else None)
    booster = xgb.train(params, data, num_boost_round=rounds)
    return lambda xp: booster.inplace_predict(xp, predict_type="margin")


def train_sklearn(x, y, task, cat_mask, threads, rounds, policy):
    # Threads come from OMP_NUM_THREADS, which the parent sets for the child.
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    common = {"learning_rate": LEARNING_RATE, "max_iter": rounds, "max_depth": MAX_DEPTH,
              "max_leaf_nodes": MAX_LEAVES, "max_bins": NUM_BINS - 1, "l2_regularization": L2,
              "early_stopping": False, "random_state": SEED,
              "categorical_features": np.array(cat_mask) if any(cat_mask) else None}
    if task in ("binary", "multiclass"):
        model = HistGradientBoostingClassifier(**common).fit(x, y)
        return model.decision_function
    model = HistGradientBoostingRegressor(**common).fit(x, y)
    return model.predict


def train_catboost(x, y, task, cat_mask, threads, rounds, policy):
    # Symmetric trees of depth 6 (CatBoost's own policy) for every policy it
    # is measured under. Categorical columns must reach it as integers, so
    # they are handed over in an object array, at training and prediction.
    import catboost as cb
    categorical = [c for c, is_cat in enumerate(cat_mask) if is_cat]

    def data(xp):
        if not categorical:
            return xp
        obj = xp.astype(object)
        obj[:, categorical] = xp[:, categorical].astype(np.int64)
        return obj

    loss = {"binary": "Logloss", "multiclass": "MultiClass"}.get(task, "RMSE")
    params = {"loss_function": loss, "iterations": rounds,
              "learning_rate": LEARNING_RATE, "depth": MAX_DEPTH, "border_count": NUM_BINS - 1,
              "l2_leaf_reg": L2, "thread_count": threads, "random_seed": SEED, "verbose": False,
              "allow_writing_files": False}
    model = cb.CatBoost(params)
    model.fit(cb.Pool(data(x), y, cat_features=categorical or None))
    return lambda xp: model.predict(data(xp), prediction_type="RawFormulaVal", thread_count=threads)


TRAINERS = {"vellox": train_vellox, "lightgbm": train_lightgbm,
            "xgboost": train_xgboost, "sklearn": train_sklearn, "catboost": train_catboost}
MODULES = {"vellox": "vellox", "lightgbm": "lightgbm", "xgboost": "xgboost", "sklearn": "sklearn.ensemble",
           "catboost": "catboost"}


# ---------------------------------------------------------------- child side

def resident_mb(field):
    """VmRSS (current) or VmHWM (high-water mark) of this process, in MB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise OSError(f"{field} not in /proc/self/status")


def reset_peak_resident():
    """Lowers this process's high-water mark to its current resident set and
    returns that. Peaks from before (loading, imports) and the parent's peak,
    which a child inherits at exec and which ru_maxrss keeps, then no longer
    hide what training adds. Without the reset the mark is left as it is."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return resident_mb("VmRSS")
    except OSError:
        return resident_mb("VmHWM")


def measure_once(library, dataset_path, threads, rounds, policy):
    """One timed run inside the child: load, import, train, predict all rows.
    Memory is the rise of the resident high-water mark over training alone."""
    import importlib
    x, y, meta = load_dataset(dataset_path)
    n_train = meta["n_train"]
    importlib.import_module(MODULES[library])
    baseline = reset_peak_resident()
    start = time.perf_counter()
    predict = TRAINERS[library](x[:n_train], y[:n_train], meta["task"], meta["cat_mask"], threads, rounds,
                                policy)
    train_s = time.perf_counter() - start
    peak = resident_mb("VmHWM")
    start = time.perf_counter()
    raw = np.asarray(predict(x), dtype=np.float64)
    if meta["task"] == "multiclass":  # vellox returns its row-major margins flat
        raw = raw.reshape(len(x), -1)
    predict_s = time.perf_counter() - start
    return {"train_s": train_s, "predict_s": predict_s, "peak_mb": peak - baseline,
            "baseline_mb": baseline, "metric": test_metric(meta["task"], y[n_train:], raw[n_train:])}


def child_main(library, dataset_path, threads, rounds, policy, result_path):
    """Entry of a child process. Pins itself to one CPU for the one-thread
    case before any library is imported, then records a result or the
    failure's class in result_path."""
    threads, rounds = int(threads), int(rounds)
    if threads == 1:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    if library in ("lightgbm", "xgboost", "catboost"):
        # Their optional scikit-learn wrappers would pull in SciPy's stats
        # stack, over a second per child; the native APIs used here need none.
        sys.modules["sklearn"] = None
    try:
        result = measure_once(library, dataset_path, threads, rounds, policy)
    except BaseException as e:  # reported as n/a by the parent
        result = {"error": type(e).__name__, "message": str(e)[:500]}
    Path(result_path).write_text(json.dumps(result))
    return 0 if "error" not in result else 1


# --------------------------------------------------------------- parent side

def crash_name(returncode):
    """"Crash(SIGSEGV)" for a child killed by a signal, "Crash(exit N)" otherwise."""
    if returncode < 0:
        try:
            return f"Crash({signal.Signals(-returncode).name})"
        except ValueError:
            pass
    return f"Crash(exit {returncode})"


def run_child(library, dataset_path, threads, rounds, policy, timeout_s):
    """Runs one measurement in a fresh interpreter; a crash, a timeout or an
    exception becomes {"error": class}."""
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        result_path = f.name
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child",
           library, str(dataset_path), str(threads), str(rounds), policy, result_path]
    try:
        proc = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True, timeout=timeout_s)
        text = Path(result_path).read_text()
        if text:
            return json.loads(text)
        return {"error": crash_name(proc.returncode), "message": proc.stderr[-500:]}
    except subprocess.TimeoutExpired:
        return {"error": "Timeout", "message": f"no result after {timeout_s} s"}
    finally:
        os.unlink(result_path)


def policy_libraries(args, policy):
    return [lib for lib in args.libraries if lib in POLICIES[policy]]


def policy_applies(policy, name):
    """Whether a data set is measured under a policy."""
    return name in POLICY_DATASETS.get(policy, (name,))


def case_name(name, policy):
    """Row label of a data set under a policy: the data set's name for the
    default road, "name/policy" otherwise."""
    return name if policy == "depthwise" else f"{name}/{policy}"


def run_all(data_paths, args):
    """Repeats outermost and libraries innermost, so that the libraries take
    turns under the same machine conditions. A library that failed once is
    not run again for that (case, threads). Keys are (library, case, threads),
    a case being a data set under one growth policy."""
    repeats = args.repeats
    runs = {(lib, case_name(name, pol), t): [] for name in data_paths for pol in args.policies
            if policy_applies(pol, name) for t in args.threads for lib in policy_libraries(args, pol)}
    errors = {}
    for r in range(repeats):
        for name, path in data_paths.items():
            for pol in args.policies:
                if not policy_applies(pol, name):
                    continue
                for t in args.threads:
                    for lib in policy_libraries(args, pol):
                        case = case_name(name, pol)
                        key = (lib, case, t)
                        if key in errors:
                            continue
                        result = run_child(lib, path, t, args.rounds, pol, args.timeout)
                        if "error" in result:
                            errors[key] = result
                            log(f"[{r + 1}/{repeats}] {case} threads={t} {lib}: "
                                f"n/a ({result['error']}: {result['message'][:200]})")
                        else:
                            runs[key].append(result)
                            log(f"[{r + 1}/{repeats}] {case} threads={t} {lib}: train {result['train_s']:.2f} s,"
                                f" predict {result['predict_s']:.2f} s, {result['peak_mb']:.0f} MB,"
                                f" metric {result['metric']:.5f}")
    return runs, errors


def summarise(runs, errors):
    """Median of each measured column per (library, data set, threads)."""
    summary = {}
    for key, results in runs.items():
        if key in errors:
            summary[key] = {"error": errors[key]["error"], "message": errors[key]["message"]}
        else:
            summary[key] = {col: statistics.median(r[col] for r in results)
                            for col in ("train_s", "predict_s", "peak_mb", "metric")}
    return summary


def vellox_ratios(summary, name, threads, task):
    """vellox divided by the best peer per column: the lowest time and memory,
    the best metric (lowest RMSE or logloss, highest AUC). None where not
    computable."""
    mine = summary.get(("vellox", name, threads))
    peers = [summary[(p, name, threads)] for p in PEERS
             if (p, name, threads) in summary and "error" not in summary[(p, name, threads)]]
    if not mine or "error" in mine or not peers:
        return None
    ratios = {}
    for col in ("train_s", "predict_s", "peak_mb", "metric"):
        values = [p[col] for p in peers]
        best = max(values) if (col == "metric" and task == "binary") else min(values)
        ratios[col] = mine[col] / best if best > 0 else None
    return ratios


def format_table(summary, data_meta, args):
    sizes = "; ".join(f"{name} {meta['n_train']:,} of {meta['rows']:,}" for name, meta in data_meta.items())
    lines = [
        f"Medians of {args.repeats} repeat(s); {args.rounds} rounds, depth {MAX_DEPTH} (<= {MAX_LEAVES} leaves), "
        f"learning rate {LEARNING_RATE}, {NUM_BINS} bins, L2 {L2}; multiclass: {N_CLASSES} classes, "
        "one tree per class and round.",
        "train s: building the library's dataset/bins and training on the training rows. "
        "predict s: one call on all rows.",
        f"rows (training of all): {sizes}.",
        "peak MB: highest resident set during training minus the resident set just before it (data loaded, "
        "library imported), from /proc/self/status VmHWM reset at that point; MB = 2^20 bytes.",
        "metric: on the held-out last 20 % of rows; RMSE (lower is better), AUC (higher is better) or "
        "multiclass logloss of the softmax of the class margins (lower is better).",
        "ratio row: vellox / best peer per column (below 1 is better for time, memory, RMSE and logloss).",
        f"CPUs: {len(os.sched_getaffinity(0))}; load average at start {args.load_at_start:.1f}, at end "
        f"{os.getloadavg()[0]:.1f} (timings are only comparable on an otherwise idle machine).",
        "",
    ]
    header = f"{'dataset':<25} {'threads':>7}  {'library':<12} {'train s':>9} {'predict s':>9} {'peak MB':>9}  {'metric':<14}"
    lines += [header, "-" * len(header)]
    for name, meta in data_meta.items():
        metric_name = METRIC_NAMES[meta["task"]]
        for pol in args.policies:
            if not policy_applies(pol, name):
                continue
            case = case_name(name, pol)
            libraries = policy_libraries(args, pol)
            for t in args.threads:
                for lib in libraries:
                    s = summary[(lib, case, t)]
                    if "error" in s:
                        cells = f"{'n/a (' + s['error'] + ')':>29}"
                    else:
                        cells = f"{s['train_s']:>9.2f} {s['predict_s']:>9.3f} {s['peak_mb']:>9.0f}  {metric_name} {s['metric']:.5f}"
                    lines.append(f"{case:<25} {t:>7}  {lib:<12} {cells}")
                if "vellox" in libraries:
                    ratios = vellox_ratios(summary, case, t, meta["task"])
                    if ratios is None:
                        cells = f"{'n/a':>9} {'n/a':>9} {'n/a':>9}  n/a"
                    else:
                        fmt = lambda v: f"{v:>8.2f}x" if v is not None else f"{'n/a':>9}"
                        metric = f"{ratios['metric']:.3f}x" if ratios["metric"] is not None else "n/a"
                        cells = f"{fmt(ratios['train_s'])} {fmt(ratios['predict_s'])} {fmt(ratios['peak_mb'])}  {metric_name} {metric}"
                    lines.append(f"{'':<25} {'':>7}  {'vellox/best':<12} {cells}")
            lines.append("")
    return "\n".join(lines)


def library_versions(libraries):
    """Versions as seen by this interpreter, for the JSON record."""
    import importlib.metadata as md
    dists = {"vellox": "vellox", "lightgbm": "lightgbm", "xgboost": "xgboost", "sklearn": "scikit-learn",
             "catboost": "catboost"}
    versions = {}
    for lib in libraries:
        try:
            versions[lib] = md.version(dists[lib])
        except md.PackageNotFoundError:
            try:
                versions[lib] = md.version(dists[lib] + "-cpu")
            except md.PackageNotFoundError:
                versions[lib] = None
    return versions


def write_json(path, summary, runs, data_meta, args):
    record = {
        "settings": {"rounds": args.rounds, "max_depth": MAX_DEPTH, "max_leaves": MAX_LEAVES,
                     "learning_rate": LEARNING_RATE, "num_bins": NUM_BINS, "l2": L2,
                     "min_hessian": MIN_HESSIAN, "repeats": args.repeats, "thread_counts": args.threads,
                     "policies": args.policies, "leafwise_leaves": LEAFWISE_LEAVES},
        "versions": library_versions(args.libraries),
        "datasets": data_meta,
        "results": [
            {"library": lib, "dataset": case.split("/")[0], "case": case, "threads": t, **summary[(lib, case, t)],
             "repeats": runs[(lib, case, t)],
             "ratio_to_best_peer": vellox_ratios(summary, case, t, data_meta[case.split("/")[0]]["task"])
             if lib == "vellox" else None}
            for (lib, case, t) in summary
        ],
    }
    Path(path).write_text(json.dumps(record, indent=2))


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help=f"{QUICK_ROWS:,} rows ({dataset_rows('multiclass', True):,} for multiclass), "
                        f"{QUICK_ROUNDS} rounds and 1 repeat unless given otherwise")
    p.add_argument("--repeats", type=int, default=None, help="repeats per measurement (default 3, 1 with --quick)")
    p.add_argument("--datasets", default=",".join(DATASETS), help="comma-separated subset of " + ",".join(DATASETS))
    p.add_argument("--libraries", default=",".join(LIBRARIES), help="comma-separated subset of " + ",".join(LIBRARIES))
    p.add_argument("--policies", default=",".join(POLICIES),
                   help="comma-separated subset of " + ",".join(POLICIES) + " (growth policies measured)")
    p.add_argument("--rounds", type=int, default=None, help=f"boosting rounds (default {ROUNDS}, {QUICK_ROUNDS} with --quick)")
    p.add_argument("--threads", default="all,1", help="comma-separated thread counts; 'all' = every CPU this process may use")
    p.add_argument("--timeout", type=float, default=3600.0, help="seconds allowed for one child run")
    p.add_argument("--json", metavar="PATH", help="also write the results as JSON")
    args = p.parse_args(argv)
    args.datasets = [d for d in args.datasets.split(",") if d]
    args.libraries = [lib for lib in args.libraries.split(",") if lib]
    args.policies = [pol for pol in args.policies.split(",") if pol]
    unknown = ([d for d in args.datasets if d not in DATASETS] + [lib for lib in args.libraries if lib not in LIBRARIES]
               + [pol for pol in args.policies if pol not in POLICIES])
    if unknown:
        p.error("unknown data set, library or policy: " + ", ".join(unknown))
    all_cpus = len(os.sched_getaffinity(0))
    args.threads = list(dict.fromkeys(all_cpus if t == "all" else int(t) for t in args.threads.split(",")))
    if args.repeats is None:
        args.repeats = 1 if args.quick else 3
    if args.rounds is None:
        args.rounds = QUICK_ROUNDS if args.quick else ROUNDS
    return args


def main(argv):
    args = parse_args(argv)
    if not running_in_venv():
        ensure_venv()
        if venv_python().exists():
            see_launching_environment()
            os.execv(str(venv_python()), [str(venv_python()), str(Path(__file__).resolve()), *argv])
        log("warning: running without the benchmark environment")
    args.load_at_start = os.getloadavg()[0]
    workdir = tempfile.mkdtemp(prefix="vellox-compare-")
    try:
        data_paths, data_meta = {}, {}
        for name in args.datasets:
            rows = dataset_rows(name, args.quick)
            start = time.perf_counter()
            data_paths[name] = save_dataset(workdir, name, rows)
            data_meta[name] = json.loads((data_paths[name] / "meta.json").read_text())
            log(f"generated {name} ({rows:,} x {data_meta[name]['cols']}) in {time.perf_counter() - start:.1f} s")
        runs, errors = run_all(data_paths, args)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    summary = summarise(runs, errors)
    print(format_table(summary, data_meta, args))
    if args.json:
        write_json(args.json, summary, runs, data_meta, args)
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        sys.exit(child_main(*sys.argv[2:]))
    sys.exit(main(sys.argv[1:]))
