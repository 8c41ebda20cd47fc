"""Small end-to-end example of vellox."""
import inspect

import vellox

model = vellox.VelloxModel(learning_rate=0.1, max_depth=4, seed=7)
params = inspect.signature(vellox.VelloxModel).parameters
print(f"VelloxModel built; it takes {len(params)} parameters, first: {list(params)[:3]}")
