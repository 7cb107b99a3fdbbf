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
a small lambda it lies far above P*.

    python bench/survey_dual_stop.py --before /work/baseline/lib --after build/lib [--fits 400]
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


def fit(mod, c, X, y, epochs):
    method, sel = METHOD[c["kind"]]
    if c["sparse"]:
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
    a = ap.parse_args()
    warnings.filterwarnings("ignore")
    mods = {"before": load(a.before), "after": load(a.after)}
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


if __name__ == "__main__":
    main()
