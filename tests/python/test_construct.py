import inspect
import math
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import vellox

REPO = pathlib.Path(__file__).resolve().parents[2]

# learning_rate first, max_depth second, then the record's declaration order;
# list and string defaults shown as "...".
EXPECTED_TEXT_SIGNATURE = (
    "(learning_rate=0.3, max_depth=6, subsample_rate=1.0, base_score=0.0, vertical_init=False, "
    "vertical_init_cycles=2, lambda_reg=1.0, gamma=0.0, min_child_weight=1.0, "
    "colsample_bytree=1.0, task=..., num_bins=256, seed=None, grow_policy=..., max_leaves=0, "
    "n_refine=0, n_leaf_splits=0, refine_every=0, early_stopping_rounds=0, eval_metric=..., "
    "verbose=0, l1_reg=0.0, refine_alpha=1.0, honest=False, honest_fraction=0.5, "
    "honest_arbitration=False, feature_gain_prior=..., thermal=0.0, thermal_n_exp=0.5, "
    "thermal_depth_gamma=1.0, stein_leaves=False, stein_levels=False, colsample_bylevel=1.0, "
    "n_trees_per_round=1, cat_features=..., grad_clip=0.0, random_strength=0.0, "
    "bagging_temperature=0.0, huber_delta=0.0, cat_smooth=0.0, cat_lookup_smooth=0.0, "
    "monotone_constraints=..., max_cat_bins=0, leaf_linear=False, leaf_quadratic=False, "
    "leaf_correction=0, grad_momentum=0.0, gain_penalty=0.0, split_pessimism=0.0, "
    "cat_audit_strength=0.0, split_contrast_penalty=0.0, signal_gate=0.0, "
    "supervised_bins=False, fold_ordered=0, cat_fold_evidence=False, cfe_max_pairs=12, "
    "cfe_max_triples=8, cfe_max_quads=6, cfe_smooth=20.0, cfe_demote_raw=True, "
    "cfe_demote_min_card=64, self_score_splits=False, hetero_trees=False, dart_rate=0.0, "
    "max_delta_step=0.0, main_effect_interval=0, main_effect_depth=1, cyclic_features=False, "
    "cyclic_max_features_per_round=0, auto_interactions=False, auto_cat_interactions=False, "
    "max_interaction_features=20, lambda_schedule=0.0, use_bootstrap=False, extra_trees=False, "
    "label_smooth=0.0, multi_output_tree=False, multiclass_pair_sequence=False, "
    "complement_debias_mode=0, phase_schedule=..., ncl_lambda=0.0, adaptive_cyclic_order=False, "
    "cyclic_partner_features=False, cyclic_partner_min_pressure_ratio=0.0, "
    "cyclic_partner_bins=8, cyclic_feature_reuse=False, cyclic_revisit_trees=0, "
    "adaptive_root_anchor=False, sparse_oblique_splits=False, interval_splits=False, "
    "adam_beta2=0.0, adam_eps=1e-8, ortho_alpha=0.0, split_criterion=..., rank_mix_alpha=0.0, "
    "rank_mix_start_frac=0.0, rank_pair_temperature=1.0, binary_focus_gamma=0.0, "
    "binary_focus_end_frac=0.0, residual_focus_alpha=0.0, residual_focus_max_scale=2.0, "
    "residual_focus_mode=..., residual_focus_hessian_mode=..., "
    "residual_focus_redescend_tau=0.0, feature_view_groups=..., leaf_trim_pct=0.0, "
    "leaf_median=False, leaf_median_blend=0.0, leaf_mad_clip=0.0, "
    "leaf_adaptive_blend_kappa=0.0, ordered_boost=False, goss_top_rate=0.0, "
    "goss_other_rate=0.0, keep_all_trees=False, corrective_block_refit=False, "
    "corrective_blocks=16, corrective_lambda=1.0, corrective_blend=1.0, "
    "corrective_audit_fraction=0.0, leaf_eb=False, leaf_eb_min_trees=10, leaf_eb_scale=1.0, "
    "leaf_sibling_smooth=0.0, hierarchical_shrinkage=0.0, multiclass_coupled_leaves=False, "
    "class_weights=..., adaptive_leaf_experts=False, adaptive_cat_lookup_smooth=False, "
    "cat_offset_smooth=0.0, cat_offset_passes=0, expert_leaf_admission=False, "
    "expert_min_leaf=64, newton_decrement_cap=0.0, lookahead_alpha=0.0, "
    "sign_confidence_gamma=0.0, soft_predict_bandwidth=0.0, soft_leaf_bandwidth=0.0, "
    "soft_leaf_passes=1, leaf_var_shrink=0.0, jensen_train_temp=1.0, jit_catpair_enabled=False, "
    "jit_catpair_top_k=4, jit_catpair_k_buckets=8, jit_catpair_min_node_rows=512, "
    "jit_catpair_max_node_depth=2, jit_catpair_gain_margin=1.05, jit_ltso_enabled=False)"
)


def record_parameter_order():
    text = (REPO / "src/model/model_fields.def").read_text()
    names = re.findall(r"^VX_FIELD\(PARAM, .*?, (\w+), ", text, flags=re.M)
    return ["learning_rate", "max_depth"] + [n for n in names if n not in ("learning_rate", "max_depth")]


class TestSignature:
    def test_text_signature_lists_every_parameter_with_its_default(self):
        assert vellox.VelloxModel.__text_signature__ == EXPECTED_TEXT_SIGNATURE
        # The signature heads the class docstring; the doc after it is empty.
        assert vellox.VelloxModel.__doc__ == ""

    def test_inspect_signature_follows_the_record_order(self):
        params = inspect.signature(vellox.VelloxModel).parameters
        assert len(params) == 147
        assert list(params) == record_parameter_order()
        for p in params.values():
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
            assert p.default is not inspect.Parameter.empty
        assert params["seed"].default is None
        assert params["task"].default is Ellipsis
        assert params["cat_features"].default is Ellipsis
        assert params["adam_eps"].default == 1e-8
        assert params["cfe_demote_raw"].default is True

    def test_dataset_signature_and_doc(self):
        assert str(inspect.signature(vellox.VelloxDataset)) == (
            "(x, y, cat_features=Ellipsis, num_bins=256, max_cat_bins=0, eval_x=None, eval_y=None, "
            "split_pessimism=0.0)"
        )
        assert "identical bins" in vellox.VelloxDataset.__doc__


class TestModuleSurface:
    def test_types_are_qualified_and_fault_type_is_hidden(self):
        assert vellox.VelloxModel.__module__ == "vellox"
        assert vellox.VelloxModel.__name__ == "VelloxModel"
        assert vellox.VelloxDataset.__module__ == "vellox"
        assert not hasattr(vellox, "InternalFault")

    def test_dataset_can_be_instantiated(self):
        assert vellox.VelloxDataset(np.zeros((2, 2)), np.zeros(2)).n_rows == 2

    def test_import_and_construction_do_not_import_numpy(self):
        code = (
            "import sys, vellox\n"
            "vellox.VelloxModel(vertical_init=True, cat_features=[True], learning_rate=0.1)\n"
            "assert 'numpy' not in sys.modules, 'numpy imported eagerly'\n"
        )
        subprocess.run([sys.executable, "-c", code], check=True)


# Values that every parameter kind accepts (conversion never rejects a value
# for its range, only for its Python type or integer width).
ACCEPTED = [
    {},
    {"learning_rate": 1},  # int through the float conversion
    {"learning_rate": np.float32(0.25)},
    {"learning_rate": math.nan, "gain_penalty": -1.0, "dart_rate": math.inf},
    {"max_depth": np.int64(3)},
    {"max_depth": True},  # bool is an int for the index protocol
    {"seed": None},
    {"seed": 0},
    {"seed": 2**64 - 1},
    {"vertical_init": np.bool_(True)},
    {"vertical_init": np.True_, "honest": False},
    {"cat_features": [True, np.bool_(False)]},
    {"cat_features": (False,)},
    {"cat_features": np.array([True, False])},
    {"monotone_constraints": [1, -1, 0, 127, -128]},
    {"monotone_constraints": np.array([1, -1], dtype=np.int64)},
    {"feature_view_groups": [0, 2**32 - 1]},
    {"class_weights": [1, 2.5, np.float64(3.0)]},
    {"feature_gain_prior": range(3)},
    {"complement_debias_mode": 9, "jit_catpair_k_buckets": 255},
    {"jit_catpair_k_buckets": 0},
    {"task": "Leafwise-not-a-task", "phase_schedule": ""},
]


@pytest.mark.parametrize("kwargs", ACCEPTED, ids=[str(k) for k in ACCEPTED])
def test_accepted_arguments(kwargs):
    assert isinstance(vellox.VelloxModel(**kwargs), vellox.VelloxModel)


def test_first_positional_argument_is_learning_rate():
    vellox.VelloxModel(0.5)
    with pytest.raises(TypeError) as e:
        vellox.VelloxModel("fast")
    assert str(e.value) == "argument 'learning_rate': must be real number, not str"
    with pytest.raises(TypeError) as e:
        vellox.VelloxModel(0.5, 6.0)
    assert str(e.value).startswith("argument 'max_depth': ")


OUT_OF_RANGE = "out of range integral type conversion attempted"

# (args, kwargs, exception type, exact message)
REJECTED = [
    ((), {"bogus": 1}, TypeError, "VelloxModel.__new__() got an unexpected keyword argument 'bogus'"),
    ((0.1,), {"learning_rate": 0.2}, TypeError,
     "VelloxModel.__new__() got multiple values for argument 'learning_rate'"),
    ((0.1,) * 148, {}, TypeError,
     "VelloxModel.__new__() takes from 0 to 147 positional arguments but 148 were given"),
    ((), {"max_depth": 6.0}, TypeError,
     "argument 'max_depth': 'float' object cannot be interpreted as an integer"),
    ((), {"max_depth": -1}, OverflowError, "can't convert negative int to unsigned"),
    ((), {"seed": -1}, OverflowError, "can't convert negative int to unsigned"),
    ((), {"num_bins": 2**64}, OverflowError, "int too big to convert"),
    ((), {"seed": "1"}, TypeError, "argument 'seed': 'str' object cannot be interpreted as an integer"),
    ((), {"vertical_init": 1}, TypeError, "argument 'vertical_init': 'int' object is not an instance of 'bool'"),
    ((), {"vertical_init": None}, TypeError, "argument 'vertical_init': 'None' is not an instance of 'bool'"),
    ((), {"task": 1}, TypeError, "argument 'task': 'int' object is not an instance of 'str'"),
    ((), {"learning_rate": None}, TypeError, "argument 'learning_rate': must be real number, not NoneType"),
    ((), {"cat_features": "ab"}, TypeError, "argument 'cat_features': Can't extract `str` to a list"),
    ((), {"cat_features": 5}, TypeError, "argument 'cat_features': 'int' object is not an instance of 'Sequence'"),
    ((), {"cat_features": {True}}, TypeError,
     "argument 'cat_features': 'set' object is not an instance of 'Sequence'"),
    ((), {"cat_features": [True, 1]}, TypeError,
     "argument 'cat_features': 'int' object is not an instance of 'bool'"),
    ((), {"class_weights": [1.0, "a"]}, TypeError, "argument 'class_weights': must be real number, not str"),
    ((), {"monotone_constraints": [200]}, OverflowError, OUT_OF_RANGE),
    ((), {"monotone_constraints": [-129]}, OverflowError, OUT_OF_RANGE),
    ((), {"monotone_constraints": [1.0]}, TypeError,
     "argument 'monotone_constraints': 'float' object cannot be interpreted as an integer"),
    ((), {"feature_view_groups": [-1]}, OverflowError, OUT_OF_RANGE),
    ((), {"feature_view_groups": [2**32]}, OverflowError, OUT_OF_RANGE),
    ((), {"complement_debias_mode": 256}, OverflowError, OUT_OF_RANGE),
    ((), {"complement_debias_mode": -1}, OverflowError, OUT_OF_RANGE),
    ((), {"jit_catpair_k_buckets": 300}, OverflowError, OUT_OF_RANGE),
    ((), {"jit_catpair_k_buckets": 2**70}, OverflowError, "Python int too large to convert to C long"),
]


@pytest.mark.parametrize("args,kwargs,exc,message", REJECTED, ids=[r[3][:60] for r in REJECTED])
def test_rejected_arguments(args, kwargs, exc, message):
    with pytest.raises(exc) as e:
        vellox.VelloxModel(*args, **kwargs)
    assert type(e.value) is exc
    assert str(e.value) == message
    if message.startswith("argument '"):
        # The conversion's own TypeError is kept as the cause.
        cause = e.value.__cause__
        assert type(cause) is TypeError
        assert message.endswith(str(cause))
    else:
        assert e.value.__cause__ is None


def test_first_failing_argument_in_signature_order_wins():
    # max_depth precedes vertical_init in the signature, whatever the keyword order.
    with pytest.raises(TypeError, match="^argument 'max_depth'"):
        vellox.VelloxModel(vertical_init=1, max_depth=1.5)


def test_models_are_independent_objects():
    a = vellox.VelloxModel(seed=1)
    b = vellox.VelloxModel(seed=1)
    assert a is not b and type(a) is type(b) is vellox.VelloxModel
    del a, b


def test_types_outlive_a_reimport_of_the_module():
    import importlib

    saved = sys.modules.pop("vellox")
    try:
        again = importlib.import_module("vellox")
        assert again is not saved
        assert again.VelloxModel is saved.VelloxModel
        assert again.VelloxDataset is saved.VelloxDataset
        again.VelloxModel(max_depth=2)
    finally:
        sys.modules["vellox"] = saved
