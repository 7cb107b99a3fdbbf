#include "Privacy.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace glm {
namespace privacy {

    namespace {
        constexpr uint32_t kMaxMoment     = 128;
        constexpr int      kNumCandidates = 170;
        constexpr double   kFirstSigma    = 0.0001;
        constexpr double   kSigmaGrowth   = 1.1;
    }

    double compute_delta(uint32_t T, double q, double sigma, double eps, uint32_t& lam_opt)
    {
        lam_opt          = 0;
        const double inv = 1.0 / (sigma * sigma);
        const double lq  = std::log(q);
        const double l1q = std::log(1.0 - q);

        // lgamma of the integers 1 .. kMaxMoment + 1, looked up instead of recomputed.
        double lg[kMaxMoment + 2];
        for (uint32_t k = 1; k <= kMaxMoment + 1; k++)
            lg[k] = std::lgamma(double(k));

        double best = DBL_MAX;
        for (uint32_t lam = 1; lam <= kMaxMoment; lam++) {
            const double dlam = double(lam);
            // A(lam) = E_{z ~ (1-q) N(0, s^2) + q N(1, s^2)} [ (mixture / N(0, s^2))^lam ],
            // expanded binomially; each summand is formed in log space.
            double A = 0.0;
            for (uint32_t j = 0; j <= lam; j++) {
                const double dj = double(j);
                // log of C(lam, j) q^j (1-q)^(lam-j)
                const double Lj  = (dj * lq + lg[lam + 1]) - (lg[lam + 1 - j] + lg[j + 1]) + (dlam - dj) * l1q;
                const double t0  = std::exp(Lj + l1q + (dj - 1.0) * (dj * 0.5) * inv);
                const double t1  = std::exp(Lj + lq + (dj + 1.0) * (dj * 0.5) * inv);
                A += (t1 + t0);
            }
            const double v = std::log(A) * double(T) - dlam * eps;
            if (best > v) {
                best    = v;
                lam_opt = lam;
            }
        }
        return std::exp(best);
    }

    double find_sigma_for_privacy(uint32_t num_epochs, uint32_t num_ex, uint32_t batch_size, double eps,
                                  double delta)
    {
        const double q      = double(batch_size) / double(num_ex);
        const double T_real = (double(num_epochs) * double(num_ex)) / double(batch_size);

        // With q outside (0, 1) no moment is usable and the scan below fails with
        // the usual message; the step count then plays no part.
        uint32_t T = 0;
        if (q > 0.0 && q < 1.0) {
            // The step count is handed on as 32 bits: a larger plan would be
            // accounted for far fewer steps than it trains.
            if (!(T_real < 4294967296.0))
                throw std::runtime_error("The private training plan needs 2^32 or more steps "
                                         "(epochs * number of examples / batch size); use fewer epochs or a larger "
                                         "batch size.");
            T = uint32_t(uint64_t(T_real));
        }

        double   sigma   = kFirstSigma;
        double   delta_k = HUGE_VAL;
        uint32_t lam_opt = 0;
        for (int k = 0; k < kNumCandidates; k++) {
            delta_k = compute_delta(T, q, sigma, eps, lam_opt);
            if (delta_k <= delta)
                break;
            sigma *= kSigmaGrowth;
        }
        if (!(delta_k <= delta)) {
            char msg[160];
            std::snprintf(msg, sizeof(msg), "Could not satisfy requested privacy guarantee eps:%e, delta:%e", eps,
                          delta);
            throw std::runtime_error(msg);
        }

        double reported_delta = delta_k;
        if (lam_opt == 1) {
            // The first moment's bound T * log(1 + q^2 (exp(1/s^2) - 1)) - eps = log(delta)
            // solved for s. Without any step (T_real = 0) it has no solution; the
            // candidate is kept then.
            const double h       = std::exp((std::log(delta) + eps) / T_real);
            const double sigma_1 = std::sqrt(1.0 / std::log(((q * q - 1.0) + h) / (q * q)));
            if (std::isfinite(sigma_1) && sigma_1 > 0.0) {
                sigma          = sigma_1;
                reported_delta = delta;
            }
        }

        std::printf("eps:%e, delta:%e, sigma:%e, lam_opt:%d\n", eps, reported_delta, sigma, int(lam_opt));
        std::fflush(stdout);
        return sigma;
    }

} // namespace privacy
} // namespace glm
