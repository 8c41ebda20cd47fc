"""Pinned results: a fixed data set and seed must keep giving the same model,
bit for bit. An optimisation that changes any trained value fails here; a
deliberate change of results updates the pins together with its reason."""
import hashlib

import numpy as np
import pytest

import vellox


def _data(n_rows=6000, n_cols=12):
    # Built from integer arithmetic only, so no library version can change it.
    i = np.arange(n_rows * n_cols, dtype=np.uint64)
    u = ((i * np.uint64(6364136223846793005) + np.uint64(1442695040888963407)) >> np.uint64(11)).astype(np.float64)
    x = (u / 2.0**53).reshape(n_rows, n_cols) * 4.0 - 2.0
    x[::17, 3] = np.nan
    x[:, 7] = np.floor((x[:, 7] + 2.0) * 3.0)  # a categorical column with 12 codes
    y = np.sin(2.0 * x[:, 0]) + x[:, 1] * x[:, 2] + np.where(x[:, 7] % 3 == 0, 1.0, -0.5)
    y += 0.1 * np.cos(37.0 * x[:, 4] * x[:, 5])
    return x, y


CASES = {
    "regression": dict(task="regression"),
    "binary": dict(task="binary"),
    "poisson": dict(task="poisson"),
    "leafwise": dict(task="regression", grow_policy="leafwise", max_leaves=24),
}


def _digest(params, tmp_path):
    x, y = _data()
    if params["task"] == "binary":
        y = (y > 0.3).astype(np.float64)
    elif params["task"] == "poisson":
        y = np.floor(np.exp(0.5 * y))
    cat = [False] * 12
    cat[7] = True
    m = vellox.VelloxModel(learning_rate=0.1, max_depth=6, seed=11, cat_features=cat,
                           early_stopping_rounds=10, **params)
    m.fit(x[:4000], y[:4000], 60, eval_x=x[4000:5000], eval_y=y[4000:5000])
    path = tmp_path / "m.json"
    m.save_model(str(path))
    h = hashlib.sha256()
    h.update(path.read_bytes())
    h.update(m.predict(x[5000:]).tobytes())
    return h.hexdigest()


PINNED = {
    "binary": "5a02e6d86a11dcb49e9a9c3882b7648c8c5ccb13b95f6b01e1975cd9269c42e4",
    "leafwise": "cb10228bc4c841998efb03c0cf577b82422226099be977bd4c8af8ee667cd894",
    "poisson": "1cefed627d30768a4938262e2a38591e8c7308599e5db7593b2bfc26ad58b407",
    "regression": "c4627809db6368c08ca445fcccc7dffa885d8c98e88b2b37d4dcd13ba101fe2f",
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_trained_model_is_pinned(case, tmp_path):
    assert _digest(CASES[case], tmp_path) == PINNED[case]
