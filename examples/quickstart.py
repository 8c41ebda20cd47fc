"""Small end-to-end example of vellox: train a regression model with an
evaluation set and early stopping on data with missing values and a
categorical column, predict on held-out rows and report the test error, then
save the model to a file and load it back."""
import os
import tempfile

import numpy as np

import vellox

rng = np.random.default_rng(0)
n = 12000
x = rng.normal(size=(n, 6))
x[:, :2][rng.random((n, 2)) < 0.05] = np.nan  # missing values in two columns
x[:, 5] = rng.integers(0, 12, n)              # a categorical column (codes 0..11)
signal = (2.0 * np.nan_to_num(x[:, 0]) + np.sin(3.0 * np.nan_to_num(x[:, 1]))
          + np.where(x[:, 5] % 3 == 0, 1.0, -0.5) + 0.5 * np.nan_to_num(x[:, 2]) * np.nan_to_num(x[:, 3]))
y = signal + rng.normal(scale=0.5, size=n)

train, valid, test = slice(0, 8000), slice(8000, 10000), slice(10000, n)

model = vellox.VelloxModel(learning_rate=0.1, max_depth=6, seed=7,
                           cat_features=[False] * 5 + [True], early_stopping_rounds=20)
model.fit(x[train], y[train], 500, eval_x=x[valid], eval_y=y[valid])

pred = model.predict(x[test])
rmse = float(np.sqrt(np.mean((pred - y[test]) ** 2)))
baseline = float(np.sqrt(np.mean((np.mean(y[train]) - y[test]) ** 2)))
print(f"trees kept: {model.n_trees()} (best round {model.best_tree_count()} "
      f"of {len(model.val_loss_history())} trained)")
print(f"test RMSE: {rmse:.4f}  (noise level 0.5, constant prediction {baseline:.4f})")

# A saved model is one JSON file; the loaded model predicts bit for bit alike.
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "model.json")
    model.save_model(path)
    loaded = vellox.VelloxModel.load_model(path)
    same = loaded.predict(x[test]).tobytes() == pred.tobytes()
    print(f"saved {os.path.getsize(path)} bytes; loaded model predicts identically: {same}")
