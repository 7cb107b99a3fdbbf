"""Trains and applies linear models on data made here, with both deliverables."""
import importlib
import sys

import numpy as np


def available(mod, name):
    try:
        getattr(mod, name)()
    except Exception as e:  # noqa: BLE001 - probing the method table
        return "is not available yet" not in str(e)
    return True


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2000, 20)).astype(np.float32)
    w = rng.normal(size=20)
    y = np.where(X @ w + 0.3 * rng.normal(size=2000) > 0, 1.0, -1.0).astype(np.float32)
    for name in ("libdravikcore_avx2", "libdravikcore"):
        mod = importlib.import_module(name)
        print(f"{name}: {mod.get_gpu_count()} GPU(s)")
        if not available(mod, "lr_fit"):
            print("  linear models are not built yet")
            continue
        from demo_linear import run_linear  # noqa: E402

        run_linear(mod, X, y)
    return 0


if __name__ == "__main__":
    sys.exit(main())
