/*
 * Random Fourier features for the RBF kernel. fit draws weights from a mt19937 seeded with
 * random_state: a standard normal for each feature and component, scaled by sqrt(2 gamma). It then
 * draws one offset per component, uniform in [0, 2 pi). transform_impl multiplies each example by
 * these weights, adds the component's offset, takes the cosine and scales by sqrt(2 /
 * n_components). The second constructor installs stored weights and offsets in place of fitting,
 * and transform_impl checks their sizes against the dataset. The output is component-major:
 * component c of example e sits at c * num_ex + e.
 */
#include "RBFSampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "OMP.h"

namespace rbf_detail {

// Maps a 32-bit draw to [0, 1) with a single float multiply; for example, r = 2^31 gives 0.5.
// Results that round up to 1 are replaced by the largest float below 1, so the range stays
// half-open.
float unit_variate(uint32_t r)
{
    const float u = float(r) * 2.3283064365386963e-10f; // 2^-32
    // r >= 2^32 - 128 rounds to 2^32, giving exactly 1.
    return u < 1.0f ? u : 0.99999994f;
}

// Both helpers evaluate in double and round once to float, so each result is the double library
// value rounded, not a float routine's own approximation.
float log_f(float s) { return float(std::log(double(s))); }

float cos_f(float t) { return float(std::cos(double(t))); }

// Marsaglia's polar method: each accepted pair (v1, v2) in the unit disc yields two normals, one
// returned now and the other held for the next call. For v1 = 0.6 and v2 = 0 (s = 0.36), m is
// about 2.382, so 0 is returned and about 1.429 is held.
float PolarNormal::operator()(std::mt19937& engine)
{
    if (held_) {
        held_ = false;
        return held_value_;
    }
    float v1, v2, s;
    do {
        const float u1 = unit_variate(uint32_t(engine()));
        const float u2 = unit_variate(uint32_t(engine()));
        v1             = 2.0f * u1 - 1.0f;
        v2             = 2.0f * u2 - 1.0f;
        s              = v1 * v1 + v2 * v2;
    } while (s > 1.0f || s == 0.0f);
    const float m = std::sqrt(-2.0f * log_f(s) / s);
    held_value_   = v1 * m;
    held_         = true;
    return v2 * m;
}

} // namespace rbf_detail

namespace {

constexpr float kTwoPi = 6.2831855f; // the float nearest 2 pi

// Element counts of our float vectors and of the numpy arrays made from them.
constexpr uint64_t kMaxElements = uint64_t(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(float);

// Returns a * b after checking it against kMaxElements, the largest float count whose byte size
// fits in ptrdiff_t.
uint64_t checked_count(uint64_t a, uint64_t b, const char* what)
{
    // Both factors are at most 2^32 - 1, so the 64-bit product is exact.
    const uint64_t n = a * b;
    if (n > kMaxElements)
        throw std::runtime_error(std::string("[RBFSampler] ") + what + " too large.");
    return n;
}

} // namespace

RBFSampler::RBFSampler(RBFSamplerParams params)
    : params_(params)
{
    if (params_.n_components == 0)
        throw std::runtime_error("[RBFSampler] invalid n_components parameter value given.");
    // Checked before anything is drawn: fit and every transform hold
    // n_components values per feature and per example.
    if (params_.n_components > kMaxComponents)
        throw std::runtime_error("[RBFSampler] n_components must be at most " + std::to_string(kMaxComponents) + ".");
    // The weights are scaled by sqrt(gamma + gamma): it must be a finite real.
    const float g = params_.gamma;
    if (!(g >= 0.0f) || !std::isfinite(g + g))
        throw std::runtime_error("[RBFSampler] invalid gamma parameter value given.");
}

// Restores a fitted model from stored arrays. Only the offset count is checked here; the weight
// count is checked against the dataset's features in transform_impl. Null pointers pass when their
// length is zero.
RBFSampler::RBFSampler(RBFSamplerParams params, const float* weights, size_t weights_len, const float* offsets,
                       size_t offsets_len)
    : params_(params)
{
    if (offsets_len != params_.n_components)
        throw std::runtime_error("[RBFSampler] the number of offsets must equal n_components.");
    if ((weights_len > 0 && weights == nullptr) || (offsets_len > 0 && offsets == nullptr))
        throw std::runtime_error("[RBFSampler] missing weights or offsets.");
    weights_.assign(weights, weights + weights_len);
    offsets_.assign(offsets, offsets + offsets_len);
}

// Every call seeds a fresh engine from random_state, so refitting with the same num_ft and
// parameters reproduces the same weights and offsets. The weight scale sqrt(2 gamma) is 1 for
// gamma = 0.5.
void RBFSampler::fit(uint32_t num_ft)
{
    const uint64_t nc = params_.n_components;
    const uint64_t nw = uint64_t(num_ft) * nc; // exact: both factors are below 2^32
    if (nw > UINT32_MAX)
        throw std::runtime_error("[RBFSampler] num_ft * n_components is too large (at most 4294967295).");

    std::mt19937            engine(params_.random_state);
    rbf_detail::PolarNormal normal;
    const float             scale = std::sqrt(params_.gamma + params_.gamma);

    // Feature-major, components inner: the draw order is part of the model.
    weights_.resize(nw);
    for (uint64_t i = 0; i < nw; i++)
        weights_[i] = normal(engine) * scale;

    // A normal value still held after the last weight is dropped.
    offsets_.resize(nc);
    // Offsets are drawn after all weights, from the same engine, uniform in [0, 2 pi) because
    // unit_variate stays below 1.
    for (uint64_t c = 0; c < nc; c++)
        offsets_[c] = rbf_detail::unit_variate(uint32_t(engine())) * kTwoPi;
}

// sqrt(2 / n_components), which is 0.5 for 8 components. As |cos| is at most 1, max_feature is the
// largest magnitude a transformed value can take.
double RBFSampler::feature_scale(uint32_t n_components) { return 1.4142135623730951 / std::sqrt(double(n_components)); }

float RBFSampler::max_feature(uint32_t n_components) { return float(feature_scale(n_components)); }

std::vector<float> RBFSampler::transform_impl(glm::DenseDataset* data)
{
    if (data == nullptr)
        throw std::runtime_error("[RBFSampler] no dataset given.");
    if (data->get_transpose() || data->get_num_partitions() != 1 || data->get_this_num_pt() != data->get_num_ex())
        throw std::runtime_error("[RBFSampler] transform needs an untransposed, undistributed dataset.");

    const uint64_t num_ex = data->get_num_ex();
    const uint64_t num_ft = data->get_num_ft();
    const uint64_t nc     = params_.n_components;
    if (offsets_.size() != nc)
        throw std::runtime_error("[RBFSampler] the number of offsets must equal n_components.");
    if (uint64_t(weights_.size()) != checked_count(num_ft, nc, "num_ft * n_components is"))
        throw std::runtime_error("[RBFSampler] the number of weights must equal the number of features times "
                                 "n_components.");
    const uint64_t num_out = checked_count(num_ex, nc, "num_ex * n_components is");
    const float*   x       = data->data_.val;
    if (num_ex * num_ft > 0 && x == nullptr)
        throw std::runtime_error("[RBFSampler] the dataset has no values.");

    std::vector<float> out(num_out, 0.0f);
    if (num_out == 0)
        return out;
    const float* w = weights_.data();
    float*       o = out.data();

    // Projection. Each feature value is the sequential double sum over k of
    // float(w[k][c] * x[e][k]); tiles of examples and components share each pass
    // over the weight rows without changing any element's order of operations.
    constexpr uint64_t kTileEx = 4;
    constexpr uint64_t kTileC  = 128;
    // For 10 examples and 300 components there are 3 x 3 tiles; tile 8 starts at example 8 and
    // component 256 and covers 2 examples and 44 components.
    const uint64_t     n_te    = (num_ex + kTileEx - 1) / kTileEx;
    const uint64_t     n_tc    = (nc + kTileC - 1) / kTileC;
    OMP::parallel_for(int64_t(0), int64_t(n_te * n_tc), [&](int64_t idx) {
        const uint64_t e0 = (uint64_t(idx) / n_tc) * kTileEx;
        const uint64_t c0 = (uint64_t(idx) % n_tc) * kTileC;
        const uint64_t ne = std::min(kTileEx, num_ex - e0);
        const uint64_t nt = std::min(kTileC, nc - c0);
        double         acc[kTileEx][kTileC];
        for (uint64_t a = 0; a < ne; a++)
            for (uint64_t t = 0; t < nt; t++)
                acc[a][t] = 0.0;
        for (uint64_t k = 0; k < num_ft; k++) {
            const float* wk = w + k * nc + c0;
            for (uint64_t a = 0; a < ne; a++) {
                const float xv  = x[(e0 + a) * num_ft + k];
                double*     row = acc[a];
                for (uint64_t t = 0; t < nt; t++)
                    row[t] += double(wk[t] * xv);
            }
        }
        // Written component-major, so each component's examples are contiguous for the cosine
        // pass.
        for (uint64_t t = 0; t < nt; t++)
            for (uint64_t a = 0; a < ne; a++)
                o[(c0 + t) * num_ex + e0 + a] = float(acc[a][t]);
    });

    // Cosine, component by component over the flat output.
    const double       factor = feature_scale(params_.n_components);
    const float*       b      = offsets_.data();
    constexpr uint64_t kBlock = 4096;
    OMP::parallel_for(int64_t(0), int64_t((num_out + kBlock - 1) / kBlock), [&](int64_t blk) {
        const uint64_t first = uint64_t(blk) * kBlock;
        const uint64_t last  = std::min(num_out, first + kBlock);
        // The block's start is split into component and example once, then both advance in step;
        // with 1000 examples, element 4096 is component 4, example 96.
        uint64_t       c     = first / num_ex;
        uint64_t       e     = first % num_ex;
        for (uint64_t i = first; i < last; i++) {
            const float t = b[c] + o[i];
            o[i]          = float(double(rbf_detail::cos_f(t)) * factor);
            if (++e == num_ex) {
                e = 0;
                c++;
            }
        }
    });
    return out;
}
