"""The module functions pcf_hash_keys, pcf_posterior_apply and
pcf_posterior_oof_apply as seen from Python: exact keys and feature rows
against independent reference implementations, argument errors, memory
layouts and the arrays they return."""

import math

import numpy as np
import pytest

import vellox

I64_MIN = -(2**63)
I64_MAX = 2**63 - 1
M64 = 2**64 - 1
GAMMA = 0x9E3779B97F4A7C15


# ---- reference implementations ---------------------------------------------


def trunc_i64(v):
    if math.isnan(v):
        return 0
    if v >= 2.0**63:
        return I64_MAX
    if v <= -(2.0**63):
        return I64_MIN
    return int(v)


def splitmix_finalize(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & M64
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & M64
    z ^= z >> 31
    return z


def ref_full_tuple_key(values):
    h = 0xCBF29CE484222325
    for j, v in enumerate(values):
        m = ((j + 1) * GAMMA) & M64
        z = splitmix_finalize(((m ^ (v & M64)) + GAMMA) & M64)
        h = splitmix_finalize((((h ^ z) * 0x100000001B3) + GAMMA) & M64)
    return h & I64_MAX


def ref_hashed_key(values, hash_bins):
    h = 0
    for j, v in enumerate(values):
        m = 0x9E46BBF4 + j * 0x9E3779B1
        h ^= ((v & M64) * m) & M64
    signed = h - 2**64 if h > I64_MAX else h
    return signed % hash_bins  # Python's % is already the non-negative remainder


def ref_keys(x, cols, hash_bins):
    out = []
    for row in x:
        v = [trunc_i64(float(row[c])) for c in cols]
        if len(cols) == 1:
            out.append(v[0])
        elif hash_bins == 0:
            out.append(ref_full_tuple_key(v))
        else:
            out.append(ref_hashed_key(v, hash_bins))
    return out


def entropy(q):
    s = 0.0
    for v in q:
        c = min(max(v, 1e-15), 1.0)
        s += c * math.log(c)
    return -s


def ref_row(counts, total, alpha, prior):
    """Feature row of a key with class counts and total; None counts: unseen."""
    if counts is None:
        return list(prior) + [0.0, 0.0, entropy(prior) - entropy(prior)]
    denom = alpha + total
    p = [(n + alpha * pi) / denom for n, pi in zip(counts, prior)]
    weight = total / denom if denom > 0.0 else 0.0
    return p + [math.log(1.0 + total), weight, entropy(prior) - entropy(p)]


def ref_counts(keys, labels, k):
    table = {}
    for key, y in zip(keys, labels):
        rec = table.setdefault(int(key), [[0.0] * k, 0.0])
        rec[0][int(y)] += 1.0
        rec[1] += 1.0
    return table


def ref_apply(keys_fit, y_fit, keys_apply, k, alpha, prior):
    table = ref_counts(keys_fit, y_fit, k)
    rows = []
    for key in keys_apply:
        rec = table.get(int(key))
        rows.append(ref_row(*(rec if rec else (None, None)), alpha, prior))
    return np.array(rows, dtype=np.float64).reshape(len(keys_apply), k + 3)


def ref_oof(keys_fit, y_fit, folds, k, alpha, prior):
    rows = []
    for i, f in enumerate(folds):
        if f < 0:
            rows.append([0.0] * (k + 3))
            continue
        other = [j for j in range(len(folds)) if folds[j] != f]
        rec = ref_counts([keys_fit[j] for j in other], [y_fit[j] for j in other], k).get(int(keys_fit[i]))
        rows.append(ref_row(*rec, alpha, prior) if rec else list(prior) + [0.0, 0.0, 0.0])
    return np.array(rows, dtype=np.float64).reshape(len(folds), k + 3)


def i64(values):
    return np.array(values, dtype=np.int64)


def assert_owned_result(arr, dtype, shape):
    assert type(arr) is np.ndarray
    assert arr.dtype == dtype
    assert arr.shape == shape
    assert arr.flags.c_contiguous and arr.flags.writeable
    # The array holds the native buffer itself (through its base object) or
    # its own allocation: never a view of another array.
    assert arr.flags.owndata or (arr.base is not None and not isinstance(arr.base, np.ndarray))


def assert_same_floats(got, want):
    # Bitwise equality, NaN included.
    assert got.shape == want.shape
    assert np.array_equal(got.view(np.uint64), want.view(np.uint64))


# ---- pcf_hash_keys -------------------------------------------------------------


KEY_MATRIX = np.array(
    [
        [123.7, 5.0, -1.0, 0.0],
        [-2.9, -5.5, 7.0, 1e300],
        [np.nan, 3.0, -7.0, -np.inf],
        [2.9, 2.1, 1e19, -1e19],
        [2.1, 2.9, 0.5, -0.5],
        [-123456789.0, 987654321.0, -1.0, 42.0],
    ]
)


class TestHashKeys:
    def test_one_column_truncates_and_ignores_hash_bins(self):
        x = np.array([[123.7], [-2.9], [np.nan], [2.9], [2.1], [1e300], [-np.inf], [-0.5]])
        want = [123, -2, 0, 2, 2, I64_MAX, I64_MIN, 0]
        for hash_bins in (0, 10, 1):
            keys = vellox.pcf_hash_keys(x, [0], hash_bins)
            assert_owned_result(keys, np.int64, (8,))
            assert keys.tolist() == want

    @pytest.mark.parametrize(
        "cols", [[0, 1], [1, 0], [0, 1, 2, 3], [3, 3], [2, 0, 3]], ids=lambda c: "-".join(map(str, c))
    )
    def test_full_tuple_keys_match_reference(self, cols):
        keys = vellox.pcf_hash_keys(KEY_MATRIX, cols, 0)
        assert_owned_result(keys, np.int64, (len(KEY_MATRIX),))
        assert keys.tolist() == ref_keys(KEY_MATRIX, cols, 0)
        assert (keys >= 0).all()

    @pytest.mark.parametrize("hash_bins", [1, 7, 1000, 2**31 + 11, I64_MAX])
    @pytest.mark.parametrize("cols", [[0, 1], [2, 3, 0]], ids=lambda c: "-".join(map(str, c)))
    def test_hashed_keys_match_reference(self, cols, hash_bins):
        keys = vellox.pcf_hash_keys(KEY_MATRIX, cols, hash_bins)
        assert keys.tolist() == ref_keys(KEY_MATRIX, cols, hash_bins)
        assert ((keys >= 0) & (keys < hash_bins)).all()

    def test_truncation_merges_values_and_nan_acts_as_zero(self):
        x = np.array([[2.9, 1.0], [2.1, 1.0], [np.nan, 1.0], [0.0, 1.0], [-0.9, 1.0]])
        keys = vellox.pcf_hash_keys(x, [0, 1], 0).tolist()
        assert keys[0] == keys[1]
        assert keys[2] == keys[3] == keys[4]
        assert keys[0] != keys[2]

    def test_column_order_changes_full_tuple_keys(self):
        x = np.array([[1.0, 2.0]])
        assert vellox.pcf_hash_keys(x, [0, 1], 0)[0] != vellox.pcf_hash_keys(x, [1, 0], 0)[0]

    def test_negative_products_still_land_in_range(self):
        rng = np.random.default_rng(5)
        x = rng.integers(-(2**40), 2**40, size=(200, 3)).astype(np.float64)
        keys = vellox.pcf_hash_keys(x, [0, 1, 2], 97)
        assert keys.tolist() == ref_keys(x, [0, 1, 2], 97)
        assert keys.min() >= 0 and keys.max() < 97

    def test_zero_rows_give_an_empty_array(self):
        keys = vellox.pcf_hash_keys(np.zeros((0, 3)), [0, 2], 0)
        assert_owned_result(keys, np.int64, (0,))

    def test_cols_may_be_any_sequence_of_integers(self):
        want = ref_keys(KEY_MATRIX, [2, 0], 0)
        for cols in ([2, 0], (2, 0), np.array([2, 0]), np.array([2, 0], dtype=np.uint8), range(2, -1, -2)):
            assert vellox.pcf_hash_keys(KEY_MATRIX, cols, 0).tolist() == want

    def test_keywords_and_numpy_integers(self):
        keys = vellox.pcf_hash_keys(hash_bins=np.int32(7), cols=[0, 1], x=KEY_MATRIX)
        assert keys.tolist() == ref_keys(KEY_MATRIX, [0, 1], 7)

    def test_result_does_not_alias_the_input(self):
        x = np.array([[1.0], [2.0]])
        keys = vellox.pcf_hash_keys(x, [0], 0)
        x[0, 0] = 50.0
        assert keys.tolist() == [1, 2]
        assert not np.shares_memory(keys, x)


def unaligned_copy(a):
    """A copy of `a` whose data starts one byte past an aligned address."""
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = buf[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned
    return view


class TestMatrixLayouts:
    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(np.asfortranarray, id="fortran"),
            pytest.param(lambda a: np.repeat(np.repeat(a, 2, axis=0), 3, axis=1)[::2, ::3], id="strided"),
            pytest.param(lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1], id="reversed"),
            pytest.param(lambda a: np.ascontiguousarray(a.T).T, id="transposed"),
            pytest.param(unaligned_copy, id="unaligned"),
            pytest.param(lambda a: a.astype(">f8"), id="big-endian-refused"),
        ],
    )
    @pytest.mark.parametrize("cols,hash_bins", [([1], 0), ([0, 3, 1], 0), ([2, 1], 31)])
    def test_layouts_give_the_same_keys(self, make, cols, hash_bins):
        x = make(KEY_MATRIX)
        if x.dtype.byteorder == ">":
            # Another byte order is not float64 as the module reads it.
            with pytest.raises(TypeError, match=r"^argument 'x': 'ndarray' object is not an instance"):
                vellox.pcf_hash_keys(x, cols, hash_bins)
            return
        assert np.array_equal(x, KEY_MATRIX, equal_nan=True)
        want = vellox.pcf_hash_keys(KEY_MATRIX, cols, hash_bins)
        assert vellox.pcf_hash_keys(x, cols, hash_bins).tolist() == want.tolist()


# ---- posterior functions -------------------------------------------------------


PRIOR3 = [0.2, 0.3, 0.5]
FIT_KEYS = [10, 10, 20, 10, 30, 20, -4, 2**62]
FIT_LABELS = [0, 2, 1, 2, 0, 0, 1, 2]
APPLY_KEYS = [10, 20, 30, 99, 10, -4, 2**62, 0]


class TestPosteriorApply:
    def test_worked_example_without_smoothing(self):
        prior = [0.2, 0.8]
        m = vellox.pcf_posterior_apply(i64([7, 7, 7, 7]), i64([0, 0, 1, 1]), i64([7]), 2, 0.0, prior)
        assert_owned_result(m, np.float64, (1, 5))
        h_prior = -(0.2 * math.log(0.2) + 0.8 * math.log(0.8))
        assert m.tolist() == [[0.5, 0.5, math.log(5.0), 1.0, h_prior - math.log(2.0)]]

    @pytest.mark.parametrize("alpha", [1.5, 0.0, 3, 1e-9])
    def test_rows_match_reference(self, alpha):
        m = vellox.pcf_posterior_apply(i64(FIT_KEYS), i64(FIT_LABELS), i64(APPLY_KEYS), 3, alpha, PRIOR3)
        assert_owned_result(m, np.float64, (len(APPLY_KEYS), 6))
        assert_same_floats(m, ref_apply(FIT_KEYS, FIT_LABELS, APPLY_KEYS, 3, float(alpha), PRIOR3))

    def test_unseen_keys_get_the_prior_and_zeros(self):
        m = vellox.pcf_posterior_apply(i64([1, 2]), i64([0, 1]), i64([3, 4]), 3, 1.0, PRIOR3)
        assert m.tolist() == [PRIOR3 + [0.0, 0.0, 0.0]] * 2
        # Nothing fitted at all.
        m = vellox.pcf_posterior_apply(i64([]), i64([]), i64([5]), 3, 1.0, PRIOR3)
        assert m.tolist() == [PRIOR3 + [0.0, 0.0, 0.0]]

    def test_empty_apply_keys(self):
        m = vellox.pcf_posterior_apply(i64([1]), i64([0]), i64([]), 3, 1.0, PRIOR3)
        assert_owned_result(m, np.float64, (0, 6))

    def test_alpha_is_not_validated(self):
        # alpha + N == 0 follows IEEE division; the weight column is 0.
        m = vellox.pcf_posterior_apply(i64([1, 1, 1, 1]), i64([0, 0, 1, 1]), i64([1]), 2, -4.0, [0.2, 0.8])
        assert m[0, 0] == np.inf and m[0, 1] == -np.inf
        assert m[0, 3] == 0.0

    def test_prior_may_be_any_sequence_of_reals(self):
        want = vellox.pcf_posterior_apply(i64([1, 2]), i64([0, 1]), i64([1, 2, 3]), 2, 1.0, [0.25, 0.75])
        for prior in ((0.25, 0.75), np.array([0.25, 0.75]), np.array([0.25, 0.75], dtype=np.float32)):
            got = vellox.pcf_posterior_apply(i64([1, 2]), i64([0, 1]), i64([1, 2, 3]), 2, 1.0, prior)
            assert_same_floats(got, want)

    def test_long_long_arrays_and_keywords(self):
        ll = lambda v: np.array(v, dtype=np.longlong)  # noqa: E731
        got = vellox.pcf_posterior_apply(
            global_prior=PRIOR3, alpha=1.5, n_classes=np.uint8(3),
            keys_apply=ll(APPLY_KEYS), y_fit=ll(FIT_LABELS), keys_fit=ll(FIT_KEYS),
        )
        assert_same_floats(got, ref_apply(FIT_KEYS, FIT_LABELS, APPLY_KEYS, 3, 1.5, PRIOR3))

    def test_inputs_are_left_unchanged(self):
        keys, labels, apply = i64(FIT_KEYS), i64(FIT_LABELS), i64(APPLY_KEYS)
        m = vellox.pcf_posterior_apply(keys, labels, apply, 3, 1.5, PRIOR3)
        assert keys.tolist() == FIT_KEYS and labels.tolist() == FIT_LABELS and apply.tolist() == APPLY_KEYS
        assert not any(np.shares_memory(m, a) for a in (keys, labels, apply))


OOF_KEYS = [10, 10, 20, 10, 30, 20, 10, 30, 40, 40]
OOF_LABELS = [0, 2, 1, 2, 0, 1, 1, 2, 0, 1]
OOF_FOLDS = [0, 1, 1, 0, 2, 1, -1, 0, -3, 2]


class TestPosteriorOof:
    def test_rows_match_reference(self):
        oof, apply = vellox.pcf_posterior_oof_apply(
            i64(OOF_KEYS), i64(OOF_LABELS), i64(OOF_FOLDS), i64([10, 20, 30, 40, 50]), 3, 1.5, PRIOR3
        )
        assert_owned_result(oof, np.float64, (len(OOF_KEYS), 6))
        assert_owned_result(apply, np.float64, (5, 6))
        assert_same_floats(oof, ref_oof(OOF_KEYS, OOF_LABELS, OOF_FOLDS, 3, 1.5, PRIOR3))
        assert_same_floats(apply, ref_apply(OOF_KEYS, OOF_LABELS, [10, 20, 30, 40, 50], 3, 1.5, PRIOR3))

    def test_apply_part_equals_pcf_posterior_apply(self):
        _, apply = vellox.pcf_posterior_oof_apply(
            i64(OOF_KEYS), i64(OOF_LABELS), i64(OOF_FOLDS), i64(APPLY_KEYS), 3, 0.7, PRIOR3
        )
        plain = vellox.pcf_posterior_apply(i64(OOF_KEYS), i64(OOF_LABELS), i64(APPLY_KEYS), 3, 0.7, PRIOR3)
        assert_same_floats(apply, plain)

    def test_keys_seen_in_one_fold_only_and_rows_without_fold(self):
        # key 20 lies only in fold 1: its rows get the prior and zeros. Row 6
        # (fold -1) stays all zeros but counts for key 10's other rows.
        oof, _ = vellox.pcf_posterior_oof_apply(
            i64(OOF_KEYS), i64(OOF_LABELS), i64(OOF_FOLDS), i64([]), 3, 1.5, PRIOR3
        )
        assert oof[2].tolist() == oof[5].tolist() == PRIOR3 + [0.0, 0.0, 0.0]
        assert oof[6].tolist() == [0.0] * 6
        assert oof[8].tolist() == [0.0] * 6  # any negative fold id
        # Row 0 (key 10, fold 0) sees rows 1 (label 2) and 6 (label 1, no fold).
        assert oof[0].tolist() == ref_row([0.0, 1.0, 1.0], 2.0, 1.5, PRIOR3)

    def test_worked_example_two_folds(self):
        # alpha 0: each row sees only the other fold's rows of its key.
        oof, apply = vellox.pcf_posterior_oof_apply(
            i64([7, 7, 7, 7]), i64([0, 0, 1, 1]), i64([0, 1, 0, 1]), i64([7, 8]), 2, 0.0, [0.2, 0.8]
        )
        h_prior = -(0.2 * math.log(0.2) + 0.8 * math.log(0.8))
        assert oof.tolist() == [[0.5, 0.5, math.log(3.0), 1.0, h_prior - math.log(2.0)]] * 4
        assert apply.tolist() == [
            [0.5, 0.5, math.log(5.0), 1.0, h_prior - math.log(2.0)],
            [0.2, 0.8, 0.0, 0.0, 0.0],
        ]

    def test_empty_fit_rows(self):
        oof, apply = vellox.pcf_posterior_oof_apply(i64([]), i64([]), i64([]), i64([3]), 2, 1.0, [0.5, 0.5])
        assert_owned_result(oof, np.float64, (0, 5))
        assert apply.tolist() == [[0.5, 0.5, 0.0, 0.0, 0.0]]

    def test_result_is_a_tuple(self):
        r = vellox.pcf_posterior_oof_apply(i64([1]), i64([0]), i64([0]), i64([1]), 1, 1.0, [1.0])
        assert type(r) is tuple and len(r) == 2


class TestKeyArrayLayouts:
    """Key, label and fold arrays are read in place: any dense aligned run is
    accepted; other layouts are refused when their check comes up."""

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda a: a[::-1].copy()[::-1].copy(), id="copy"),
            pytest.param(lambda a: np.asfortranarray(a), id="fortran"),
            pytest.param(lambda a: np.repeat(a, 2)[::2].copy(), id="strided-copied"),
            pytest.param(lambda a: np.stack([a, a])[1], id="row-of-2d"),
            pytest.param(lambda a: np.stack([a, a], axis=1)[:1, 0], id="single-element-view"),
        ],
    )
    def test_dense_layouts_are_accepted(self, make):
        keys = make(i64(FIT_KEYS))
        n = len(keys)
        got = vellox.pcf_posterior_apply(keys, i64(FIT_LABELS[:n]), keys, 3, 1.5, PRIOR3)
        assert_same_floats(got, ref_apply(FIT_KEYS[:n], FIT_LABELS[:n], FIT_KEYS[:n], 3, 1.5, PRIOR3))

    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda a: np.repeat(a, 2)[::2], id="every-second"),
            pytest.param(lambda a: a[::-1], id="reversed"),
            pytest.param(unaligned_copy, id="unaligned"),
        ],
    )
    @pytest.mark.parametrize("position", [0, 1, 2])
    def test_non_contiguous_arrays_are_refused(self, make, position):
        args = [i64(FIT_KEYS), i64(FIT_LABELS), i64(FIT_KEYS)]
        args[position] = make(args[position])
        with pytest.raises(TypeError) as e:
            vellox.pcf_posterior_apply(*args, 3, 1.5, PRIOR3)
        assert type(e.value) is TypeError
        assert str(e.value) == "The given array is not contiguous or is misaligned."
        assert e.value.__cause__ is None

    def test_empty_views_count_as_contiguous(self):
        empty = np.arange(10, dtype=np.int64)[::3][:0]
        m = vellox.pcf_posterior_apply(empty, empty, empty, 2, 1.0, [0.5, 0.5])
        assert m.shape == (0, 5)


# ---- argument errors -----------------------------------------------------------


X = np.zeros((3, 2))
K3 = i64([1, 2, 3])
STRIDED = np.arange(6, dtype=np.int64)[::2]
NOT_ND = "object is not an instance of 'ndarray'"

HASH_DEFAULTS = {"x": X, "cols": [0, 1], "hash_bins": 0}
APPLY_DEFAULTS = {
    "keys_fit": K3, "y_fit": i64([0, 1, 0]), "keys_apply": K3,
    "n_classes": 2, "alpha": 1.0, "global_prior": [0.5, 0.5],
}
OOF_DEFAULTS = {
    "keys_fit": K3, "y_fit": i64([0, 1, 0]), "fold_ids": i64([0, 1, 1]), "keys_apply": K3,
    "n_classes": 2, "alpha": 1.0, "global_prior": [0.5, 0.5],
}
FUNCTIONS = {
    "hash": (vellox.pcf_hash_keys, HASH_DEFAULTS),
    "apply": (vellox.pcf_posterior_apply, APPLY_DEFAULTS),
    "oof": (vellox.pcf_posterior_oof_apply, OOF_DEFAULTS),
}

# (function, changed arguments, exception type, message, message of the cause or None)
ERROR_CASES = [
    # x
    ("hash", {"x": [[1.0, 2.0]]}, TypeError, "argument 'x': 'list' object is not an instance of 'ndarray'",
     "'list' object is not an instance of 'ndarray'"),
    ("hash", {"x": None}, TypeError, "argument 'x': 'None' is not an instance of 'ndarray'",
     "'None' is not an instance of 'ndarray'"),
    ("hash", {"x": np.zeros(3)}, TypeError, f"argument 'x': 'ndarray' {NOT_ND}", f"'ndarray' {NOT_ND}"),
    ("hash", {"x": np.zeros((1, 2, 1))}, TypeError, f"argument 'x': 'ndarray' {NOT_ND}", f"'ndarray' {NOT_ND}"),
    ("hash", {"x": np.zeros((3, 2), np.float32)}, TypeError, f"argument 'x': 'ndarray' {NOT_ND}",
     f"'ndarray' {NOT_ND}"),
    ("hash", {"x": np.zeros((3, 2), np.int64)}, TypeError, f"argument 'x': 'ndarray' {NOT_ND}",
     f"'ndarray' {NOT_ND}"),
    # cols
    ("hash", {"cols": "01"}, TypeError, "argument 'cols': Can't extract `str` to a list",
     "Can't extract `str` to a list"),
    ("hash", {"cols": 0}, TypeError, "argument 'cols': 'int' object is not an instance of 'Sequence'",
     "'int' object is not an instance of 'Sequence'"),
    ("hash", {"cols": {0, 1}}, TypeError, "argument 'cols': 'set' object is not an instance of 'Sequence'",
     "'set' object is not an instance of 'Sequence'"),
    ("hash", {"cols": [0, 1.0]}, TypeError,
     "argument 'cols': 'float' object cannot be interpreted as an integer",
     "'float' object cannot be interpreted as an integer"),
    ("hash", {"cols": np.array([0.0, 1.0])}, TypeError,
     "argument 'cols': 'numpy.float64' object cannot be interpreted as an integer",
     "'numpy.float64' object cannot be interpreted as an integer"),
    ("hash", {"cols": [0, -1]}, OverflowError, "can't convert negative int to unsigned", None),
    ("hash", {"cols": [2**64]}, OverflowError, "int too big to convert", None),
    # hash_bins
    ("hash", {"hash_bins": 2.0}, TypeError,
     "argument 'hash_bins': 'float' object cannot be interpreted as an integer",
     "'float' object cannot be interpreted as an integer"),
    ("hash", {"hash_bins": None}, TypeError,
     "argument 'hash_bins': 'NoneType' object cannot be interpreted as an integer",
     "'NoneType' object cannot be interpreted as an integer"),
    ("hash", {"hash_bins": 2**63}, OverflowError, "int too big to convert", None),
    ("hash", {"hash_bins": -(2**63) - 1}, OverflowError, "int too big to convert", None),
    # checks of pcf_hash_keys, in order, after every argument converted
    ("hash", {"cols": []}, ValueError, "cols must not be empty", None),
    ("hash", {"cols": [], "hash_bins": -1}, ValueError, "cols must not be empty", None),
    ("hash", {"hash_bins": -1}, ValueError, "hash_bins must be non-negative; use 0 for full tuple keys", None),
    ("hash", {"cols": [0, 9], "hash_bins": -1}, ValueError,
     "hash_bins must be non-negative; use 0 for full tuple keys", None),
    ("hash", {"hash_bins": I64_MIN}, ValueError, "hash_bins must be non-negative; use 0 for full tuple keys", None),
    ("hash", {"cols": [1, 2, 7]}, ValueError, "column 2 outside n_features=2", None),
    ("hash", {"cols": [5]}, ValueError, "column 5 outside n_features=2", None),
    ("hash", {"x": np.zeros((0, 2)), "cols": [2**64 - 1]}, ValueError,
     "column 18446744073709551615 outside n_features=2", None),
    # conversion goes in argument order and comes before the checks
    ("hash", {"x": [1], "cols": "ab"}, TypeError, "argument 'x': 'list' object is not an instance of 'ndarray'",
     "'list' object is not an instance of 'ndarray'"),
    ("hash", {"cols": [], "hash_bins": "3"}, TypeError,
     "argument 'hash_bins': 'str' object cannot be interpreted as an integer",
     "'str' object cannot be interpreted as an integer"),
    ("hash", {"cols": [-1], "hash_bins": 1.5}, OverflowError, "can't convert negative int to unsigned", None),
    # array arguments of the posterior functions
    ("apply", {"keys_fit": [1, 2, 3]}, TypeError,
     "argument 'keys_fit': 'list' object is not an instance of 'ndarray'",
     "'list' object is not an instance of 'ndarray'"),
    ("apply", {"y_fit": np.zeros(3)}, TypeError, f"argument 'y_fit': 'ndarray' {NOT_ND}", f"'ndarray' {NOT_ND}"),
    ("apply", {"keys_apply": np.zeros(3, np.int32)}, TypeError, f"argument 'keys_apply': 'ndarray' {NOT_ND}",
     f"'ndarray' {NOT_ND}"),
    ("apply", {"keys_apply": np.zeros(3, np.uint64)}, TypeError, f"argument 'keys_apply': 'ndarray' {NOT_ND}",
     f"'ndarray' {NOT_ND}"),
    ("apply", {"keys_fit": np.zeros((3, 1), np.int64)}, TypeError, f"argument 'keys_fit': 'ndarray' {NOT_ND}",
     f"'ndarray' {NOT_ND}"),
    ("apply", {"keys_fit": np.int64(3)}, TypeError,
     "argument 'keys_fit': 'int64' object is not an instance of 'ndarray'",
     "'int64' object is not an instance of 'ndarray'"),
    ("apply", {"keys_fit": K3.astype(">i8")}, TypeError, f"argument 'keys_fit': 'ndarray' {NOT_ND}",
     f"'ndarray' {NOT_ND}"),
    ("oof", {"fold_ids": None}, TypeError, "argument 'fold_ids': 'None' is not an instance of 'ndarray'",
     "'None' is not an instance of 'ndarray'"),
    # n_classes, alpha, global_prior
    ("apply", {"n_classes": 2.0}, TypeError,
     "argument 'n_classes': 'float' object cannot be interpreted as an integer",
     "'float' object cannot be interpreted as an integer"),
    ("apply", {"n_classes": -1}, OverflowError, "can't convert negative int to unsigned", None),
    ("oof", {"n_classes": 2**64}, OverflowError, "int too big to convert", None),
    ("apply", {"alpha": "1"}, TypeError, "argument 'alpha': must be real number, not str",
     "must be real number, not str"),
    ("oof", {"alpha": None}, TypeError, "argument 'alpha': must be real number, not NoneType",
     "must be real number, not NoneType"),
    ("apply", {"global_prior": "ab"}, TypeError, "argument 'global_prior': Can't extract `str` to a list",
     "Can't extract `str` to a list"),
    ("oof", {"global_prior": 0.5}, TypeError,
     "argument 'global_prior': 'float' object is not an instance of 'Sequence'",
     "'float' object is not an instance of 'Sequence'"),
    ("apply", {"global_prior": [0.5, None]}, TypeError,
     "argument 'global_prior': must be real number, not NoneType", "must be real number, not NoneType"),
    # checks of pcf_posterior_apply, in order
    ("apply", {"n_classes": 0, "global_prior": [], "keys_fit": STRIDED}, ValueError,
     "n_classes must be positive", None),
    ("apply", {"global_prior": [1.0], "keys_fit": STRIDED}, ValueError,
     "global_prior length must equal n_classes", None),
    ("apply", {"keys_fit": STRIDED, "y_fit": i64([0])}, TypeError,
     "The given array is not contiguous or is misaligned.", None),
    ("apply", {"y_fit": STRIDED[:2], "keys_apply": STRIDED}, TypeError,
     "The given array is not contiguous or is misaligned.", None),
    ("apply", {"y_fit": i64([0, 1]), "keys_apply": STRIDED}, ValueError,
     "keys_fit and y_fit must have the same length", None),
    ("apply", {"keys_apply": STRIDED}, TypeError, "The given array is not contiguous or is misaligned.", None),
    ("apply", {"y_fit": i64([0, 2, 5]), "keys_apply": STRIDED}, TypeError,
     "The given array is not contiguous or is misaligned.", None),
    ("apply", {"y_fit": i64([0, 2, 5])}, ValueError, "label 2 outside [0, 2)", None),
    ("apply", {"y_fit": i64([0, -1, 5])}, ValueError, "label -1 outside [0, 2)", None),
    ("apply", {"y_fit": i64([I64_MIN, 0, 0])}, ValueError, f"label {I64_MIN} outside [0, 2)", None),
    # checks of pcf_posterior_oof_apply, in order
    ("oof", {"n_classes": 0, "fold_ids": i64([0])}, ValueError, "n_classes must be positive", None),
    ("oof", {"global_prior": [0.2, 0.3, 0.5], "fold_ids": STRIDED}, ValueError,
     "global_prior length must equal n_classes", None),
    ("oof", {"fold_ids": STRIDED, "keys_apply": i64([1])}, TypeError,
     "The given array is not contiguous or is misaligned.", None),
    ("oof", {"keys_apply": STRIDED, "fold_ids": i64([0])}, TypeError,
     "The given array is not contiguous or is misaligned.", None),
    ("oof", {"fold_ids": i64([0, 1])}, ValueError, "keys_fit, y_fit, and fold_ids must have the same length", None),
    ("oof", {"y_fit": i64([0, 1, 0, 1])}, ValueError,
     "keys_fit, y_fit, and fold_ids must have the same length", None),
    ("oof", {"y_fit": i64([0, 1, 2]), "fold_ids": i64([-1, -1, -1])}, ValueError, "label 2 outside [0, 2)", None),
    ("oof", {"y_fit": i64([-1, 0, 0])}, ValueError, "label -1 outside [0, 2)", None),
]


def case_id(case):
    fn, changed, exc = case[:3]
    return f"{fn}-{'-'.join(changed)}-{exc.__name__}"


@pytest.mark.parametrize("case", ERROR_CASES, ids=[case_id(c) for c in ERROR_CASES])
def test_argument_errors(case):
    fn_name, changed, exc, message, cause = case
    fn, defaults = FUNCTIONS[fn_name]
    kwargs = {**defaults, **changed}
    for call in (lambda: fn(**kwargs), lambda: fn(*kwargs.values())):  # by keyword and by position
        with pytest.raises(BaseException) as e:
            call()
        assert type(e.value) is exc
        assert str(e.value) == message
        if cause is None:
            assert e.value.__cause__ is None
        else:
            assert type(e.value.__cause__) is TypeError
            assert str(e.value.__cause__) == cause


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: vellox.pcf_hash_keys(),
         "pcf_hash_keys() missing 3 required positional arguments: 'x', 'cols', and 'hash_bins'"),
        (lambda: vellox.pcf_hash_keys(X, [0]), "pcf_hash_keys() missing 1 required positional argument: 'hash_bins'"),
        (lambda: vellox.pcf_hash_keys(X, [0], 0, 1), "pcf_hash_keys() takes 3 positional arguments but 4 were given"),
        (lambda: vellox.pcf_hash_keys(X, [0], 0, bins=1), "pcf_hash_keys() got an unexpected keyword argument 'bins'"),
        (lambda: vellox.pcf_hash_keys(X, [0], cols=[0]), "pcf_hash_keys() got multiple values for argument 'cols'"),
        (lambda: vellox.pcf_posterior_apply(K3, K3, K3),
         "pcf_posterior_apply() missing 3 required positional arguments: 'n_classes', 'alpha', and 'global_prior'"),
        (lambda: vellox.pcf_posterior_oof_apply(K3, K3, K3, K3, 2, 1.0),
         "pcf_posterior_oof_apply() missing 1 required positional argument: 'global_prior'"),
        (lambda: vellox.pcf_posterior_oof_apply(K3, K3, K3, K3, 2, 1.0, [1], None),
         "pcf_posterior_oof_apply() takes 7 positional arguments but 8 were given"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert type(e.value) is TypeError
    assert str(e.value) == message


def test_signatures_are_visible_to_inspect():
    import inspect

    assert list(inspect.signature(vellox.pcf_hash_keys).parameters) == ["x", "cols", "hash_bins"]
    assert list(inspect.signature(vellox.pcf_posterior_apply).parameters) == [
        "keys_fit", "y_fit", "keys_apply", "n_classes", "alpha", "global_prior"]
    assert list(inspect.signature(vellox.pcf_posterior_oof_apply).parameters) == [
        "keys_fit", "y_fit", "fold_ids", "keys_apply", "n_classes", "alpha", "global_prior"]


def test_results_outlive_the_call_and_free_cleanly():
    # The arrays keep the native buffers alive after every other reference
    # to the call is gone; dropping them frees the buffers once.
    import gc

    results = []
    for _ in range(50):
        results.append(vellox.pcf_hash_keys(KEY_MATRIX, [0, 1], 0))
        results.extend(vellox.pcf_posterior_oof_apply(
            i64(OOF_KEYS), i64(OOF_LABELS), i64(OOF_FOLDS), i64(APPLY_KEYS), 3, 1.5, PRIOR3))
    gc.collect()
    want_keys = ref_keys(KEY_MATRIX, [0, 1], 0)
    want_oof = ref_oof(OOF_KEYS, OOF_LABELS, OOF_FOLDS, 3, 1.5, PRIOR3)
    for i in range(0, len(results), 3):
        assert results[i].tolist() == want_keys
        assert_same_floats(results[i + 1], want_oof)
    view = results[1][2:4, 1:]
    del results
    gc.collect()
    assert view.shape == (2, 5) and view.base is not None
    assert_same_floats(np.ascontiguousarray(view), want_oof[2:4, 1:])


def test_no_references_leak_on_success_or_failure():
    import sys

    x = np.array(KEY_MATRIX)
    cols = [0, 1]
    keys, labels, prior = i64(FIT_KEYS), i64(FIT_LABELS), list(PRIOR3)
    bad_labels = i64([5] * len(FIT_KEYS))
    watched = (x, cols, keys, labels, prior, bad_labels)
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(20):
        vellox.pcf_hash_keys(x, cols, 0)
        vellox.pcf_posterior_oof_apply(keys, labels, keys, keys, 3, 1.0, prior)
        for call in (
            lambda: vellox.pcf_hash_keys(x, [0, 9], 0),
            lambda: vellox.pcf_hash_keys(x, [0, 1.0], 0),
            lambda: vellox.pcf_posterior_apply(keys, bad_labels, keys, 3, 1.0, prior),
            lambda: vellox.pcf_posterior_apply(keys, labels, keys, 3, 1.0, [0.5, "a"]),
        ):
            with pytest.raises((TypeError, ValueError)):
                call()
    assert [sys.getrefcount(o) for o in watched] == before
