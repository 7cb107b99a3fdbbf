"""Trains and applies linear models with both deliverables, comparing their
models bit for bit, and decision trees, random forests and boosters with the
AVX2 deliverable, on data made here; with the AVX2 deliverable too, enriches a
transaction stream with graph features, imports LightGBM and XGBoost models
and sends forests and boosters through PMML and back.

Run through scripts/run_demo.sh, which builds the modules into build/lib first.
"""
import importlib
import os
import sys
import time

# OpenMP teams (ours and the peers') sleep instead of spinning while they
# wait: on a machine whose cores are busy elsewhere, spinning teams stall.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "lib"))

NO_U32 = np.zeros(0, np.uint32)
TITLE = 37  # width of the first column of the result rows
NO_U64 = np.zeros(0, np.uint64)
# A linear model depends on the solver's thread count, and n_threads 0 means
# every hardware thread of the machine: a fixed count gives the same table on
# every machine (two, the fewest cores the demo is run on).
LINEAR_THREADS = 2


def fit(mod, method, X, y, *, lam, primal, selector="", threads=LINEAR_THREADS, add_bias=1, epochs=200, tol=1e-4):
    """Dense fit: primal solvers take the data feature by feature. Regression
    trains one model on the targets as they are (no label analysis)."""
    n, d = X.shape
    single = 1 if method == "linear_fit" else 0
    data = np.ascontiguousarray(X.T if primal else X, np.float32).ravel()
    args = (epochs, lam, 0.0, 0, 0, 0, threads, int(primal), n, d, n * d, NO_U64, NO_U32, data, y.copy(),
            0, 0, 0, NO_U32, b"", 0, selector, tol, 1, 0, 0.1, 10, 1.0, 1.0, single, add_bias, 1.0, "")
    models, history, _nz, n_iter, info = getattr(mod, method)(*args)
    return models, history[0], n_iter, info


def predict(mod, method, X, models, add_bias=1):
    n, d = X.shape
    data = np.ascontiguousarray(X, np.float32).ravel()
    return getattr(mod, method)(n, d, NO_U64, NO_U32, data, models, b"", 0, models.shape[1], 2, 1, 0, add_bias, 1.0)


def median_fit_ms(mods, fit_name, X, y, kw, repeats=3):
    """Median wall time of repeated fits per module, the modules taken in turn."""
    times = {mod.__name__: [] for mod in mods}
    for _ in range(repeats):
        for mod in mods:
            t0 = time.perf_counter()
            fit(mod, fit_name, X, y, **kw)
            times[mod.__name__].append((time.perf_counter() - t0) * 1000)
    return [float(np.median(times[mod.__name__])) for mod in mods]


def primal_objective(loss, X, y_pm, model, lam):
    """sum of the examples' losses + lambda/2 |w|^2, the bias weight (on a feature of 1) included."""
    margin = y_pm * (X.astype(np.float64) @ model[:-1] + model[-1])
    losses = np.logaddexp(0.0, -margin) if loss == "logistic" else np.maximum(0.0, 1.0 - margin)
    return losses.sum() + 0.5 * lam * (model @ model)


def main():
    rng = np.random.default_rng(0)
    n, d = 20000, 50
    X = rng.normal(size=(n, d)).astype(np.float32)
    w = rng.normal(size=d)
    y_cls = np.where(X @ w + 0.5 * rng.normal(size=n) > 0, 1.0, 0.0).astype(np.float32)
    y_reg = (X @ w + 0.1 * rng.normal(size=n)).astype(np.float32)
    train, test = slice(0, 15000), slice(15000, n)
    y_pm = np.where(y_cls > 0, 1.0, -1.0).astype(np.float32)

    # (title, fit, predict, labels, loss of the dual solvers' primal, arguments)
    cases = [
        ("logistic regression, dual", "lr_fit", "lr_predict_proba", y_cls, "logistic", dict(lam=1.0, primal=False)),
        ("logistic regression, L1 primal", "lr_fit", "lr_predict_proba", y_cls, None,
         dict(lam=5.0, primal=True, selector="l1")),
        ("linear SVM, hinge, dual", "svm_fit", "svm_decision_function", y_pm, "hinge",
         dict(lam=1.0, primal=False, selector="hinge")),
        ("ridge regression, primal", "linear_fit", "linear_predict", y_reg, None, dict(lam=1.0, primal=True)),
    ]
    peers = linear_peers(X[train], X[test], y_cls[train], y_cls[test], y_reg[train], y_reg[test])
    mods = [importlib.import_module(name) for name in ("libdravikcore_avx2", "libdravikcore")]
    print(f"== linear models: {train.stop:,} training and {n - train.stop:,} test examples of {d} features, "
          f"at most 200 epochs, tol 1e-4, {LINEAR_THREADS} threads (GPUs: {mods[0].get_gpu_count()})")
    print("   A fit converges when an epoch changes the model by less than tol and its primal objective P is")
    print("   within 10 tol of a lower bound D on the optimum (P - D <= 10 tol D), so within 10 tol of the optimum;")
    print("   else it ends at the epoch limit. Either way the model is the solver's last one. D comes from the dual")
    print("   variables of a dual fit, from the loss derivatives of a primal one (docs/methods.md, lr_fit).")
    print("   Dual solvers minimise the dual objective with its sign turned: below 0, it falls towards minus the")
    print("   optimum. The gap shown, P over minus that, less 1, bounds how far the model is from the optimum. It is")
    print("   the stop's gap for the SVM; for the logistic loss, whose box keeps the dual variables off its ends,")
    print("   the stop takes a higher D, the dual objective with the variables at the ends released (docs/methods.md,")
    print("   lr_fit), so a converged logistic fit may show more than 10 tol. Fit times: median of 3.")
    print(f"  {'model':31s} {'epochs':15s} {'objective':47s} {'test score':34s} {'fit ms: AVX2  generic':>21s}")
    same = True
    for (title, fit_name, pred_name, y, loss, kw), peer in zip(cases, peers):
        fits = [fit(mod, fit_name, X[train], y[train], **kw) for mod in mods]
        models, hist, n_iter, _info = fits[0]
        same = same and all(np.array_equal(models, other[0]) for other in fits[1:])
        pred = predict(mods[0], pred_name, X[test], models)
        if fit_name == "linear_fit":
            labels = np.ascontiguousarray(y[test])
            score = f"MSE {mods[0].mean_squared_error(labels.size, labels, b'', 0, pred):.4f}"
        else:
            cut = 0.5 if fit_name == "lr_fit" else 0.0
            score = f"accuracy {((pred > cut) == (y[test] > 0)).mean():.4f}"
        epochs = f"{n_iter} ({'converged' if n_iter < 200 else 'the limit'})"
        if loss is None:
            objective = f"primal {hist['train_obj']:.4e}"
        else:
            primal = primal_objective(loss, X[train], y_pm[train], models[0], kw["lam"])
            gap = primal / -hist["train_obj"] - 1
            objective = f"dual {hist['train_obj']:.4e}, primal {primal:.4e}, gap {gap:.1e}"
        ms = median_fit_ms(mods, fit_name, X[train], y[train], kw)
        print(f"  {title:31s} {epochs:15s} {objective:47s} {score + ' (' + peer + ')':34s} {ms[0]:12.1f} {ms[1]:8.1f}")
    print(f"  models of the two builds equal bit for bit: {same}")
    trees(X, y_cls, train, test)
    graph_features(importlib.import_module("libdravikcore_avx2"))
    forest(X, y_cls, train, test)
    boosting()
    model_exchange()
    return 0


def linear_peers(Xtr, Xte, ytr, yte, rtr, rte):
    """scikit-learn's held-out scores of the same four models, as the demo's cases list them."""
    import warnings

    from sklearn.exceptions import ConvergenceWarning
    from sklearn.linear_model import LogisticRegression, Ridge
    from sklearn.svm import LinearSVC

    acc = lambda model: f"scikit-learn {(model.fit(Xtr, ytr).predict(Xte) == yte).mean():.4f}"  # noqa: E731
    mse = ((Ridge(alpha=1.0).fit(Xtr, rtr).predict(Xte) - rte) ** 2).mean()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # its iteration limit, as ours
        return [acc(LogisticRegression(C=1.0, max_iter=1000)),
                acc(LogisticRegression(penalty="l1", C=0.2, solver="liblinear")),
                acc(LinearSVC(loss="hinge", C=1.0, dual=True, max_iter=10000, random_state=0)),
                f"scikit-learn {mse:.4f}"]


def trees(X, y, train, test):
    """One decision tree, exact and histogram split search, against scikit-learn."""
    from sklearn.tree import DecisionTreeClassifier

    mod = importlib.import_module("libdravikcore_avx2")
    Xtr, Xte = np.ascontiguousarray(X[train]), np.ascontiguousarray(X[test])
    ytr = np.ascontiguousarray(y[train])
    n, d = Xtr.shape
    print(f"== decision trees: depth 8, {n:,} training and {len(Xte):,} test examples of {d} features "
          "(libdravikcore_avx2)")
    t0 = time.perf_counter()
    sk = DecisionTreeClassifier(max_depth=8, random_state=0).fit(Xtr, ytr)
    t_sk = time.perf_counter() - t0
    sk_acc = (sk.predict(Xte) == (y[test] > 0)).mean()
    print(f"  {'scikit-learn':{TITLE}s} fit {t_sk * 1000:8.1f} ms  test accuracy {sk_acc:.4f}")
    for title, hist in (("exact split search", 0), ("histogram split search (256 bins)", 1)):
        cap = mod.model_allocate()
        t0 = time.perf_counter()
        importances = mod.dtc_fit("classification", "gini", 8, 1, 0, 0, 0, 0, hist, 256, 0, 0, n, d, 2, NO_U64, NO_U32,
                                  Xtr.ravel(), ytr, np.zeros(0, np.float32), cap)
        secs = time.perf_counter() - t0
        proba = mod.dtc_predict(Xte.shape[0], d, NO_U64, NO_U32, Xte.ravel(), 0, 1, 2, cap)
        acc = ((proba > 0.5) == (y[test] > 0)).mean()
        top = ", ".join(f"x{i}" for i in np.argsort(-importances)[:3])
        print(f"  {title:{TITLE}s} fit {secs * 1000:8.1f} ms  test accuracy {acc:.4f} (scikit-learn {sk_acc:.4f})  "
              f"top features {top}")


def graph_features(mod, n_background=200_000, n_accounts=50_000, n_rings=500, batch=10_000):
    """Streams transactions with planted money-laundering rings through the graph
    features and reports how well the temporal-cycle counts separate ring edges
    from the background, and the throughput."""
    rng = np.random.default_rng(1)
    t_end = n_background                                   # one transaction per second
    bg = np.column_stack([rng.integers(0, n_accounts, (n_background, 2)), rng.integers(0, t_end, n_background),
                          rng.lognormal(5, 1.5, n_background), np.zeros(n_background)])
    rings = []
    for r in range(n_rings):                               # 3 to 5 accounts, money passed on within hours
        k = int(rng.integers(3, 6))
        accts = rng.choice(n_accounts, k, replace=False)
        t0, amount = int(rng.integers(0, t_end - 5 * 3600)), rng.lognormal(8, 1)
        rings += [(accts[i], accts[(i + 1) % k], t0 + 3600 * i, amount * 0.98 ** i, r + 1) for i in range(k)]
    edges = np.vstack([bg, np.array(rings)])
    edges = edges[np.argsort(edges[:, 2], kind="stable")]
    rows = np.column_stack([np.arange(len(edges)), edges[:, :4]])  # id, source, target, time, amount
    ring = edges[:, 4].astype(int)                         # 0: background

    h = mod.gf_allocate()
    mod.gf_set_params(h, {"time_window": 24 * 3600, "num_threads": os.cpu_count(),
                          "fan": 1, "fan_tw": 6 * 3600, "fan_bins": [2, 5, 10],
                          "scatter-gather": 1, "scatter-gather_tw": 6 * 3600, "scatter-gather_bins": [2, 5],
                          "temp-cycle": 1, "temp-cycle_tw": 12 * 3600, "temp-cycle_bins": [2, 3, 4, 5, 6]})
    n_feat = mod.gf_get_num_engineered_features(h)
    out = np.empty((len(rows), rows.shape[1] + n_feat))
    t0 = time.perf_counter()
    for s in range(0, len(rows), batch):
        mod.gf_transform(h, rows[s:s + batch], out[s:s + batch])
    secs = time.perf_counter() - t0
    # A ring is flagged on the transaction that closes it (earlier ones left in earlier batches).
    cycles = out[:, -5:].sum(axis=1) > 0                   # the temporal-cycle columns
    flagged = np.unique(ring[cycles & (ring > 0)]).size
    print(f"== graph features ({mod.__name__}): {len(rows):,} transactions, {n_rings} planted rings, "
          f"{n_feat} engineered columns")
    # Each batch spans less than the shortest window, so no window is stretched by a batch.
    span = max(rows[min(s + batch, len(rows)) - 1, 3] - rows[s, 3] for s in range(0, len(rows), batch))
    print(f"  {len(rows) / secs:,.0f} transactions/s in batches of {batch:,} (at most {span / 3600:.1f} h of the "
          f"stream each, within the 6 h windows)")
    print(f"  temporal cycles flag {flagged / n_rings:.1%} of the rings and {cycles[ring == 0].mean():.3%} of the "
          "other transactions")
def forest(X, y, train, test):
    """A random forest of 100 trees against scikit-learn's, plain and compressed for prediction."""
    from sklearn.ensemble import RandomForestClassifier

    mod = importlib.import_module("libdravikcore_avx2")
    Xtr, Xte = np.ascontiguousarray(X[train]), np.ascontiguousarray(X[test])
    ytr, yte = np.ascontiguousarray(y[train]), y[test] > 0
    n, d = Xtr.shape
    m = Xte.shape[0]
    mf = int(np.sqrt(d))
    print(f"== random forest: 100 trees, depth 10, {mf} features per split, the same {n:,} training and {m:,} test "
          "examples (libdravikcore_avx2)")
    t0 = time.perf_counter()
    sk = RandomForestClassifier(n_estimators=100, max_depth=10, max_features=mf, n_jobs=-1, random_state=0).fit(Xtr, ytr)
    t_sk = time.perf_counter() - t0
    t0 = time.perf_counter()
    sk_acc = (sk.predict(Xte) == yte).mean()
    p_sk = time.perf_counter() - t0
    print(f"  {'scikit-learn':{TITLE}s} fit {t_sk * 1000:8.1f} ms  predict {p_sk * 1000:7.1f} ms  "
          f"test accuracy {sk_acc:.4f}")
    cap = mod.model_allocate()
    t0 = time.perf_counter()
    mod.rfc_fit("classification", 100, "gini", 10, 1, mf, 1, 0, 0, 0, 1, 256, 0, NO_U32, 0, n, d, 2, NO_U64, NO_U32,
                Xtr.ravel(), ytr, np.zeros(0, np.float32), cap)
    t_fit = time.perf_counter() - t0
    t0 = time.perf_counter()
    proba, _ = mod.rfc_predict(m, d, 0, NO_U64, NO_U32, Xte.ravel(), 1, 2, 0, cap)
    p_plain = time.perf_counter() - t0
    # Compress for fast prediction: the forest is kept in the cache under an id.
    cid, _ = mod.rfc_optimize_trees(n, d, Xtr.ravel(), 0, cap, None)
    t0 = time.perf_counter()
    fast, _ = mod.rfc_predict(m, d, 0, NO_U64, NO_U32, Xte.ravel(), 1, 2, cid, cap)
    p_fast = time.perf_counter() - t0
    mod.rfc_delete(cid)
    print(f"  {'ours, histogram split search':{TITLE}s} fit {t_fit * 1000:8.1f} ms  predict {p_plain * 1000:7.1f} ms  "
          f"test accuracy {((proba > 0.5) == yte).mean():.4f} (scikit-learn {sk_acc:.4f})")
    print(f"  {'ours, compressed':{TITLE}s} {'':15s}  predict {p_fast * 1000:7.1f} ms  "
          f"largest difference to the plain forest {np.abs(fast - proba).max():.1e}")


def boosting():
    """Gradient boosting with histogram trees against XGBoost, and the raw
    margins of exact trees beside XGBoost's."""
    import xgboost as xgb

    mod = importlib.import_module("libdravikcore_avx2")
    rng = np.random.default_rng(1)
    n, d = 10000, 10
    X = rng.normal(size=(n, d)).astype(np.float32)
    y = (X[:, 0] * X[:, 1] + np.sin(2 * X[:, 2]) + 0.5 * X[:, 3] ** 2 + 0.3 * rng.normal(size=n) > 0.5)
    y = y.astype(np.float32)
    Xtr, ytr, Xte, yte = X[:7500], y[:7500], X[7500:], y[7500:]
    print(f"== gradient boosting: 100 rounds, depth 5, learning rate 0.2, {len(Xtr):,} training and {len(Xte):,} "
          f"test examples of {d} features (libdravikcore_avx2)")

    def ours(hist, rounds, depth, weights):
        cap = mod.model_allocate()
        t0 = time.perf_counter()
        mod.booster_fit(dict(num_round=rounds, objective="logloss", min_max_depth=depth, max_max_depth=depth,
                             learning_rate=0.2, num_threads=0), dict(use_histograms=hist, hist_nbins=256), {}, {},
                        len(Xtr), d, NO_U64, NO_U32, Xtr.ravel(), ytr, 0, 0, NO_U64, NO_U32, np.zeros(0, np.float32),
                        np.zeros(0, np.float32), weights, np.zeros(0, np.float32), 2, NO_U32, 1, cap)
        secs = time.perf_counter() - t0
        proba, _ = mod.booster_predict(len(Xte), d, 0, NO_U64, NO_U32, Xte.ravel(), 1, 2, 0, cap)
        return secs, proba

    params = dict(objective="binary:logistic", tree_method="hist", max_depth=5, eta=0.2, max_bin=256, reg_lambda=0.0,
                  min_child_weight=0, base_score=0.5)
    t0 = time.perf_counter()
    bst = xgb.train(params, xgb.DMatrix(Xtr, label=ytr), 100)
    secs = time.perf_counter() - t0
    xgb_acc = ((bst.predict(xgb.DMatrix(Xte)) > 0.5) == yte).mean()
    print(f"  {'XGBoost, hist':{TITLE}s} fit {secs * 1000:8.1f} ms  test accuracy {xgb_acc:.4f}")
    secs, proba = ours(True, 100, 5, np.zeros(0, np.float32))
    print(f"  {'ours, histogram trees':{TITLE}s} fit {secs * 1000:8.1f} ms  test accuracy {((proba > 0.5) == yte).mean():.4f} "
          f"(XGBoost {xgb_acc:.4f})")
    # Exact trees build XGBoost's exact trees: compare raw margins. Continuous
    # weights keep split gains from tying exactly, where the two break ties
    # differently.
    w = rng.uniform(0.5, 1.5, len(Xtr)).astype(np.float32)
    _, proba = ours(False, 20, 3, w)
    bst = xgb.train(dict(params, tree_method="exact", max_depth=3), xgb.DMatrix(Xtr, label=ytr, weight=w), 20)
    diff = np.abs(np.log(proba / (1 - proba)) - bst.predict(xgb.DMatrix(Xte), output_margin=True)).max()
    print(f"  {'exact trees, 20 rounds, depth 3':{TITLE}s} largest margin difference to XGBoost exact: {diff:.1e}")


def model_exchange():
    """A LightGBM and an XGBoost model imported and applied beside their
    producers, and a forest and a booster of ours through PMML and back."""
    import tempfile

    import lightgbm as lgb
    import xgboost as xgb

    mod = importlib.import_module("libdravikcore_avx2")
    rng = np.random.default_rng(2)
    n, d = 20000, 10
    X = rng.normal(size=(n, d)).astype(np.float32)
    y = (X[:, 0] * X[:, 1] + np.sin(2 * X[:, 2]) + 0.5 * X[:, 3] ** 2 + 0.3 * rng.normal(size=n) > 0.5)
    y = y.astype(np.float32)
    Xtr, ytr, Xte = X[:15000], y[:15000], X[15000:]
    print(f"== model import and export: models of {len(Xtr):,} examples of {d} features, {len(Xte):,} rows predicted "
          "(libdravikcore_avx2)")

    def predict(cap, rows, proba, kind="booster"):
        fn = mod.booster_predict if kind == "booster" else mod.rfc_predict
        t0 = time.perf_counter()
        out, _ = fn(len(rows), d, 0, NO_U64, NO_U32, rows.ravel(), proba, 2, 0, cap)
        return out, time.perf_counter() - t0

    with tempfile.TemporaryDirectory() as tmp:
        # The peers train on two threads: many short parallel regions on a
        # busy machine would otherwise take most of the demo's time.
        peers = [
            ("LightGBM, 200 trees of 31 leaves", "lightgbm", "model.txt",
             lgb.LGBMClassifier(n_estimators=200, num_leaves=31, verbose=-1, n_jobs=2).fit(Xtr, ytr)),
            ("XGBoost, 200 trees of depth 6", "xgb_json", "model.json",
             xgb.XGBClassifier(n_estimators=200, max_depth=6, tree_method="hist", n_jobs=2).fit(Xtr, ytr)),
        ]
        for title, fmt, name, model in peers:
            model.set_params(n_jobs=None)  # predicts on every core, as ours
            path = os.path.join(tmp, name)
            (model.booster_.save_model if fmt == "lightgbm" else model.save_model)(path)
            cap = mod.model_allocate()
            t0 = time.perf_counter()
            mod.generic_import(path, fmt, 0, cap)
            t_imp = time.perf_counter() - t0
            # The file has no task: the booster is a regression booster whose
            # predictions are the margins (proba=1 gives the probabilities).
            ours, t_ours = predict(cap, Xte, 0)
            t0 = time.perf_counter()
            theirs = (model.predict(Xte, raw_score=True) if fmt == "lightgbm"
                      else model.predict(Xte, output_margin=True))
            t_peer = time.perf_counter() - t0
            print(f"  {title:{TITLE}s} import {t_imp * 1000:6.1f} ms  predict {t_ours * 1000:6.1f} ms "
                  f"(peer {t_peer * 1000:6.1f} ms)  largest margin difference {np.abs(ours - theirs).max():.1e}")

        # PMML round trips: the forest read back predicts bit for bit the same, the booster (its
        # learning rate folded into the trees' float scores) within float rounding.
        cap = mod.model_allocate()
        mod.rfc_fit("classification", 50, "gini", 8, 1, 0, 1, 0, 42, 0, 1, 64, 0, NO_U32, 0, len(Xtr), d, 2, NO_U64,
                    NO_U32, Xtr.ravel(), ytr, np.zeros(0, np.float32), cap)
        path = os.path.join(tmp, "forest.pmml")
        t0 = time.perf_counter()
        mod.rfc_export(path, "pmml", 0, np.array([0.0, 1.0]), "demo", cap)
        t_exp = time.perf_counter() - t0
        back = mod.model_allocate()
        mod.rfc_import(path, "pmml", "classification", back)
        same = np.array_equal(predict(cap, Xte, 1, "forest")[0], predict(back, Xte, 1, "forest")[0])
        print(f"  {'forest, 50 trees, PMML round trip':{TITLE}s} export {t_exp * 1000:6.1f} ms "
              f"({os.path.getsize(path) / 1e6:.1f} MB)  same predictions: {same}")
        cap = mod.model_allocate()
        mod.booster_fit(dict(num_round=100, objective="logloss", min_max_depth=5, max_max_depth=5, learning_rate=0.2,
                             num_threads=0), dict(use_histograms=True, hist_nbins=256), {}, {}, len(Xtr), d, NO_U64,
                        NO_U32, Xtr.ravel(), ytr, 0, 0, NO_U64, NO_U32, np.zeros(0, np.float32),
                        np.zeros(0, np.float32), np.zeros(0, np.float32), np.zeros(0, np.float32), 2, NO_U32, 1, cap)
        path = os.path.join(tmp, "booster.pmml")
        t0 = time.perf_counter()
        mod.booster_export(path, "pmml", 0, np.array([0.0, 1.0]), "demo", cap)
        t_exp = time.perf_counter() - t0
        back = mod.model_allocate()
        mod.booster_import(path, "pmml", back)
        diff = np.abs(predict(cap, Xte, 1)[0] - predict(back, Xte, 1)[0]).max()
        print(f"  {'booster, 100 rounds, PMML round trip':{TITLE}s} export {t_exp * 1000:6.1f} ms "
              f"({os.path.getsize(path) / 1e6:.1f} MB)  largest probability difference {diff:.1e}")


if __name__ == "__main__":
    sys.exit(main())
