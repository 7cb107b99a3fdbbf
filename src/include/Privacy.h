// Privacy accounting of differentially private SGD: the moments accountant of
// the sampled Gaussian mechanism, used to pick the noise multiplier.
#pragma once

#include <cstdint>

namespace glm {
namespace privacy {

    // delta of T steps of the sampled Gaussian mechanism with sampling ratio q and
    // noise multiplier sigma, at privacy budget eps: the tail bound
    // min over lambda = 1..128 of exp(T * log A(lambda) - lambda * eps).
    // lam_opt receives the minimising moment order (0 when none was usable; the
    // result is then +inf).
    double compute_delta(uint32_t T, double q, double sigma, double eps, uint32_t& lam_opt);

    // Smallest sigma = 1e-4 * 1.1^k (k < 170) whose delta meets the request for
    // the given training plan, refined in closed form when the first moment is
    // the binding one. Prints "eps:.., delta:.., sigma:.., lam_opt:.." on success.
    // Throws std::runtime_error when no candidate meets (eps, delta) or when the
    // plan needs 2^32 steps or more.
    double find_sigma_for_privacy(uint32_t num_epochs, uint32_t num_ex, uint32_t batch_size, double eps,
                                  double delta);

} // namespace privacy
} // namespace glm
