"""Rounds of several trees and the features each tree may use: cyclic
schedules, column samples, feature views, main-effect stumps, negative
correlation and parallel rounds. Models are read back from their saved files
to see which features every tree splits on."""

import json

import numpy as np
import pytest

import vellox
from support import outputs_on_one_cpu_and_on_all
from test_loop_options import CHILD

NO_SPLIT = 2**32 - 2  # 4,294,967,294 and 4,294,967,295 mark leaves and score nodes

RNG = np.random.default_rng(4)
X = RNG.normal(size=(600, 5))
X[RNG.random(X.shape) < 0.03] = np.nan
XF = np.nan_to_num(X)
Y = 2 * XF[:, 0] + np.sin(XF[:, 1]) + 0.5 * XF[:, 2] * XF[:, 3] + RNG.normal(scale=0.2, size=600)
YB = (Y > np.median(Y)).astype(float)


def fitted(n_rounds=4, task="regression", **kw):
    m = vellox.VelloxModel(task=task, max_depth=kw.pop("max_depth", 3), learning_rate=0.3, seed=7, **kw)
    m.fit(X, YB if task == "binary" else Y, n_rounds)
    return m


def tree_features(m, tmp_path):
    path = str(tmp_path / "m.json")
    m.save_model(path)
    trees = json.load(open(path))["model"]["trees"]
    return [sorted({f for f in t["split_features"] if f < NO_SPLIT}) for t in trees]


@pytest.mark.parametrize("kw,per_round", [
    (dict(cyclic_features=True), 5),
    (dict(cyclic_features=True, cyclic_max_features_per_round=3), 3),
    (dict(cyclic_features=True, cyclic_max_features_per_round=3, bagging_temperature=0.5), 3),  # sequential
    (dict(cyclic_features=True, cyclic_max_features_per_round=1), 1),
])
def test_cyclic_tree_t_of_round_r_splits_on_feature_rT_plus_t(kw, per_round, tmp_path):
    m = fitted(**kw)
    feats = tree_features(m, tmp_path)
    assert len(feats) == 4 * per_round
    for i, used in enumerate(feats):
        r, t = divmod(i, per_round)
        assert set(used) <= {(r * per_round + t) % 5}


def test_adaptive_cyclic_rounds_visit_every_feature_once_then_revisit(tmp_path):
    m = fitted(cyclic_features=True, adaptive_cyclic_order=True, cyclic_feature_reuse=True, cyclic_revisit_trees=2)
    feats = tree_features(m, tmp_path)
    assert len(feats) == 4 * 7
    for r in range(4):
        visits = [f[0] for f in feats[7 * r:7 * r + 5] if f]
        assert len(visits) == len(set(visits))
        assert all(len(f) <= 1 for f in feats[7 * r:7 * r + 7])


def test_cyclic_partners_add_at_most_one_feature(tmp_path):
    feats = tree_features(fitted(cyclic_features=True, cyclic_partner_features=True), tmp_path)
    for i, used in enumerate(feats):
        assert len(used) <= 2
        assert (i % 5) in used or not used


@pytest.mark.parametrize("kw,most", [
    (dict(colsample_bytree=0.4, n_trees_per_round=3), 2),
    (dict(colsample_bytree=0.4, n_trees_per_round=3, bagging_temperature=0.3), 2),
    (dict(colsample_bytree=0.2), 1),
    (dict(colsample_bytree=0.5, n_trees_per_round=2, ncl_lambda=0.5), 2),
])
def test_column_samples_limit_every_tree(kw, most, tmp_path):
    feats = tree_features(fitted(**kw), tmp_path)
    assert all(len(f) <= most for f in feats)
    assert len({tuple(f) for f in feats}) > 1


def test_feature_views_rotate_with_round_and_tree(tmp_path):
    groups = [0, 1, 1, 2, 2]
    feats = tree_features(fitted(feature_view_groups=groups, n_trees_per_round=2), tmp_path)
    assert len(feats) == 8
    for i, used in enumerate(feats):
        r, t = divmod(i, 2)
        g = (t + 2 * r) % 2 + 1
        assert set(used) <= {f for f in range(5) if groups[f] in (0, g)}


def test_main_effect_rounds_grow_stumps():
    m = fitted(n_rounds=6, main_effect_interval=2, main_effect_depth=1, max_depth=4)
    info = m.tree_info()
    assert [splits for _, splits in info[1::2]] == [1, 1, 1]
    assert all(splits > 1 for _, splits in info[0::2])


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_a_round_of_identical_trees_predicts_like_one_tree(task):
    one = fitted(task=task, n_rounds=6)
    three = fitted(task=task, n_rounds=6, n_trees_per_round=3)
    assert three.n_trees() == 18
    np.testing.assert_allclose(three.predict(X), one.predict(X), rtol=0, atol=1e-12)


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_full_negative_correlation_boosts_between_the_trees_of_a_round(task):
    # One feature keeps the configured two trees. With lambda 1 the second
    # tree fits the gradients at margins that hold the first at half weight:
    # a round is two rounds at half the learning rate.
    x = X[:, :1]
    y = YB if task == "binary" else Y
    ncl = vellox.VelloxModel(task=task, n_trees_per_round=2, ncl_lambda=1.0, learning_rate=0.3, max_depth=3)
    ncl.fit(x, y, 3)
    plain = vellox.VelloxModel(task=task, learning_rate=0.15, max_depth=3)
    plain.fit(x, y, 6)
    assert ncl.predict(x).tobytes() == plain.predict(x).tobytes()
    half = vellox.VelloxModel(task=task, n_trees_per_round=2, ncl_lambda=0.5, learning_rate=0.3, max_depth=3)
    half.fit(x, y, 3)
    assert half.predict(x).tobytes() != plain.predict(x).tobytes()


def test_negative_correlation_rounds_grow_up_to_the_configured_trees():
    m = fitted(n_rounds=5, n_trees_per_round=4, ncl_lambda=0.5)
    assert 5 <= m.n_trees() <= 20
    assert np.all(np.isfinite(m.predict(X)))


@pytest.mark.parametrize("kw", [
    dict(n_trees_per_round=3, subsample_rate=0.7, colsample_bytree=0.6),
    dict(cyclic_features=True, adaptive_cyclic_order=True, cyclic_partner_features=True),
    dict(n_trees_per_round=3, ncl_lambda=0.4, adaptive_root_anchor=True, main_effect_interval=2),
])
def test_multi_tree_models_save_and_load(kw, tmp_path):
    m = fitted(**kw)
    path = str(tmp_path / "m.json")
    m.save_model(path)
    back = vellox.VelloxModel.load_model(path)
    assert back.predict(X).tobytes() == m.predict(X).tobytes()


def test_hetero_trees_vary_from_the_third_tree_of_a_round(tmp_path):
    two = dict(n_trees_per_round=2, subsample_rate=0.7)
    plain = fitted(**two)
    assert fitted(hetero_trees=True, **two).predict(X).tobytes() == plain.predict(X).tobytes()
    three = fitted(n_rounds=2, n_trees_per_round=3, hetero_trees=True)
    path = str(tmp_path / "h.json")
    three.save_model(path)
    trees = json.load(open(path))["model"]["trees"]
    # Tree 1 of each round is oblivious: both nodes of its second level split
    # on one feature; the model saves and loads like any other.
    for t in (trees[1], trees[4]):
        assert len(t["split_features"]) >= 3 and t["split_features"][1] == t["split_features"][2]
    assert vellox.VelloxModel.load_model(path).predict(X).tobytes() == three.predict(X).tobytes()


@pytest.mark.parametrize("opts", [
    '{"n_trees_per_round": 4, "subsample_rate": 0.7, "colsample_bytree": 0.5, "main_effect_interval": 2}',
    '{"n_trees_per_round": 5, "hetero_trees": true, "extra_trees": true}',
    '{"cyclic_features": true, "adaptive_cyclic_order": true, "cyclic_feature_reuse": true, '
    '"cyclic_partner_features": true}',
    '{"n_trees_per_round": 3, "ncl_lambda": 0.3, "adaptive_root_anchor": true, "feature_view_groups": [0, 1, 1, 2, 2, 3, 3, 1]}',
])
def test_multi_tree_model_is_the_same_on_one_cpu(opts):
    one, many = outputs_on_one_cpu_and_on_all(CHILD, opts)
    assert one == many


@pytest.mark.parametrize("task", ["regression", "multiclass"])
def test_a_loaded_diversity_penalty_trains_on_usage_weighted_columns(task, tmp_path):
    y = np.digitize(Y, [-1.0, 1.0]).astype(float) if task == "multiclass" else Y
    plain = vellox.VelloxModel(task=task, max_depth=3, learning_rate=0.3, seed=7, colsample_bytree=0.6)
    plain.fit(X, y, 4)
    path = tmp_path / "m.json"
    plain.save_model(str(path))
    record = json.loads(path.read_text())
    record["model"].update(diversity_penalty=3.0, diversity_decay=0.5)
    path.write_text(json.dumps(record))
    fits = []
    for _ in range(2):
        loaded = vellox.VelloxModel.load_model(str(path))
        loaded.fit(X, y, 6)
        loaded.save_model(str(tmp_path / "again.json"))
        usage = json.loads((tmp_path / "again.json").read_text())["model"]["feature_usage_ema"]
        assert len(usage) == 5 and all(0.0 <= u <= 1.0 for u in usage) and max(usage) > 0
        fits.append(loaded.predict(X).tobytes())
    assert fits[0] == fits[1]
    plain.fit(X, y, 6)
    assert fits[0] != plain.predict(X).tobytes()


@pytest.mark.parametrize("task,kw", [
    ("regression", dict(n_trees_per_round=3)),  # parallel rounds
    ("regression", dict(n_trees_per_round=3, bagging_temperature=1.0)),  # sequential rounds
    ("regression", dict(n_trees_per_round=3, ordered_boost=True, subsample_rate=0.7)),  # out-of-bag sums
    ("binary", dict(n_trees_per_round=2, class_weights=[1.0, 2.0])),
])
def test_a_loaded_sibling_block_correction_rescales_each_rounds_trees(task, kw, tmp_path):
    y = YB if task == "binary" else Y
    fit_x, fit_y, ex, ey = X[:450], y[:450], X[450:], y[450:]
    plain = vellox.VelloxModel(task=task, max_depth=3, learning_rate=0.3, seed=7, **kw)
    plain.fit(fit_x, fit_y, 2)
    path = tmp_path / "m.json"
    plain.save_model(str(path))
    record = json.loads(path.read_text())
    record["model"]["sibling_block_correction"] = 1.0
    path.write_text(json.dumps(record))
    fits = []
    for _ in range(2):
        m = vellox.VelloxModel.load_model(str(path))
        m.fit(fit_x, fit_y, 5, eval_x=ex, eval_y=ey)
        fits.append(m.predict(ex).tobytes())
    assert fits[0] == fits[1]
    plain.fit(fit_x, fit_y, 5, eval_x=ex, eval_y=ey)
    assert fits[0] != plain.predict(ex).tobytes()
    if task == "regression":
        # The evaluation margins follow the rescaled trees.
        assert m.val_loss_history()[-1] == pytest.approx(np.mean((m.predict(ex) - ey) ** 2), rel=1e-9)
    m.save_model(str(tmp_path / "again.json"))
    back = vellox.VelloxModel.load_model(str(tmp_path / "again.json"))
    assert back.predict(ex).tobytes() == m.predict(ex).tobytes()
