import numpy as np
import pytest

import vellox

ROWS, COLS = 8, 3


def base_args():
    rng = np.random.default_rng(7)
    return {"x": rng.normal(size=(ROWS, COLS)), "y": rng.normal(size=ROWS)}


def build(**overrides):
    args = base_args()
    args.update(overrides)
    x, y = args.pop("x"), args.pop("y")
    return vellox.VelloxDataset(x, y, **args)


def not_ndarray(type_name):
    return f"'{type_name}' object is not an instance of 'ndarray'"


EVAL_X = np.zeros((5, COLS))
EVAL_Y = np.zeros(5)

# One fault each, in the order the constructor checks them.
ARGUMENT_ERRORS = [
    ({"cat_features": "abc"}, TypeError, "argument 'cat_features': Can't extract `str` to a list"),
    ({"cat_features": 3}, TypeError, "argument 'cat_features': 'int' object is not an instance of 'Sequence'"),
    ({"cat_features": [1, 0, 0]}, TypeError, "argument 'cat_features': 'int' object is not an instance of 'bool'"),
    ({"num_bins": 16.0}, TypeError, "argument 'num_bins': 'float' object cannot be interpreted as an integer"),
    ({"num_bins": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"max_cat_bins": "4"}, TypeError, "argument 'max_cat_bins': 'str' object cannot be interpreted as an integer"),
    ({"max_cat_bins": 2**64}, OverflowError, "int too big to convert"),
    ({"split_pessimism": "0.5"}, TypeError, "argument 'split_pessimism': must be real number, not str"),
    ({"x": [[0.0] * COLS] * ROWS}, TypeError, not_ndarray("list")),
    ({"x": np.zeros(ROWS)}, TypeError, not_ndarray("ndarray")),
    ({"x": np.zeros((ROWS, COLS, 1))}, TypeError, not_ndarray("ndarray")),
    ({"x": np.zeros((ROWS, COLS), dtype=np.float32)}, TypeError, not_ndarray("ndarray")),
    ({"x": None}, TypeError, "'None' is not an instance of 'ndarray'"),
    ({"y": np.zeros((ROWS, 1))}, TypeError, not_ndarray("ndarray")),
    ({"y": np.zeros(ROWS, dtype=np.int64)}, TypeError, not_ndarray("ndarray")),
    ({"y": (0.0,) * ROWS}, TypeError, not_ndarray("tuple")),
    ({"y": np.zeros(ROWS - 1)}, ValueError, f"y length ({ROWS - 1}) must equal X rows ({ROWS})"),
    ({"cat_features": [False] * (COLS + 1)}, ValueError, f"cat_features length ({COLS + 1}) must equal X width ({COLS})"),
    ({"eval_x": EVAL_X}, ValueError, "eval_x and eval_y must be provided together"),
    ({"eval_y": EVAL_Y}, ValueError, "eval_x and eval_y must be provided together"),
    ({"eval_x": EVAL_X, "eval_y": None}, ValueError, "eval_x and eval_y must be provided together"),
    ({"eval_x": EVAL_X.tolist(), "eval_y": EVAL_Y}, TypeError, not_ndarray("list")),
    ({"eval_x": EVAL_Y, "eval_y": EVAL_Y}, TypeError, not_ndarray("ndarray")),
    ({"eval_x": EVAL_X, "eval_y": EVAL_X}, TypeError, not_ndarray("ndarray")),
    ({"eval_x": EVAL_X, "eval_y": 1.0}, TypeError, not_ndarray("float")),
    ({"eval_x": np.zeros((5, COLS + 2)), "eval_y": EVAL_Y}, ValueError, f"eval_x width ({COLS + 2}) must equal X width ({COLS})"),
    ({"eval_x": EVAL_X, "eval_y": np.zeros(4)}, ValueError, "eval_y length (4) must equal eval_x rows (5)"),
]


@pytest.mark.parametrize("overrides, exc, text", ARGUMENT_ERRORS)
def test_argument_errors(overrides, exc, text):
    with pytest.raises(exc) as e:
        build(**overrides)
    assert type(e.value) is exc
    assert str(e.value) == text


def test_argument_name_prefix_keeps_the_conversion_error_as_cause():
    with pytest.raises(TypeError) as e:
        build(num_bins="8")
    assert type(e.value.__cause__) is TypeError
    assert str(e.value.__cause__) == "'str' object cannot be interpreted as an integer"


def test_earlier_check_wins():
    # Every pair of faults on different arguments raises the earlier one of
    # the table. Two evaluation faults are never combined: a lone eval_x and a
    # lone eval_y together are no fault at all.
    wrong = []
    for i, (first, exc, text) in enumerate(ARGUMENT_ERRORS):
        for later, _, _ in ARGUMENT_ERRORS[i + 1:]:
            eval_keys = {"eval_x", "eval_y"}
            if first.keys() & later.keys() or (first.keys() & eval_keys and later.keys() & eval_keys):
                continue
            try:
                build(**later, **first)
                wrong.append((first, later, "no error"))
            except Exception as e:
                if type(e) is not exc or str(e) != text:
                    wrong.append((first, later, repr(e)))
    assert not wrong


def test_doc_begins_with_text_signature():
    assert vellox.VelloxDataset.__text_signature__ == (
        "(x, y, cat_features=..., num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, "
        "split_pessimism=0.0)"
    )
    assert vellox.VelloxDataset.__doc__.startswith("Pre-binned training data.")


class TestProperties:
    def test_without_eval(self):
        d = build()
        assert (d.n_rows, d.n_features, d.n_features_raw, d.has_eval) == (ROWS, COLS, COLS, False)
        assert type(d.n_rows) is int and type(d.has_eval) is bool

    def test_with_eval(self):
        d = build(eval_x=np.ones((5, COLS)), eval_y=np.ones(5))
        assert (d.n_rows, d.n_features, d.n_features_raw, d.has_eval) == (ROWS, COLS, COLS, True)

    def test_explicit_none_eval_is_absent(self):
        assert build(eval_x=None, eval_y=None).has_eval is False

    @pytest.mark.parametrize("cat_features", [[True, False, True], (False, True, False), np.array([True, False, False])])
    def test_categorical_columns(self, cat_features):
        x = np.array([[i % 3, i * 0.5, i % 2] for i in range(ROWS)], dtype=np.float64)
        d = build(x=x, cat_features=cat_features, eval_x=x[:4] + 1.0, eval_y=np.zeros(4))
        assert (d.n_rows, d.n_features, d.n_features_raw, d.has_eval) == (ROWS, COLS, COLS, True)

    def test_no_columns(self):
        d = build(x=np.zeros((ROWS, 0)), y=np.zeros(ROWS))
        assert (d.n_rows, d.n_features_raw, d.n_features) == (ROWS, 0, 0)

    def test_read_only(self):
        d = build()
        for name in ("n_rows", "n_features", "n_features_raw", "has_eval"):
            with pytest.raises(AttributeError, match="is not writable"):
                setattr(d, name, 1)
            with pytest.raises(AttributeError, match="is not writable"):
                delattr(d, name)
        assert d.n_rows == ROWS


def test_nan_and_infinities_never_raise():
    nan, inf = np.nan, np.inf
    x = np.array(
        [
            [nan, inf, 1.0, nan],
            [nan, -inf, 2.0, 1.0],
            [nan, inf, nan, 2.0],
            [nan, 0.0, -inf, nan],
            [nan, -inf, inf, 1.0],
        ]
    )
    y = np.array([nan, inf, -inf, 0.0, 1.0])  # labels are not checked here
    for cat in ([], [False, False, False, True], [True, True, True, True]):
        d = vellox.VelloxDataset(
            x, y, cat_features=cat, eval_x=x[::-1].copy(), eval_y=y[:5], split_pessimism=nan
        )
        assert (d.n_rows, d.n_features, d.has_eval) == (5, 4, True)
    d = vellox.VelloxDataset(x, y, split_pessimism=-inf, num_bins=0)
    assert d.n_features == 4


def _unaligned(shape):
    n = int(np.prod(shape))
    buf = bytearray(8 * n + 1)
    a = np.frombuffer(buf, dtype=np.float64, count=n, offset=1).reshape(shape)
    a[...] = np.arange(n).reshape(shape)
    return a


@pytest.mark.parametrize(
    "make_x",
    [
        lambda a: np.asfortranarray(a),
        lambda a: a[::-1, ::-1],
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: a.T.copy().T,
        lambda a: _unaligned(a.shape),
    ],
    ids=["fortran", "reversed", "strided", "transposed-view", "unaligned"],
)
def test_memory_layouts_accepted(make_x):
    base = np.arange(6 * 4, dtype=np.float64).reshape(6, 4)
    x = make_x(base)
    y = np.arange(12, dtype=np.float64)[::2]
    d = vellox.VelloxDataset(x, y, eval_x=make_x(base), eval_y=y[::-1])
    assert (d.n_rows, d.n_features_raw, d.n_features, d.has_eval) == (6, 4, 4, True)


def test_shape_is_logical_not_memory_order():
    x = np.zeros((4, 7)).T  # Fortran-ordered view of 7 rows, 4 columns
    d = vellox.VelloxDataset(x, np.zeros(7))
    assert (d.n_rows, d.n_features_raw) == (7, 4)
    with pytest.raises(ValueError, match=r"^y length \(4\) must equal X rows \(7\)$"):
        vellox.VelloxDataset(x, np.zeros(4))


@pytest.mark.parametrize("max_cat_bins", [0, 100])
def test_categorical_column_beyond_the_bin_range(max_cat_bins):
    n = 70_000
    codes = np.arange(n, dtype=np.float64)
    x = np.column_stack([codes, codes[::-1] * 0.5])
    d = vellox.VelloxDataset(
        x, codes % 2, cat_features=[True, False], max_cat_bins=max_cat_bins,
        eval_x=x[:1000] + n, eval_y=np.zeros(1000),
    )
    assert (d.n_rows, d.n_features, d.has_eval) == (n, 2, True)
