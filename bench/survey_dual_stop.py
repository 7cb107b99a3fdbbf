#!/usr/bin/env python3
"""Survey of the dual solvers' stop rule: does a fit that reports convergence
(n_iter below the epoch limit) lie near the optimum of its problem?

Random dual fits (logistic, ridge, hinge and squared-hinge objectives; lambda
1e-4 to 10; tol 1e-3, 1e-4, 1e-5; 1, 2 or 4 threads; data scaled x0.1 to x10;
dense and sparse; with and without a bias) run on two builds, typically the
one before a change (--before) and the one after it (--after). For every fit
the script reports P(w) / P*, where P(w) = sum of losses + lambda/2 |w|^2 and
P* is the optimum, found here independently of the library:

- ridge: the normal equations;
- logistic, squared hinge: a damped Newton method in the primal;
- hinge: the same on the Huber-smoothed loss, with the smoothing width shrunk
  until the dual point of the smoothed optimum (which is feasible for the hinge
  dual) certifies P* to 1e-12 relative.

Every reference carries a certified lower bound (a dual value), so the
ratios are checked against a proven interval, not against the library's rule.

Dual logistic regression keeps every dual variable in [1e-4, c - 1e-4], which
is the primal problem with the logistic loss replaced by one with straight
tails where sigma(-margin) leaves that box. Its own optimum P_own = P(w_box) is
reported too (w_box solved like the others); with (nearly) separable data and
a small lambda it lies far above P*. For the logistic fits the summary also
gives the epochs of both builds beside the iterations of liblinear's dual
solver (scikit-learn's LogisticRegression(dual=True) at the same tol).

--cases runs named cases instead of the random fits (dual logistic
regression: a 300 x 5 gaussian problem, sparse 3000 x 2000 binary data at 1
and 2 threads, breast cancer standardised, the demo's 15000 x 50 data, and
separable data where the box holds P(w_box) itself above the bound), with fit
times (median of --repeats fits; pin the process with taskset).

    python bench/survey_dual_stop.py --before /work/baseline/lib --after build/lib [--fits 400]
    taskset -c 2 python bench/survey_dual_stop.py --before ... --after ... --cases
"""
import argparse
import importlib.util
import os
import sys
import time
import warnings
from collections import defaultdict

import numpy as np
import scipy.sparse as sp
from scipy.special import expit

EMPTY_U32 = np.zeros(0, dtype=np.uint32)
EMPTY_U64 = np.zeros(0, dtype=np.uint64)
METHOD = {"logistic": ("lr_fit", "l2"), "ridge": ("linear_fit", "l2"), "hinge": ("svm_fit", "hinge"),
          "sqhinge": ("svm_fit", "squared_hinge")}
BOX = 1e-4  # the dual logistic box margin


def load(libdir, name="libdravikcore"):
    spec = importlib.util.spec_from_file_location(name, os.path.join(libdir, name + ".so"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


# ---------------------------------------------------------------- references


def sign(y):
    return np.where(y > 0, 1.0, -1.0)


def primal(kind, Xd, y, w, lam):
    m = Xd @ w
    if kind == "ridge":
        loss = 0.5 * (m - y) ** 2
    else:
        u = sign(y) * m
        if kind == "logistic":
            loss = np.logaddexp(0.0, -u)
        elif kind == "hinge":
            loss = np.maximum(0.0, 1 - u)
        else:
            loss = np.maximum(0.0, 1 - u) ** 2
    return float(np.sum(loss) + 0.5 * lam * w @ w)


# Losses of u = s * margin: (value, first and second derivative).
def l_logistic(u):
    return np.logaddexp(0.0, -u), -expit(-u), expit(u) * expit(-u)


def l_sqhinge(u):
    r = np.maximum(0.0, 1 - u)
    return r * r, -2 * r, 2.0 * (r > 0)


def l_huber(mu):
    def f(u):
        r = 1 - u
        val = np.where(r <= 0, 0.0, np.where(r < mu, r * r / (2 * mu), r - mu / 2))
        d1 = np.where(r <= 0, 0.0, np.where(r < mu, -r / mu, -1.0))
        d2 = np.where((r > 0) & (r < mu), 1.0 / mu, 0.0)
        return val, d1, d2
    return f


def l_logistic_box(lo, hi):
    """The loss whose conjugate is the logistic entropy with abar kept in [lo, hi]."""
    def ent(t):
        return t * np.log(t) + (1 - t) * np.log1p(-t)

    def f(u):
        t = expit(-u)
        a = np.clip(t, lo, hi)
        inside = (t > lo) & (t < hi)
        return -a * u - ent(a), -a, np.where(inside, t * (1 - t), 0.0)
    return f


def newton(Xd, s, lam, loss, w0, iters=200):
    d = Xd.shape[1]
    w = w0.copy()

    def P(w):
        return float(np.sum(loss(s * (Xd @ w))[0]) + 0.5 * lam * w @ w)
    for _ in range(iters):
        _, d1, d2 = loss(s * (Xd @ w))
        g = Xd.T @ (d1 * s) + lam * w
        H = (Xd * d2[:, None]).T @ Xd + lam * np.eye(d)
        try:
            step = np.linalg.solve(H, g)
        except np.linalg.LinAlgError:
            step = np.linalg.lstsq(H, g, rcond=None)[0]
        p0, t = P(w), 1.0
        while P(w - t * step) > p0 - 1e-4 * t * (g @ step) and t > 1e-30:
            t /= 2
        wn = w - t * step
        if np.array_equal(wn, w):
            break
        w = wn
    return w


def dual_bound(kind, Xd, y, lam, w):
    """The dual objective at the dual point that w's margins give: a lower bound on P*."""
    m = Xd @ w
    if kind == "ridge":
        al = y - m
        v = Xd.T @ al
        return float(al @ y - 0.5 * al @ al - v @ v / (2 * lam))
    s = sign(y)
    u = s * m
    if kind == "logistic":
        ab = np.clip(expit(-u), 1e-300, 1 - 1e-16)
        conj = ab * np.log(ab) + (1 - ab) * np.log1p(-ab)
    else:  # squared hinge
        ab = 2 * np.maximum(0.0, 1 - u)
        conj = ab * ab / 4 - ab
    v = Xd.T @ (s * ab)
    return float(-np.sum(conj) - v @ v / (2 * lam))


def optimum(kind, Xd, y, lam):
    """(P_upper, P_lower): a certified interval around P*."""
    n, d = Xd.shape
    s = sign(y)
    if kind == "ridge":
        A = Xd.T @ Xd + lam * np.eye(d)
        w = np.linalg.solve(A, Xd.T @ y)
        w = w - np.linalg.solve(A, A @ w - Xd.T @ y)
    elif kind == "logistic":
        w = newton(Xd, s, lam, l_logistic, np.zeros(d))
    elif kind == "sqhinge":
        w = newton(Xd, s, lam, l_sqhinge, np.zeros(d))
    else:
        w, best_p, best_d, mu = np.zeros(d), np.inf, -np.inf, 1.0
        while mu >= 1e-13:
            w = newton(Xd, s, lam, l_huber(mu), w)
            ab = -l_huber(mu)(s * (Xd @ w))[1]
            v = Xd.T @ (s * ab)
            best_d = max(best_d, float(ab.sum() - v @ v / (2 * lam)))
            best_p = min(best_p, primal(kind, Xd, y, w, lam))
            if best_p - best_d < 1e-12 * best_p:
                break
            mu /= 10
        return best_p, best_d
    return primal(kind, Xd, y, w, lam), dual_bound(kind, Xd, y, lam, w)


def box_optimum(Xd, y, lam):
    """P(w) at the optimum of dual logistic regression's own (boxed) problem."""
    w = newton(Xd, sign(y), lam, l_logistic_box(BOX, 1 - BOX), np.zeros(Xd.shape[1]))
    return primal("logistic", Xd, y, w, lam)


# ---------------------------------------------------------------- fits


def make_case(rng):
    kind = rng.choice(list(METHOD))
    c = dict(kind=kind, lam=float(rng.choice([1e-4, 1e-3, 1e-2, 1e-1, 1.0, 10.0])),
             tol=float(rng.choice([1e-3, 1e-4, 1e-5])), threads=int(rng.choice([1, 2, 4])),
             scale=float(rng.choice([0.1, 0.3, 1.0, 3.0, 10.0])), sparse=bool(rng.random() < 0.4),
             bias=bool(rng.random() < 0.3), n=int(rng.integers(100, 401)), d=int(rng.integers(3, 21)),
             noise=float(rng.choice([0.1, 0.5, 1.0])), seed=int(rng.integers(1 << 30)))
    return c


def make_data(c):
    r = np.random.default_rng(c["seed"])
    X = r.standard_normal((c["n"], c["d"]))
    if c["sparse"]:
        X[r.random(X.shape) > 0.4] = 0.0
    X = (c["scale"] * X).astype(np.float32)
    w0 = r.standard_normal(c["d"]) / np.sqrt(c["d"] * 0.4 if c["sparse"] else c["d"])
    t = X.astype(np.float64) @ w0 / c["scale"] + c["noise"] * r.standard_normal(c["n"])
    y = (t if c["kind"] == "ridge" else np.where(t > 0, 1.0, -1.0)).astype(np.float32)
    return X, y


def liblinear_iterations(c, X, y):
    """Iterations of liblinear's dual logistic solver on the same problem (its own stop rule at tol)."""
    from sklearn.linear_model import LogisticRegression
    m = LogisticRegression(C=1 / c["lam"], solver="liblinear", dual=True, tol=c["tol"], fit_intercept=bool(c["bias"]),
                           intercept_scaling=1.0, max_iter=LIBLINEAR_MAX, random_state=0)
    m.fit(sp.csr_matrix(X) if sp.issparse(X) or c["sparse"] else X, y)
    return int(np.ravel(m.n_iter_)[0])


LIBLINEAR_MAX = 100000


def fit(mod, c, X, y, epochs):
    method, sel = METHOD[c["kind"]]
    if sp.issparse(X):
        M = X.tocsr()
        M.sort_indices()
        indptr, indices, data, nnz = (M.indptr.astype(np.uint64), M.indices.astype(np.uint32),
                                      M.data.astype(np.float32), M.nnz)
    elif c["sparse"]:
        M = sp.csr_matrix(X)
        M.sort_indices()
        indptr, indices, data, nnz = (M.indptr.astype(np.uint64), M.indices.astype(np.uint32),
                                      M.data.astype(np.float32), M.nnz)
    else:
        indptr, indices, data, nnz = EMPTY_U64, EMPTY_U32, np.ascontiguousarray(X).ravel(), X.size
    n, d = X.shape
    args = (epochs, c["lam"], 0.0, 0, 0, 0, c["threads"], 0, n, d, nnz, indptr, indices, data, y.copy(), 0, 0, 0,
            EMPTY_U32, b"", 0, sel, c["tol"], 0, 0, 0.1, 10, 1.0, 10.0, 1, int(c["bias"]), 1.0, "")
    t0 = time.perf_counter()
    models, _, _, n_iter, _ = getattr(mod, method)(*args)
    return models[0], int(n_iter), time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--fits", type=int, default=400)
    ap.add_argument("--epochs", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--csv", default=None)
    ap.add_argument("--cases", action="store_true", help="the named cases instead of random fits")
    ap.add_argument("--repeats", type=int, default=5)
    a = ap.parse_args()
    warnings.filterwarnings("ignore")
    mods = {"before": load(a.before), "after": load(a.after)}
    if a.cases:
        named_cases(mods, a.repeats)
        return
    rng = np.random.default_rng(a.seed)
    rows = []
    out = open(a.csv, "w") if a.csv else None
    for k in range(a.fits):
        c = make_case(rng)
        X, y = make_data(c)
        Xd = X.astype(np.float64)
        if c["bias"]:
            Xd = np.hstack([Xd, np.ones((Xd.shape[0], 1))])
        yd = y.astype(np.float64)
        p_up, p_lo = optimum(c["kind"], Xd, yd, c["lam"])
        p_own = box_optimum(Xd, yd, c["lam"]) if c["kind"] == "logistic" else p_up
        r = dict(c, p_star=p_up, cert=(p_up - p_lo) / p_up, own=p_own / p_up)
        if c["kind"] == "logistic":
            r["liblinear"] = liblinear_iterations(c, X, y)
        for name, mod in mods.items():
            w, it, t = fit(mod, c, X, y, a.epochs)
            P = primal(c["kind"], Xd, yd, w, c["lam"])
            # against the certified lower bound, so a ratio can only be overstated
            r[name] = dict(w=w, n_iter=it, ratio=P / p_lo, ratio_own=P / max(p_own, p_lo), t=t)
        r["same"] = bool(np.array_equal(r["before"]["w"], r["after"]["w"]) and
                         r["before"]["n_iter"] == r["after"]["n_iter"])
        rows.append(r)
        line = ("%4d %-8s lam %-6g tol %-6g thr %d x%-4g %s%s n %3d d %2d noise %.1f | own %.2e | "
                "before %4d %.3e | after %4d %.3e | same %d" %
                (k, c["kind"], c["lam"], c["tol"], c["threads"], c["scale"], "sparse" if c["sparse"] else "dense ",
                 "+b" if c["bias"] else "  ", c["n"], c["d"], c["noise"], r["own"] - 1, r["before"]["n_iter"],
                 r["before"]["ratio"] - 1, r["after"]["n_iter"], r["after"]["ratio"] - 1, r["same"]))
        print(line, flush=True)
        if out:
            out.write(line + "\n")
    summarize(rows, a.epochs)


def summarize(rows, epochs):
    bound = lambda tol: 10 * tol  # 1% at tol 1e-3, 0.1% at 1e-4, 0.01% at 1e-5
    print("\nConverged fits (n_iter below %d) and their worst P/P* - 1, per objective and tol;" % epochs)
    print("for dual logistic regression also against its own optimum P(w_box).")
    print("%-9s %-7s %5s | %-30s | %-30s" % ("objective", "tol", "fits", "before: conv  worst  (own)", "after: conv  worst  (own)"))
    groups = defaultdict(list)
    for r in rows:
        groups[(r["kind"], r["tol"])].append(r)
    for key in sorted(groups):
        g = groups[key]
        cells = []
        for name in ("before", "after"):
            conv = [r for r in g if r[name]["n_iter"] < epochs]
            worst = max((r[name]["ratio"] - 1 for r in conv), default=float("nan"))
            worst_own = max((r[name]["ratio_own"] - 1 for r in conv), default=float("nan"))
            over = sum(r[name]["ratio"] - 1 > bound(key[1]) for r in conv)
            cells.append("%4d %9.2e (%9.2e) >%d" % (len(conv), worst, worst_own, over))
        print("%-9s %-7g %5d | %-30s | %-30s" % (key[0], key[1], len(g), cells[0], cells[1]))
    good = [r for r in rows if r["before"]["n_iter"] < epochs and r["before"]["ratio"] - 1 <= bound(r["tol"])]
    kept = [r for r in good if r["same"]]
    print("\nFits the 'before' build stopped within 10 tol of P*: %d; same model bits and n_iter after: %d" %
          (len(good), len(kept)))
    for r in good:
        if not r["same"]:
            print("  changed: %-8s lam %g tol %g thr %d x%g %s bias %d: before %d (%.2e), after %d (%.2e)" %
                  (r["kind"], r["lam"], r["tol"], r["threads"], r["scale"], "sparse" if r["sparse"] else "dense",
                   r["bias"], r["before"]["n_iter"], r["before"]["ratio"] - 1, r["after"]["n_iter"],
                   r["after"]["ratio"] - 1))
    worst_cert = max(r["cert"] for r in rows)
    print("\nLargest certified width of a reference interval (P* upper - lower) / P*: %.1e" % worst_cert)
    logistic_epochs(rows, epochs)


def logistic_epochs(rows, epochs):
    """Epochs of the dual logistic fits against liblinear's iterations, per build."""
    lg = [r for r in rows if r["kind"] == "logistic"]
    if not lg:
        return
    ll_conv = [r for r in lg if r["liblinear"] < LIBLINEAR_MAX]
    own_in = [r for r in lg if r["own"] - 1 <= 10 * r["tol"]]
    print("\nDual logistic fits: %d; liblinear converged on %d; the box's own optimum within 10 tol of P* on %d"
          % (len(lg), len(ll_conv), len(own_in)))
    print("%-7s %6s %6s %22s %12s %12s %14s" % ("build", "conv", "limit", "limit, liblinear conv",
                                               "epochs sum", "median ep.", "median / liblinear"))
    for name in ("before", "after"):
        conv = [r for r in lg if r[name]["n_iter"] < epochs]
        limit = [r for r in lg if r[name]["n_iter"] >= epochs]
        limit_ll = [r for r in limit if r["liblinear"] < LIBLINEAR_MAX]
        ratio = [r[name]["n_iter"] / max(1, r["liblinear"]) for r in conv]
        print("%-7s %6d %6d %22d %12d %12g %14s" % (
            name, len(conv), len(limit), len(limit_ll), sum(r[name]["n_iter"] for r in lg),
            np.median([r[name]["n_iter"] for r in lg]), "%.2f" % np.median(ratio) if ratio else "-"))
    stuck = [r for r in lg if r["after"]["n_iter"] >= epochs]
    for r in stuck:
        print("  after at the limit: lam %g tol %g thr %d x%g %s bias %d: own %.2e (bound %.0e), P/P*-1 %.2e, "
              "liblinear %d" % (r["lam"], r["tol"], r["threads"], r["scale"], "sparse" if r["sparse"] else "dense",
                                r["bias"], r["own"] - 1, 10 * r["tol"], r["after"]["ratio"] - 1, r["liblinear"]))


# ---------------------------------------------------------------- named cases


def case_gaussian():
    r = np.random.default_rng(2)
    X = r.normal(size=(300, 5)).astype(np.float32)
    y = np.where(X @ r.normal(size=5) + 0.3 * r.normal(size=300) > 0, 1.0, -1.0).astype(np.float32)
    return X, y, dict(lam=0.5, tol=1e-5, epochs=5000)


def case_sparse():
    r = np.random.default_rng(5)
    X = sp.random(3000, 2000, density=0.01, format="csr", random_state=5, data_rvs=np.ones).astype(np.float32)
    y = np.where(X @ r.normal(size=2000) + 0.5 * r.normal(size=3000) > 0, 1.0, -1.0).astype(np.float32)
    return X, y, dict(lam=0.01, tol=1e-4, epochs=1000)


def case_cancer():
    from sklearn.datasets import load_breast_cancer
    X, y = load_breast_cancer(return_X_y=True)
    X = (X - X.mean(0)) / X.std(0)
    return X.astype(np.float32), np.where(y > 0, 1.0, -1.0).astype(np.float32), dict(lam=1.0, tol=1e-4,
                                                                                       epochs=20000)


def case_demo():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20000, 50)).astype(np.float32)
    y = np.where(X @ rng.normal(size=50) + 0.5 * rng.normal(size=20000) > 0, 1.0, -1.0).astype(np.float32)
    return X[:15000], y[:15000], dict(lam=1.0, tol=1e-4, epochs=2000)


def case_separable():
    r = np.random.default_rng(7)
    X = r.normal(size=(400, 10)).astype(np.float32)
    y = np.where(X @ r.normal(size=10) > 0, 1.0, -1.0).astype(np.float32)
    return X, y, dict(lam=1e-3, tol=1e-4, epochs=2000)


NAMED = [("gaussian 300x5, lambda 0.5, tol 1e-5", case_gaussian, (1,)),
         ("sparse 3000x2000 d 0.01, lambda 0.01, tol 1e-4", case_sparse, (1, 2)),
         ("breast cancer (std), lambda 1, tol 1e-4", case_cancer, (1,)),
         ("demo's data 15000x50, lambda 1, tol 1e-4", case_demo, (1,)),
         ("separable 400x10, lambda 1e-3, tol 1e-4", case_separable, (1,))]


def named_cases(mods, repeats):
    print("Dual logistic regression with a bias (value 1): epochs, fit time (median of %d), P/P* - 1 against the "
          "bound 10 tol; liblinear's iterations at the same tol; P(w_box)/P* - 1 of the box's own optimum."
          % repeats)
    for title, make, threads in NAMED:
        X, y, c = make()
        c.update(kind="logistic", bias=True, sparse=sp.issparse(X))
        Xd = X.toarray().astype(np.float64) if sp.issparse(X) else X.astype(np.float64)
        Xd = np.hstack([Xd, np.ones((Xd.shape[0], 1))])
        yd = y.astype(np.float64)
        p_up, p_lo = optimum("logistic", Xd, yd, c["lam"])
        own = box_optimum(Xd, yd, c["lam"]) / p_up - 1
        print("\n%s: liblinear %d iterations; box's own optimum %.2e (bound %.0e)"
              % (title, liblinear_iterations(c, X, y), own, 10 * c["tol"]))
        for t in threads:
            c["threads"] = t
            for name, mod in mods.items():
                times = []
                for _ in range(repeats):
                    w, it, sec = fit(mod, c, X, y, c["epochs"])
                    times.append(sec)
                ratio = primal("logistic", Xd, yd, w, c["lam"]) / p_lo - 1
                print("  %d thread%s %-6s %6d epochs%s %10.2f ms  P/P*-1 %.2e" % (
                    t, "s" if t > 1 else " ", name, it, " (limit)" if it >= c["epochs"] else "        ",
                    1e3 * np.median(times), ratio))


if __name__ == "__main__":
    main()
