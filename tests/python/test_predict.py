"""The predict methods, leaf_indices and set_soft_predict_bandwidth: argument
conversion, the order of their checks and their exact texts, and the borrow
each takes. A model that was constructed but never fitted answers every valid
call with the untrained RuntimeError, so reaching that error shows that all
earlier checks passed."""

import math

import numpy as np
import pytest

import vellox
from support import raised

UNTRAINED = "Model not trained yet. Call fit() first."
OUT_OF_RANGE = "out of range integral type conversion attempted"
STR_AS_LIST = "Can't extract `str` to a list"

X = np.zeros((3, 2))


# (call on an untrained default model, exception type, exact text); every row
# is the first failing check of its call.
CASES = [
    # x: a 2-D float64 ndarray, no argument prefix.
    (lambda m: m.predict([[1.0, 2.0]]), TypeError, "'list' object is not an instance of 'ndarray'"),
    (lambda m: m.predict(None), TypeError, "'None' is not an instance of 'ndarray'"),
    (lambda m: m.predict(np.zeros(3)), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.predict(np.zeros((2, 2, 1))), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.predict(np.zeros((2, 2), np.float32)), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.predict(np.zeros((2, 2), np.int64)), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.leaf_indices(np.zeros(2)), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.predict_pruned(1.0, 0.5), TypeError, "'float' object is not an instance of 'ndarray'"),
    (lambda m: m.predict_with_tree_mask("x", [1]), TypeError, "'str' object is not an instance of 'ndarray'"),
    (lambda m: m.predict_truncated([[0.0]], 3), TypeError, "'list' object is not an instance of 'ndarray'"),
    (lambda m: m.predict_checkpoints([[0.0]], [3]), TypeError, "'list' object is not an instance of 'ndarray'"),
    # The x check comes before the init_score check.
    (lambda m: m.predict([[0.0]], init_score=[1.0]), TypeError, "'list' object is not an instance of 'ndarray'"),
    # init_score: a 1-D float64 ndarray, with each method's own text.
    (lambda m: m.predict(X, [0.0, 0.0, 0.0]), ValueError, "predict: init_score must be a 1-D float64 numpy array"),
    (lambda m: m.predict(X, np.zeros((3, 1))), ValueError, "predict: init_score must be a 1-D float64 numpy array"),
    (lambda m: m.predict(X, np.zeros(3, np.float32)), ValueError,
     "predict: init_score must be a 1-D float64 numpy array"),
    (lambda m: m.predict_truncated(X, 1, np.zeros(3, np.int64)), ValueError,
     "predict_truncated: init_score must be a 1-D float64 numpy array"),
    (lambda m: m.predict_checkpoints(X, [1], 0.0), ValueError,
     "predict_checkpoints: init_score must be a 1-D float64 numpy array"),
    # The type check comes before the length check, the length check before
    # the training check.
    (lambda m: m.predict(X, np.zeros(2, np.float32)), ValueError,
     "predict: init_score must be a 1-D float64 numpy array"),
    (lambda m: m.predict(X, np.zeros(2)), ValueError, "predict: init_score length (2) must equal expected length (3)"),
    (lambda m: m.predict(X, init_score=np.zeros(4)), ValueError,
     "predict: init_score length (4) must equal expected length (3)"),
    (lambda m: m.predict_truncated(X, 5, np.zeros(0)), ValueError,
     "predict_truncated: init_score length (0) must equal expected length (3)"),
    (lambda m: m.predict_checkpoints(X, [5], np.zeros(2)), ValueError,
     "predict_checkpoints: init_score length (2) must equal expected length (3)"),
    # n_trees: unsigned integer rule, converted before x.
    (lambda m: m.predict_truncated(X, 1.5), TypeError,
     "argument 'n_trees': 'float' object cannot be interpreted as an integer"),
    (lambda m: m.predict_truncated("not x", "3"), TypeError,
     "argument 'n_trees': 'str' object cannot be interpreted as an integer"),
    # checkpoints: a sequence of unsigned integers, converted before x.
    (lambda m: m.predict_checkpoints(X, "12"), TypeError, f"argument 'checkpoints': {STR_AS_LIST}"),
    (lambda m: m.predict_checkpoints("not x", 5), TypeError,
     "argument 'checkpoints': 'int' object is not an instance of 'Sequence'"),
    (lambda m: m.predict_checkpoints(X, None), TypeError,
     "argument 'checkpoints': 'None' is not an instance of 'Sequence'"),
    (lambda m: m.predict_checkpoints(X, [1, 2.0]), TypeError,
     "argument 'checkpoints': 'float' object cannot be interpreted as an integer"),
    # tau: float rule, converted before x.
    (lambda m: m.predict_pruned("not x", "0.5"), TypeError, "argument 'tau': must be real number, not str"),
    (lambda m: m.predict_pruned(X, None), TypeError, "argument 'tau': must be real number, not NoneType"),
    # mask: bytes or a sequence of 0..255, converted before x.
    (lambda m: m.predict_with_tree_mask(X, "01"), TypeError, f"argument 'mask': {STR_AS_LIST}"),
    (lambda m: m.predict_with_tree_mask("not x", 1), TypeError,
     "argument 'mask': 'int' object is not an instance of 'Sequence'"),
    (lambda m: m.predict_with_tree_mask(X, {1, 2}), TypeError,
     "argument 'mask': 'set' object is not an instance of 'Sequence'"),
    (lambda m: m.predict_with_tree_mask(X, [1, 0.0]), TypeError,
     "argument 'mask': 'float' object cannot be interpreted as an integer"),
    (lambda m: m.predict_with_tree_mask("not x", [1, 2, 256]), OverflowError, OUT_OF_RANGE),
    (lambda m: m.predict_with_tree_mask(X, [-1]), OverflowError, OUT_OF_RANGE),
    # bw: float rule.
    (lambda m: m.set_soft_predict_bandwidth("1"), TypeError, "argument 'bw': must be real number, not str"),
    (lambda m: m.set_soft_predict_bandwidth([1.0]), TypeError, "argument 'bw': must be real number, not list"),
    # Everything valid: the model is not trained.
    (lambda m: m.predict(X), RuntimeError, UNTRAINED),
    (lambda m: m.predict(X, None), RuntimeError, UNTRAINED),
    (lambda m: m.predict(X, np.zeros(3)), RuntimeError, UNTRAINED),
    (lambda m: m.predict(np.zeros((0, 2))), RuntimeError, UNTRAINED),
    (lambda m: m.predict(np.zeros((0, 0))), RuntimeError, UNTRAINED),
    (lambda m: m.predict_truncated(X, 0), RuntimeError, UNTRAINED),
    (lambda m: m.predict_truncated(X, 10, np.zeros(3)), RuntimeError, UNTRAINED),
    (lambda m: m.predict_checkpoints(X, [0, 5]), RuntimeError, UNTRAINED),
    (lambda m: m.predict_checkpoints(X, [5], np.zeros(3)), RuntimeError, UNTRAINED),
    (lambda m: m.predict_pruned(X, 0.0), RuntimeError, UNTRAINED),
    (lambda m: m.predict_with_tree_mask(X, b""), RuntimeError, UNTRAINED),
    (lambda m: m.leaf_indices(X), RuntimeError, UNTRAINED),
]


@pytest.mark.parametrize("call,exc,message", CASES)
def test_first_failing_check_and_its_text(model, call, exc, message):
    assert raised(lambda: call(model), exc) == message


def test_argument_prefix_keeps_the_conversion_error_as_cause(model):
    with pytest.raises(TypeError) as e:
        model.predict_pruned(X, "a")
    assert type(e.value.__cause__) is TypeError
    assert str(e.value.__cause__) == "must be real number, not str"


@pytest.mark.parametrize("n_trees", [-1, 2**64])
def test_n_trees_out_of_range_is_the_interpreters_overflow_error(model, n_trees):
    # Not a TypeError, so no argument prefix.
    assert not raised(lambda: model.predict_truncated(X, n_trees), OverflowError).startswith("argument")


@pytest.mark.parametrize("checkpoints", [[-1], [0, 2**64]])
def test_checkpoint_out_of_range_is_an_overflow_error(model, checkpoints):
    assert not raised(lambda: model.predict_checkpoints(X, checkpoints), OverflowError).startswith("argument")


def test_mask_element_beyond_a_machine_integer_is_an_overflow_error(model):
    assert not raised(lambda: model.predict_with_tree_mask(X, [1, 2**70]), OverflowError).startswith("argument")


class TestAcceptedArguments:
    """Each value passes its conversion: the call goes on to the untrained error."""

    @pytest.mark.parametrize(
        "x",
        [
            np.zeros((4, 3)),
            np.asfortranarray(np.ones((4, 3))),
            np.ones((6, 4))[::2, ::-1],  # strided, negative column stride
            np.empty((0, 5)),
            np.full((2, 2), np.nan),
        ],
    )
    def test_x_in_any_layout(self, model, x):
        assert raised(lambda: model.predict(x), RuntimeError) == UNTRAINED
        assert raised(lambda: model.leaf_indices(x), RuntimeError) == UNTRAINED

    @pytest.mark.parametrize("n_trees", [0, 3, 2**64 - 1, np.int64(2), np.uint64(7), True])
    def test_n_trees(self, model, n_trees):
        assert raised(lambda: model.predict_truncated(X, n_trees), RuntimeError) == UNTRAINED

    @pytest.mark.parametrize("checkpoints", [[5, 0, 5, 1000], (1,), range(3), np.array([2, 4]), [np.uint64(1)]])
    def test_checkpoints(self, model, checkpoints):
        assert raised(lambda: model.predict_checkpoints(X, checkpoints), RuntimeError) == UNTRAINED

    @pytest.mark.parametrize("tau", [0.0, -1.0, 3, np.float32(0.5), float("nan"), float("inf"),
                                     type("F", (), {"__float__": lambda self: 0.25})()])
    def test_tau(self, model, tau):
        assert raised(lambda: model.predict_pruned(X, tau), RuntimeError) == UNTRAINED

    @pytest.mark.parametrize(
        "mask",
        [b"", b"\x00\x01", bytearray(b"\xff\x00"), [0, 1], (255, 0), range(3), np.array([0, 1], np.uint8),
         memoryview(b"\x01")],
    )
    def test_mask(self, model, mask):
        assert raised(lambda: model.predict_with_tree_mask(X, mask), RuntimeError) == UNTRAINED

    def test_keywords(self, model):
        assert raised(lambda: model.predict(init_score=None, x=X), RuntimeError) == UNTRAINED
        assert raised(lambda: model.predict_truncated(n_trees=1, x=X), RuntimeError) == UNTRAINED
        assert raised(lambda: model.predict_with_tree_mask(mask=[1], x=X), RuntimeError) == UNTRAINED


class TestCheckpoints:
    def test_empty_list_returns_at_once(self, model):
        # No check of x, init_score or training.
        assert model.predict_checkpoints("not an array", []) == []
        assert model.predict_checkpoints(None, (), init_score="bad") == []
        assert model.predict_checkpoints(X, np.array([], dtype=np.int64)) == []

    def test_multiclass_is_refused_before_every_other_check(self):
        m = vellox.VelloxModel(task="multiclass")
        text = "predict_checkpoints: multiclass not supported (use predict_truncated)"
        assert raised(lambda: m.predict_checkpoints(X, []), ValueError) == text
        assert raised(lambda: m.predict_checkpoints("not x", [3], init_score=1), ValueError) == text
        # ...but after the conversion of checkpoints.
        assert raised(lambda: m.predict_checkpoints(X, "3"), TypeError) == f"argument 'checkpoints': {STR_AS_LIST}"


def test_multiclass_init_score_length_with_unknown_class_count():
    # Before fitting, n_classes is 0 and counts as 1.
    m = vellox.VelloxModel(task="multiclass")
    assert raised(lambda: m.predict(X, np.zeros(6)), ValueError) == (
        "predict: init_score length (6) must equal expected length (3)")
    assert raised(lambda: m.predict(X, np.zeros(3)), RuntimeError) == UNTRAINED
    assert raised(lambda: m.predict_truncated(X, 2, np.zeros(6)), ValueError) == (
        "predict_truncated: init_score length (6) must equal expected length (3)")


@pytest.mark.parametrize("bw", [-1, 0, 2.5, 5, 10, 25, float("nan"), float("inf"), -float("inf"), np.float32(1.5)])
def test_set_soft_predict_bandwidth_accepts_any_float(model, bw):
    assert model.set_soft_predict_bandwidth(bw) is None
    assert model.set_soft_predict_bandwidth(bw=bw) is None


class TestBinding:
    @pytest.mark.parametrize(
        "call,message",
        [
            (lambda m: m.predict(), "VelloxModel.predict() missing 1 required positional argument: 'x'"),
            (lambda m: m.predict(init_score=None),
             "VelloxModel.predict() missing 1 required positional argument: 'x'"),
            (lambda m: m.predict(X, None, 1),
             "VelloxModel.predict() takes from 1 to 2 positional arguments but 3 were given"),
            (lambda m: m.predict(X, y=1), "VelloxModel.predict() got an unexpected keyword argument 'y'"),
            (lambda m: m.predict(X, x=X), "VelloxModel.predict() got multiple values for argument 'x'"),
            (lambda m: m.predict_truncated(),
             "VelloxModel.predict_truncated() missing 2 required positional arguments: 'x' and 'n_trees'"),
            (lambda m: m.predict_truncated(X, 1, None, 2),
             "VelloxModel.predict_truncated() takes from 2 to 3 positional arguments but 4 were given"),
            (lambda m: m.predict_checkpoints(X),
             "VelloxModel.predict_checkpoints() missing 1 required positional argument: 'checkpoints'"),
            (lambda m: m.predict_pruned(X, 1.0, 2.0),
             "VelloxModel.predict_pruned() takes 2 positional arguments but 3 were given"),
            (lambda m: m.predict_with_tree_mask(mask=[1]),
             "VelloxModel.predict_with_tree_mask() missing 1 required positional argument: 'x'"),
            (lambda m: m.leaf_indices(X, X), "VelloxModel.leaf_indices() takes 1 positional arguments but 2 were given"),
            (lambda m: m.set_soft_predict_bandwidth(),
             "VelloxModel.set_soft_predict_bandwidth() missing 1 required positional argument: 'bw'"),
            (lambda m: m.set_soft_predict_bandwidth(1.0, bw=2.0),
             "VelloxModel.set_soft_predict_bandwidth() got multiple values for argument 'bw'"),
        ],
    )
    def test_binding_errors(self, model, call, message):
        assert raised(lambda: call(model), TypeError) == message

    def test_binding_comes_before_argument_conversion(self, model):
        # Both a bad x and a missing n_trees: the binding error wins.
        assert raised(lambda: model.predict_truncated([[0.0]]), TypeError) == (
            "VelloxModel.predict_truncated() missing 1 required positional argument: 'n_trees'")

    @pytest.mark.parametrize(
        "name,signature",
        [
            ("predict", "($self, x, init_score=None)"),
            ("set_soft_predict_bandwidth", "($self, bw)"),
            ("predict_pruned", "($self, x, tau)"),
            ("predict_with_tree_mask", "($self, x, mask)"),
            ("leaf_indices", "($self, x)"),
            ("predict_truncated", "($self, x, n_trees, init_score=None)"),
            ("predict_checkpoints", "($self, x, checkpoints, init_score=None)"),
        ],
    )
    def test_text_signatures(self, name, signature):
        assert getattr(vellox.VelloxModel, name).__text_signature__ == signature

    def test_methods_need_a_model_receiver(self):
        with pytest.raises(TypeError):
            vellox.VelloxModel.predict(object(), X)


class TestBorrows:
    """Holding a borrow of the model from a callback shows which borrow each
    method takes (the probe's model type carries the same methods)."""

    PREDICT_CALLS = [
        lambda m: m.predict(X),
        lambda m: m.predict_truncated(X, 1),
        lambda m: m.predict_checkpoints(X, [1]),
        lambda m: m.predict_pruned(X, 0.5),
        lambda m: m.predict_with_tree_mask(X, [1]),
        lambda m: m.leaf_indices(X),
    ]

    @pytest.mark.parametrize("call", PREDICT_CALLS)
    def test_predict_methods_take_a_shared_borrow(self, probe, call):
        m = probe.new_model()
        # Alongside another shared borrow the call proceeds to its own checks.
        assert raised(lambda: m.probe_shared(lambda: call(m)), RuntimeError) == UNTRAINED
        # While a mutating call holds the model it fails at once...
        assert raised(lambda: m.probe_exclusive(lambda: call(m)), RuntimeError) == "Already mutably borrowed"
        # ...and the borrow comes before argument conversion.
        assert raised(lambda: m.probe_exclusive(lambda: m.predict("not x")), RuntimeError) == (
            "Already mutably borrowed")
        assert raised(lambda: call(m), RuntimeError) == UNTRAINED

    def test_empty_checkpoints_still_borrow(self, probe):
        m = probe.new_model()
        assert raised(lambda: m.probe_exclusive(lambda: m.predict_checkpoints(X, [])), RuntimeError) == (
            "Already mutably borrowed")

    def test_set_soft_predict_bandwidth_takes_an_exclusive_borrow(self, probe):
        m = probe.new_model()
        assert raised(lambda: m.probe_shared(lambda: m.set_soft_predict_bandwidth(1.0)), RuntimeError) == (
            "Already borrowed")
        assert raised(lambda: m.probe_exclusive(lambda: m.set_soft_predict_bandwidth(1.0)), RuntimeError) == (
            "Already borrowed")
        assert m.set_soft_predict_bandwidth(1.0) is None

    def test_failed_calls_give_their_borrow_back(self, model):
        for call, exc, _ in CASES:
            with pytest.raises(exc):
                call(model)
        # No shared borrow was left behind: an exclusive call succeeds.
        assert model.set_soft_predict_bandwidth(0.5) is None


def test_predict_same_for_every_memory_layout_of_x():
    # C-contiguous x is read in place, other layouts are copied first; the
    # predictions are the same and x is left unchanged.
    import numpy as np
    import vellox

    rng = np.random.default_rng(3)
    x = rng.normal(size=(400, 5))
    x[rng.random(x.shape) < 0.05] = np.nan
    y = np.nan_to_num(x[:, 0]) + rng.normal(size=400) * 0.1
    m = vellox.VelloxModel(max_depth=4, seed=1)
    m.fit(x, y, 5)
    before = x.copy()
    want = m.predict(x)
    assert np.array_equal(x, before, equal_nan=True)
    wide = np.empty((400, 10))
    wide[:, ::2] = x
    for layout in (np.asfortranarray(x), wide[:, ::2], x[::-1][::-1], np.ascontiguousarray(x)):
        assert np.array_equal(m.predict(layout), want)
    assert np.array_equal(m.predict_truncated(np.asfortranarray(x), 5), m.predict_truncated(x, 5))


def bits(values):
    """The values' float64 bit patterns, for bitwise comparison."""
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


@pytest.mark.parametrize("options", [
    {"max_depth": 6},
    {"grow_policy": "leafwise", "max_leaves": 24, "max_depth": 0},
    {"grow_policy": "oblivious", "max_depth": 6},
    {"grow_policy": "oblivious", "max_depth": 3, "task": "binary"},
    # More distinct thresholds on a column than a byte holds.
    {"max_depth": 8, "num_bins": 2048, "min_child_weight": 0.0},
])
def test_batch_predictions_equal_single_row_predictions_bitwise(options):
    # Batches are quantised once against the trees' thresholds and walked on
    # bytes (symmetric trees by level bits); one-row calls walk the row's
    # bins. Every row must come out bit for bit the same.
    rng = np.random.default_rng(11)
    n, w = 3000, 6
    x = rng.normal(size=(n, w))
    x[:, 2] = np.round(x[:, 2], 1)
    x[rng.random(x.shape) < 0.08] = np.nan
    signal = np.nan_to_num(x[:, 0]) * 3 + np.sin(np.nan_to_num(x[:, 1]) * 4) + np.nan_to_num(x[:, 2])
    task = options.get("task", "regression")
    y = (signal > 0).astype(float) if task == "binary" else signal + rng.normal(size=n) * 0.1
    m = vellox.VelloxModel(seed=3, **options)
    m.fit(x, y, 60)
    probe = np.vstack([x[:300], [[np.inf, -np.inf, 0.0, -0.0, np.nan, 1e300]]])

    for call in (m.predict, lambda rows: m.predict_truncated(rows, 17)):
        single = [v for i in range(len(probe)) for v in call(probe[i:i + 1])]
        assert bits(call(probe)) == bits(single)


@pytest.mark.parametrize("levels", [40, 200])
def test_categorical_batches_equal_single_rows_before_and_after_save(levels, tmp_path):
    # Trees with category splits: batches code the category columns and walk
    # them with the numeric ones where the processor allows (up to 127 kept
    # codes), else bin their rows; one-row calls walk the row's bins. Codes
    # never seen in training, fractional and negative codes, NaN and the
    # infinities reach the missing side.
    rng = np.random.default_rng(21)
    n = 4000
    codes = rng.integers(0, levels, size=(n, 2)).astype(float)
    numeric = rng.normal(size=(n, 3))
    numeric[rng.random(numeric.shape) < 0.05] = np.nan
    x = np.hstack([codes, numeric])
    effect = rng.normal(size=levels)
    y = effect[codes[:, 0].astype(int)] - effect[codes[:, 1].astype(int)] + np.nan_to_num(numeric[:, 0])
    m = vellox.VelloxModel(seed=4, max_depth=6, cat_features=[True, True, False, False, False])
    m.fit(x, y, 40)
    probe = np.vstack([x[:400], [[levels + 3, -1, 0.5, np.nan, np.inf],
                                 [2.5, np.nan, -np.inf, 1e300, -0.0],
                                 [np.inf, -np.inf, 0.0, 0.0, 0.0]]])

    want = bits([m.predict(probe[i:i + 1])[0] for i in range(len(probe))])
    assert bits(m.predict(probe)) == want
    path = tmp_path / "model.json"
    m.save_model(str(path))
    loaded = vellox.VelloxModel.load_model(str(path))
    assert bits(loaded.predict(probe)) == want


# ---- Poisson means ------------------------------------------------------------

POISSON_CAT = [False] * 6 + [True] * 2
POISSON_CAP = 1e15


def poisson_rows(n, seed):
    """Rows with two flagged columns (12 and 40 codes) and Poisson counts."""
    r = np.random.default_rng(seed)
    x = r.normal(size=(n, 8))
    x[:, 6] = r.integers(0, 12, n)
    x[:, 7] = r.integers(0, 40, n)
    s = x[:, 0] + 0.5 * x[:, 1] ** 2 + 0.1 * x[:, 6] - 0.01 * x[:, 7]
    r.normal(size=n)
    return x, r.poisson(np.exp(0.4 * np.clip(s, -4, 4))).astype(float)


def with_codes(x, col, code):
    out = x.copy()
    out[:, col] = code
    return out


def one_far_count(y):
    y = y.copy()
    y[17] = 4e4
    return y


# Routes no training row took sum to margins past log(DBL_MAX): every mean is
# capped at 1e15, as training caps it, and the model saves and loads as it is.
@pytest.mark.parametrize("options,rounds,labels", [
    (dict(learning_rate=3.0), 15, lambda y: y),
    (dict(learning_rate=6.0), 15, lambda y: y),
    ({}, 100, one_far_count),
], ids=["lr3", "lr6", "one_far_count"])
def test_poisson_means_stay_finite_on_unseen_and_missing_codes(options, rounds, labels, tmp_path):
    x, y = poisson_rows(3000, 0)
    m = vellox.VelloxModel(task="poisson", cat_features=POISSON_CAT, **options)
    m.fit(x, labels(y), rounds)
    fresh, _ = poisson_rows(2000, 1)
    probe = np.vstack([with_codes(fresh, 7, 45.0), with_codes(fresh, 7, np.nan),
                       with_codes(fresh, 6, 45.0), with_codes(fresh, 6, np.nan)])
    n = m.n_trees()
    init = np.linspace(-1.0, 1.0, len(probe))

    def means(model):
        return {
            "predict": model.predict(probe),
            "predict_init": model.predict(probe, init),
            "predict_truncated": model.predict_truncated(probe, n - 1),
            "predict_checkpoints": model.predict_checkpoints(probe, [0, n // 2, n]),
        }

    got = means(m)
    for name, values in got.items():
        values = np.asarray(values)
        assert np.all(np.isfinite(values)) and values.max() <= POISSON_CAP, name
    assert np.any(got["predict"] == POISSON_CAP)  # rows that overflowed before the cap
    margins = np.asarray(m.predict_with_tree_mask(probe, [1] * n))
    # Margins stay uncapped.
    assert np.all(np.isfinite(margins)) and margins.max() > np.log(POISSON_CAP)
    path = str(tmp_path / "poisson.json")
    m.save_model(path)
    loaded = vellox.VelloxModel.load_model(path)
    for name, values in means(loaded).items():
        assert np.asarray(values).tobytes() == np.asarray(got[name]).tobytes(), name


def test_poisson_validation_loss_scores_capped_means_as_predict_gives_them():
    # Missing codes take the missing side in both the binned validation walk
    # and predict; their margins pass log(1e15), and the deviance, once
    # infinite, is the deviance of predict's capped means.
    x, y = poisson_rows(3000, 0)
    ex, ey = poisson_rows(400, 1)
    ex[:40, 7] = np.nan
    ex[40:80, 6] = np.nan
    m = vellox.VelloxModel(task="poisson", cat_features=POISSON_CAT, learning_rate=3.0)
    m.fit(x, y, 15, eval_x=ex, eval_y=ey)
    mu = m.predict(ex)
    assert np.any(mu == POISSON_CAP)
    total = 0.0
    for label, mean in zip(ey, mu):
        mean = max(mean, 1e-15)
        total += label * math.log(label / mean) - (label - mean) if label > 0 else mean
    assert m.val_loss_history()[-1] == 2.0 * total / len(ey)
