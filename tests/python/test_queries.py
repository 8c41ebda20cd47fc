"""Inspection getters and the two post-fit editors on models without trees:
what a fresh model answers, argument conversion and the editors' checks with
their exact texts, and the borrow each method takes."""

import math

import pytest

import vellox
from support import raised

OUT_OF_RANGE = "out of range integral type conversion attempted"
STR_AS_LIST = "Can't extract `str` to a list"

# In method-table order.
GETTERS = [
    "tree_info",
    "tree_weights",
    "task_name",
    "n_classes",
    "split_op_counts",
    "lookup_op_counts",
    "val_loss_history",
    "best_tree_count",
    "n_trees",
    "feature_split_counts",
]


class TestFreshModel:
    @pytest.mark.parametrize(
        "name,expected",
        [
            ("n_trees", 0),
            ("n_classes", 0),
            ("best_tree_count", 0),
            ("task_name", "regression"),
            ("tree_info", []),
            ("tree_weights", []),
            ("val_loss_history", []),
            ("split_op_counts", (0, 0, 0, 0, 0)),
            ("lookup_op_counts", (0, 0, 0, 0, 0)),
            ("feature_split_counts", [0.0]),
        ],
    )
    def test_getter_answers(self, model, name, expected):
        value = getattr(model, name)()
        assert value == expected
        assert type(value) is type(expected)
        if isinstance(value, (list, tuple)):
            assert all(type(v) is type(e) for v, e in zip(value, expected))

    @pytest.mark.parametrize("task", ["binary", "multiclass", "poisson", "rank", "", "täsk"])
    def test_task_name_is_the_constructor_task(self, task):
        assert vellox.VelloxModel(task=task).task_name() == task

    def test_getters_return_copies(self, model):
        model.tree_weights().append(2.0)
        model.val_loss_history().append(1.0)
        model.feature_split_counts()[0] = 5.0
        assert model.tree_weights() == []
        assert model.val_loss_history() == []
        assert model.feature_split_counts() == [0.0]

    @pytest.mark.parametrize("name", GETTERS)
    def test_getters_take_no_arguments(self, model, name):
        assert getattr(vellox.VelloxModel, name).__text_signature__ == "($self)"
        assert raised(lambda: getattr(model, name)(1), TypeError) == (
            f"VelloxModel.{name}() takes no arguments (1 given)")


class TestSetTreeWeights:
    def test_empty_list_clears(self, model):
        assert model.set_tree_weights([]) is None
        assert model.set_tree_weights(()) is None
        assert model.tree_weights() == []

    @pytest.mark.parametrize(
        "weights,exc,message",
        [
            ([1.0], ValueError, "tree weight length (1) must equal number of trees (0)"),
            ([1.0, 2.0, 3.0], ValueError, "tree weight length (3) must equal number of trees (0)"),
            # The length is checked before the values.
            ([math.nan], ValueError, "tree weight length (1) must equal number of trees (0)"),
            ([-1.0], ValueError, "tree weight length (1) must equal number of trees (0)"),
            ("1", TypeError, f"argument 'weights': {STR_AS_LIST}"),
            (1.0, TypeError, "argument 'weights': 'float' object is not an instance of 'Sequence'"),
            (None, TypeError, "argument 'weights': 'None' is not an instance of 'Sequence'"),
            ([1.0, "a"], TypeError, "argument 'weights': must be real number, not str"),
        ],
    )
    def test_errors(self, model, weights, exc, message):
        assert raised(lambda: model.set_tree_weights(weights), exc) == message
        assert model.tree_weights() == []

    def test_binding(self, model):
        assert raised(lambda: model.set_tree_weights(), TypeError) == (
            "VelloxModel.set_tree_weights() missing 1 required positional argument: 'weights'")
        assert model.set_tree_weights(weights=[]) is None
        assert vellox.VelloxModel.set_tree_weights.__text_signature__ == "($self, weights)"


class TestAddLeafCorrections:
    def test_no_entries_is_a_no_op(self, model):
        assert model.add_leaf_corrections([], [], []) is None
        assert model.add_leaf_corrections(tree_idx=(), node_idx=(), delta=()) is None

    @pytest.mark.parametrize(
        "args,exc,message",
        [
            (([0], [0], [1.0]), ValueError, "tree_idx 0 out of range (0 trees)"),
            (([7, 0], [0, 0], [1.0, 1.0]), ValueError, "tree_idx 7 out of range (0 trees)"),
            # Lengths first.
            (([0], [0], []), ValueError, "tree_idx, node_idx and delta must have equal lengths"),
            (([0, 1], [0], [1.0, 2.0]), ValueError, "tree_idx, node_idx and delta must have equal lengths"),
            (([], [], [1.0]), ValueError, "tree_idx, node_idx and delta must have equal lengths"),
            # Conversions, in argument order, each naming its argument.
            (("0", "0", "0"), TypeError, f"argument 'tree_idx': {STR_AS_LIST}"),
            (([0], 0, "0"), TypeError, "argument 'node_idx': 'int' object is not an instance of 'Sequence'"),
            (([0], [0], ["x"]), TypeError, "argument 'delta': must be real number, not str"),
            (([0.0], [0], [1.0]), TypeError, "argument 'tree_idx': 'float' object cannot be interpreted as an integer"),
            (([0], [-1], "bad"), OverflowError, OUT_OF_RANGE),
            (([2**32], [0], [1.0]), OverflowError, OUT_OF_RANGE),
            (([2**32 - 1], [2**32 - 1], [1.0]), ValueError, "tree_idx 4294967295 out of range (0 trees)"),
        ],
    )
    def test_errors(self, model, args, exc, message):
        assert raised(lambda: model.add_leaf_corrections(*args), exc) == message

    def test_binding(self, model):
        assert raised(lambda: model.add_leaf_corrections(), TypeError) == (
            "VelloxModel.add_leaf_corrections() missing 3 required positional arguments: "
            "'tree_idx', 'node_idx', and 'delta'")
        assert vellox.VelloxModel.add_leaf_corrections.__text_signature__ == "($self, tree_idx, node_idx, delta)"


def test_methods_are_registered_in_table_order():
    table = [
        "fit", "fit_binned", "predict", "set_soft_predict_bandwidth", "predict_pruned",
        "predict_with_tree_mask", "tree_info", "tree_weights", "set_tree_weights", "task_name",
        "n_classes", "split_op_counts", "save_model", "load_model", "lookup_op_counts",
        "val_loss_history", "best_tree_count", "add_leaf_corrections", "leaf_indices",
        "predict_truncated", "n_trees", "feature_split_counts", "predict_checkpoints",
    ]
    present = [name for name in vars(vellox.VelloxModel) if name in table]
    assert present == [name for name in table if name in present]
    for name in GETTERS + ["set_tree_weights", "add_leaf_corrections"]:
        assert name in present


class TestBorrows:
    """Holding a borrow of the model from a callback shows which borrow each
    method takes (the probe's model type carries the same methods)."""

    @pytest.mark.parametrize("name", GETTERS)
    def test_getters_take_a_shared_borrow(self, probe, name):
        m = probe.new_model()
        expected = getattr(m, name)()
        assert m.probe_shared(lambda: getattr(m, name)()) == expected
        assert raised(lambda: m.probe_exclusive(lambda: getattr(m, name)()), RuntimeError) == (
            "Already mutably borrowed")

    @pytest.mark.parametrize(
        "call",
        [
            lambda m: m.set_tree_weights([]),
            lambda m: m.set_tree_weights("converted after the borrow"),
            lambda m: m.add_leaf_corrections([], [], []),
        ],
    )
    def test_editors_take_an_exclusive_borrow(self, probe, call):
        m = probe.new_model()
        assert raised(lambda: m.probe_shared(lambda: call(m)), RuntimeError) == "Already borrowed"
        assert raised(lambda: m.probe_exclusive(lambda: call(m)), RuntimeError) == "Already borrowed"
        # Given back on every path: the editor runs on its own afterwards.
        assert m.set_tree_weights([]) is None
        assert m.add_leaf_corrections([], [], []) is None
