"""Private training through the fit methods: the accounting line, the noise, the refusals."""
import math
import re

import numpy as np
import pytest
from scipy import integrate, stats

EMPTY_U64 = np.zeros(0, np.uint64)
EMPTY_U32 = np.zeros(0, np.uint32)

LINE = re.compile(r"^eps:(\S+), delta:(\S+), sigma:(\S+), lam_opt:(\d+)$", re.M)


def private_args(X, y, *, epochs, batch_size, eps=1.0, eta=0.1, grad_clip=1.0, selector="", lam=0.0,
                 history_mode=0):
    """The 33 positional fit arguments for a private fit on dense data."""
    n, d = X.shape
    data = np.ascontiguousarray(X, dtype=np.float32).ravel()
    labs = np.asarray(y, dtype=np.float32).copy()
    return (epochs, lam, 0.0, 0, 0, 0, 1, 0, n, d, n * d, EMPTY_U64, EMPTY_U32, data, labs, 0, 0, 0, EMPTY_U32, b"",
            0, selector, 1e-6, history_mode, 1, eta, batch_size, grad_clip, eps, 1, 0, 1.0, "")


def accounting(out):
    m = LINE.findall(out)
    assert len(m) == 1, out
    eps, delta, sigma, lam = m[0]
    return float(eps), float(delta), float(sigma), int(lam)


def log_moment(lam, q, sigma):
    """log E_{z ~ (1-q) N(0, s^2) + q N(1, s^2)} [(mixture / N(0, s^2))^lam], by quadrature."""
    mix = lambda z: (1 - q) * stats.norm.pdf(z, 0, sigma) + q * stats.norm.pdf(z, 1, sigma)
    ratio = lambda z: (1 - q) + q * np.exp((2 * z - 1) / (2 * sigma**2))
    val, _ = integrate.quad(lambda z: mix(z) * ratio(z) ** lam, -40 * sigma, 40 * sigma, limit=400, points=[0, 1])
    return math.log(val)


def test_accounting_line_agrees_with_quadrature_of_the_moments(core, capfd):
    # 1000 examples, batches of 100, 10 epochs: q = 0.1, T = 100 steps.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1000, 3))
    y = np.where(X[:, 0] > 0, 1.0, -1.0)
    models = core.lr_fit(*private_args(X, y, epochs=10, batch_size=100, eps=1.0))[0]
    eps, delta, sigma, lam = accounting(capfd.readouterr().out)
    assert eps == 1.0 and lam == 10
    assert sigma == pytest.approx(0.0001 * 1.1**110, rel=1e-6)
    q, T = 0.1, 100
    bound = {k: T * log_moment(k, q, sigma) - k * eps for k in range(6, 15)}
    assert min(bound, key=bound.get) == lam
    assert delta == pytest.approx(math.exp(bound[lam]), rel=1e-5)
    assert delta <= 0.01
    assert models.shape == (1, 3) and np.all(np.isfinite(models))


def test_noise_is_fresh_for_every_fit_and_every_epoch(core, capfd):
    # All features zero: every step is w -= eta * nu / B, so the model is pure noise.
    n, d, B, epochs, eta, clip = 40, 3000, 20, 2, 0.5, 0.7
    X = np.zeros((n, d))
    y = np.linspace(-1, 1, n)
    fits = []
    for _ in range(2):
        fits.append(core.linear_fit(*private_args(X, y, epochs=epochs, batch_size=B, eta=eta, grad_clip=clip,
                                                  selector="l1"))[0][0])
    _, _, sigma, _ = accounting(capfd.readouterr().out.split("\n", 1)[0])
    a, b = fits
    assert not np.any(a == b)
    assert abs(np.corrcoef(a, b)[0, 1]) < 0.1
    # Four independent batches of noise. Had each epoch repeated the same
    # sequence, the spread would be sqrt(2) times larger.
    steps = epochs * (n // B)
    expected_sd = eta / B * clip * sigma * math.sqrt(steps)
    assert a.std() / expected_sd == pytest.approx(1.0, abs=0.06)
    assert abs(a.mean()) < 5 * expected_sd / math.sqrt(d)


REFUSALS = [
    ("no clipping", dict(grad_clip=0.0), "grad_clip"),
    ("negative clipping", dict(grad_clip=-1.0), "grad_clip"),
    ("2^32 steps", dict(epochs=2**31, batch_size=20), r"2\^32 or more steps"),
    ("budget too small", dict(eps=1e-6),
     r"^Could not satisfy requested privacy guarantee eps:1\.000000e-06, delta:1\.000000e-02$"),
    ("batch of all examples", dict(batch_size=40),
     r"^Could not satisfy requested privacy guarantee eps:1\.000000e\+00, delta:1\.000000e-02$"),
]


@pytest.mark.parametrize("label,changes,match", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_private_fit_refuses_plans_without_a_guarantee(core, raises, label, changes, match):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(40, 3))
    y = np.where(X[:, 1] > 0, 1.0, -1.0)
    kw = dict(epochs=2, batch_size=10)
    kw.update(changes)
    with raises("Error", match=match):
        core.lr_fit(*private_args(X, y, **kw))


def test_overflowing_margins_do_not_give_nan_models(mod):
    # One huge feature value drives |margin| far past the range of exp().
    rng = np.random.default_rng(2)
    X = rng.normal(size=(60, 2))
    X[::7, 0] = 1e30
    y = np.where(rng.random(60) < 0.5, 1.0, -1.0)
    models = mod.lr_fit(*private_args(X, y, epochs=5, batch_size=3, eta=1.0, eps=5.0))[0]
    assert np.all(np.isfinite(models))
