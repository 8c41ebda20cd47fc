"""Refusals that protect the caller's files, memory and interpreter.

Every case is a call a demanding new user might try. Each either does the
plain thing or raises a clear Python exception, and in both cases leaves the
model, the files and device nodes beside it, and the process's descriptors as
they were. Calls that run out of memory run in a child process whose address
space is bounded, so they fail fast; they must end in MemoryError, never in
vellox.InternalFault.
"""
import json
import os
import re
import stat
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import pytest

from vellox import VelloxDataset, VelloxModel

# Under AddressSanitizer a failed allocation ends the process instead of
# throwing, and a bounded address space leaves no room for its shadow memory.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

RNG = np.random.default_rng(11)
X = RNG.normal(size=(300, 3))
Y = X[:, 0] * 2.0 + RNG.normal(scale=0.1, size=300)
ROWS = RNG.normal(size=(40, 3))
N_TREES = 5


@pytest.fixture
def model():
    m = VelloxModel(max_depth=3, seed=1)
    m.fit(X, Y, N_TREES)
    return m


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def model_state(m, scratch):
    """Everything a caller can see of a model: its file text and predictions."""
    path = os.path.join(scratch, "state.json")
    m.save_model(path)
    with open(path, "rb") as f:
        text = f.read()
    os.unlink(path)
    return text, m.predict(ROWS).tobytes()


def dir_state(directory):
    """Every entry of a folder: its kind and device, a link's target, a file's bytes."""
    out = {}
    for name in sorted(os.listdir(directory)):
        p = os.path.join(directory, name)
        st = os.lstat(p)
        if stat.S_ISLNK(st.st_mode):
            content = os.readlink(p)
        elif stat.S_ISREG(st.st_mode):
            with open(p, "rb") as f:
                content = f.read()
        else:
            content = None
        out[name] = (stat.S_IFMT(st.st_mode), st.st_rdev, content)
    return out


def saved_text(m, tmp_path):
    path = tmp_path / "saved.json"
    m.save_model(str(path))
    return path.read_text()


def edited_file(tmp_path, text, old, new, name="edited.json"):
    """A copy of a saved file with the first `old` replaced; (path, offset just after `new`)."""
    at = text.index(old)
    path = tmp_path / name
    path.write_text(text[:at] + new + text[at + len(old):])
    return str(path), at + len(new)


def first_list(text, key):
    """The text of the first list saved under `key`, brackets included."""
    m = re.search('"' + key + r'":(\[[^\]]*\])', text)
    return m.group(1)


def make_fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)


def make_null_device(tmp_path, name="null"):
    """A character device node like /dev/null, made under the test's folder."""
    path = str(tmp_path / name)
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")
    return path


# ---- refusals: one table -------------------------------------------------------

@dataclass
class Refusal:
    """prepare(model, tmp_path, ctx) -> (call, expected text); the call must raise exc.
    after(ctx) checks what the case kept in ctx once the call has failed."""
    id: str
    prepare: Callable
    exc: type
    after: Optional[Callable] = None


def fit_zero_rows(m, tmp_path, ctx):
    return lambda: m.fit(X[:0], Y[:0], 5), "x must have at least one row"


def dataset_zero_rows(m, tmp_path, ctx):
    return lambda: VelloxDataset(X[:0], Y[:0]), "x must have at least one row"


def dataset_zero_eval_rows(m, tmp_path, ctx):
    return (lambda: VelloxDataset(X, Y, eval_x=X[:0], eval_y=Y[:0]),
            "eval_x must have at least one row")


def overflowing_corrections(m, tmp_path, ctx):
    # The first entry is sound and on another tree; the third takes a leaf
    # that the second already raised past the largest float.
    leaf0, leaf1 = m.leaf_indices(ROWS[:1])[:2]  # row 0's leaves in trees 0 and 1
    call = lambda: m.add_leaf_corrections([1, 0, 0], [leaf1, leaf0, leaf0], [0.5, 1e308, 1e308])
    return call, f"delta 2 makes the value of leaf {leaf0} of tree 0 non-finite"


def f32_beyond_range(value, shown):
    def prepare(m, tmp_path, ctx):
        text = saved_text(m, tmp_path)
        old = '"oblique_weights":[0.0'
        path, end = edited_file(tmp_path, text, old, '"oblique_weights":[' + value)
        return (lambda: VelloxModel.load_model(path),
                f"deserialize model '{path}': invalid value: floating point `{shown}`, expected f32 "
                f"at line 1 column {end}")
    return prepare


def tree_weights_of_length(n):
    def prepare(m, tmp_path, ctx):
        text = saved_text(m, tmp_path)
        old = '"dart_tree_weights":' + first_list(text, "dart_tree_weights")
        path, _ = edited_file(tmp_path, text, old, '"dart_tree_weights":' + json.dumps([1.0] * n))
        return (lambda: VelloxModel.load_model(path),
                f"deserialize model '{path}': dart_tree_weights holds {n} weights for {N_TREES} trees "
                "(expected none or one per tree)")
    return prepare


def non_finite_model_to_fifo(m, tmp_path, ctx):
    # The text is formed before the FIFO is opened, so the reader gets nothing.
    bad = VelloxModel()
    bad.fit(X, Y, 2)
    bad.set_soft_predict_bandwidth(np.nan)
    fifo = make_fifo(tmp_path)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    ctx["reader"] = reader
    return lambda: bad.save_model(fifo), "serialize model: non-finite value in field `soft_predict_bandwidth`"


def fifo_got_nothing(ctx):
    # No writer ever opened the FIFO, so the reader sees its end at once.
    try:
        assert os.read(ctx["reader"], 1 << 16) == b""
    finally:
        os.close(ctx["reader"])


REFUSALS = [
    Refusal("fit-zero-rows", fit_zero_rows, ValueError),
    Refusal("dataset-zero-rows", dataset_zero_rows, ValueError),
    Refusal("dataset-zero-eval-rows", dataset_zero_eval_rows, ValueError),
    Refusal("leaf-correction-overflows", overflowing_corrections, ValueError),
    Refusal("load-f32-above-range", f32_beyond_range("1e39", "1e+39"), RuntimeError),
    Refusal("load-f32-below-range", f32_beyond_range("-3.5e38", "-3.5e+38"), RuntimeError),
    Refusal("load-too-few-tree-weights", tree_weights_of_length(1), RuntimeError),
    Refusal("load-too-many-tree-weights", tree_weights_of_length(N_TREES + 1), RuntimeError),
    Refusal("save-non-finite-into-fifo", non_finite_model_to_fifo, RuntimeError, fifo_got_nothing),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c.id for c in REFUSALS])
def test_refusal_raises_and_changes_nothing(case, model, tmp_path, tmp_path_factory):
    ctx = {}
    call, text = case.prepare(model, tmp_path, ctx)
    scratch = tmp_path_factory.mktemp("scratch")
    before = (model_state(model, scratch), dir_state(tmp_path))
    fds = fd_count()
    with pytest.raises(BaseException) as e:
        call()
    assert type(e.value) is case.exc
    assert str(e.value) == text
    assert (model_state(model, scratch), dir_state(tmp_path)) == before
    assert fd_count() == fds
    if case.after:
        case.after(ctx)


def test_loads_just_inside_the_limits(model, tmp_path):
    # The largest float32 and an empty weight list (every tree weighs 1.0) load.
    text = saved_text(model, tmp_path)
    path, _ = edited_file(tmp_path, text, '"oblique_weights":[0.0', '"oblique_weights":[3.4028235e38')
    loaded = VelloxModel.load_model(path)
    assert np.array_equal(loaded.predict(ROWS), model.predict(ROWS))
    old = '"dart_tree_weights":' + first_list(text, "dart_tree_weights")
    path, _ = edited_file(tmp_path, text, old, '"dart_tree_weights":[]', "unweighted.json")
    assert np.array_equal(VelloxModel.load_model(path).predict(ROWS), model.predict(ROWS))


def test_failed_loads_leave_no_descriptor_open(model, tmp_path):
    text = saved_text(model, tmp_path)
    broken = tmp_path / "broken.json"
    broken.write_text(text[: len(text) // 2])
    fds = fd_count()
    for path in [str(broken), str(tmp_path / "missing.json"), str(tmp_path)]:
        for _ in range(20):
            with pytest.raises((RuntimeError, OSError)):
                VelloxModel.load_model(path)
    assert fd_count() == fds


def test_huge_round_count_trains_until_early_stopping(tmp_path):
    # Room for the trees grows with the trees made, not with n_rounds.
    m = VelloxModel(max_depth=2, early_stopping_rounds=3, seed=1)
    m.fit(X[:200], Y[:200], 10**15, eval_x=X[200:], eval_y=Y[200:])
    assert 0 < m.n_trees() < 10**6
    m.save_model(str(tmp_path / "m.json"))


# ---- saving into what is not a regular file --------------------------------------

def test_save_into_a_device_writes_in_place(model, tmp_path):
    node = make_null_device(tmp_path)
    link = tmp_path / "link"
    link.symlink_to(node)
    before = dir_state(tmp_path)
    fds = fd_count()
    for target in (node, str(link)):
        assert model.save_model(target) is None
        assert dir_state(tmp_path) == before  # still the node and the link, no stray file
    assert fd_count() == fds


def test_save_through_a_dangling_link_writes_the_file_it_names(model, tmp_path):
    expected = saved_text(model, tmp_path)
    (tmp_path / "dir").mkdir()
    link = tmp_path / "link"
    link.symlink_to("dir/../dir/model.json")  # relative to the link's folder
    model.save_model(str(link))
    assert link.is_symlink() and os.readlink(link) == "dir/../dir/model.json"
    assert (tmp_path / "dir" / "model.json").read_text() == expected
    assert sorted(os.listdir(tmp_path / "dir")) == ["model.json"]
    loop = tmp_path / "loop"
    loop.symlink_to("loop")
    with pytest.raises(OSError) as e:
        model.save_model(str(loop))
    assert str(e.value) == f"write model '{loop}': Too many levels of symbolic links (os error 40)"
    assert os.readlink(loop) == "loop"


def test_save_into_a_fifo_sends_the_file_text(model, tmp_path):
    expected = saved_text(model, tmp_path).encode()
    fifo = make_fifo(tmp_path)
    before = dir_state(tmp_path)
    reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
    try:
        model.save_model(fifo)
        received, _ = reader.communicate(timeout=60)
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait()
    assert received == expected
    assert dir_state(tmp_path) == before


# ---- running out of memory: child processes ------------------------------------

# The child trains a small model, bounds its address space a little above
# what it uses, runs the case and reports what it raised, whether the model
# still saves the same text and predicts the same values, and its descriptor
# count before and after.
CHILD = textwrap.dedent(
    """
    import json, os, resource, sys
    import numpy as np
    import vellox

    rng = np.random.default_rng(11)
    x = rng.normal(size=(300, 3))
    y = x[:, 0] + rng.normal(scale=0.1, size=300)
    rows = rng.normal(size=(40, 3))
    model = vellox.VelloxModel(max_depth=3, seed=1)
    model.fit(x, y, 5)
    scratch = sys.argv[2]

    def state():
        path = os.path.join(scratch, "state.json")
        model.save_model(path)
        with open(path, "rb") as f:
            text = f.read()
        os.unlink(path)
        return [text.decode(), model.predict(rows).tolist()]

    def fds():
        return len(os.listdir("/proc/self/fd"))

    n_classes = 10**7
    prior = [1.0 / n_classes] * n_classes
    keys = np.arange(1000, dtype=np.int64)
    cases = {
        "predict-on-1e12-rows": lambda: model.predict(np.broadcast_to(np.zeros(3), (10**12, 3))),
        "pcf-huge-class-count": lambda: vellox.pcf_posterior_apply(keys, keys % 3, keys, n_classes, 1.0, prior),
        "fit-on-1e9-rows": lambda: model.fit(np.broadcast_to(np.zeros(3), (10**9, 3)),
                                              np.broadcast_to(np.float64(1.0), (10**9,)), 5),
        "fit-1e15-rounds": lambda: model.fit(x, y, 10**15),
        "load-dev-zero": lambda: [vellox.VelloxModel.load_model("/dev/zero") for _ in range(3)],
    }
    before, fds_before = state(), fds()
    with open("/proc/self/status") as f:
        used = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + (768 << 20), resource.RLIM_INFINITY))
    try:
        cases[sys.argv[1]]()
        raised = None
    except BaseException as e:
        raised = [type(e).__module__ + "." + type(e).__qualname__, str(e)]
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    fds_after = fds()
    print(json.dumps({"raised": raised, "unchanged": state() == before,
                      "fds": [fds_before, fds_after]}))
    """
)

MEMORY_CASES = ["predict-on-1e12-rows", "pcf-huge-class-count", "fit-on-1e9-rows", "fit-1e15-rounds",
                "load-dev-zero"]


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer cannot run in a bounded address space")
@pytest.mark.parametrize("case", MEMORY_CASES)
def test_running_out_of_memory_is_memory_error(case, tmp_path):
    out = subprocess.run([sys.executable, "-c", CHILD, case, str(tmp_path)], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["raised"] == ["builtins.MemoryError", ""]
    assert report["unchanged"]
    assert report["fds"][0] == report["fds"][1]
