/*
 * Holds an ensemble of linear learners, each an intercept plus n_components coefficients, kept in
 * parallel vectors whose length num_learners tracks. insert_linear appends a learner and resize
 * truncates the list. aggregate_impl adds the summed output of all learners to every row of a
 * column-major feature array. get writes the counts followed by the raw floats, and put reads them
 * back, checking sizes and finiteness before replacing anything.
 */
#include "KernelRidgeEnsembleModel.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "OMP.h"

namespace tree {

// A coefficient vector of any length other than n_components is refused with logic_error before
// anything is appended.
void KernelRidgeEnsembleModel::insert_linear(float intercept, std::vector<float> coef)
{
    if (coef.size() != n_components)
        throw std::logic_error("src/include/KernelRidgeEnsembleModel: coef.size() == n_components");
    intercepts.push_back(intercept);
    coefficients.push_back(std::move(coef));
    num_learners++;
}

void KernelRidgeEnsembleModel::resize(uint32_t n)
{
    // Only shrinks: with 5 learners, resize(8) changes nothing and resize(3) keeps the first
    // three.
    if (n >= num_learners)
        return;
    num_learners = n;
    intercepts.resize(n);
    coefficients.resize(n);
}

// features is column-major: component c of row i sits at c x rows + i, with rows = size / D, so
// 1000 floats with D = 3 give 333 rows. Results are added to out, not stored into it.
void KernelRidgeEnsembleModel::aggregate_impl(std::vector<float> features, double* out, uint32_t n_threads) const
{
    if (n_components == 0)
        throw std::runtime_error("The kernel-ridge ensemble has no components.");
    omp_set_num_threads(n_threads > 0 ? static_cast<int>(n_threads) : omp_get_num_procs());
    const uint64_t D    = n_components;
    const uint64_t rows = features.size() / D;
    if (rows == 0)
        return;
    // Rows in blocks, learners and components inside: every row adds, learner
    // by learner, its intercept and then the products in component order.
    constexpr uint64_t B       = 256;
    // Rows are split into blocks of 256, one per parallel iteration: 600 rows give blocks of 256,
    // 256 and 88.
    const uint64_t     nblocks = (rows + B - 1) / B;
    const float*       x       = features.data();
    OMP::parallel_for(int64_t(0), int64_t(nblocks), [&](int64_t blk) {
        const uint64_t lo = static_cast<uint64_t>(blk) * B;
        const uint64_t hi = std::min(rows, lo + B);
        // Per-block accumulator of B doubles on the stack; each block writes only its own rows of
        // out, so no two threads share an element.
        double         acc[B];
        for (uint64_t i = lo; i < hi; i++)
            acc[i - lo] = 0.0;
        for (uint32_t j = 0; j < num_learners; j++) {
            const double b  = static_cast<double>(intercepts[j]);
            const float* cf = coefficients[j].data();
            for (uint64_t i = lo; i < hi; i++)
                acc[i - lo] += b;
            for (uint64_t c = 0; c < D; c++) {
                const float* xc = x + c * rows;
                const float  cc = cf[c];
                // Each product is formed in float and then widened; the sum itself runs in double.
                for (uint64_t i = lo; i < hi; i++)
                    acc[i - lo] += static_cast<double>(xc[i] * cc);
            }
        }
        for (uint64_t i = lo; i < hi; i++)
            out[i] += acc[i - lo];
    });
}

void KernelRidgeEnsembleModel::get(Getter& getter)
{
    getter.add(num_learners);
    getter.add(n_components);
    getter.add_bytes(intercepts.data(), sizeof(float) * uint64_t(num_learners));
    for (uint32_t j = 0; j < num_learners; j++)
        getter.add_bytes(coefficients[j].data(), sizeof(float) * uint64_t(n_components));
}

// The record is 8 bytes holding K and D, then 4K bytes of intercepts and 4KD bytes of
// coefficients, and len must equal that exactly: len 40 means K = 2 and D = 3 (8 + 8 + 24).
void KernelRidgeEnsembleModel::put(Setter& setter, uint64_t len)
{
    const uint64_t start = setter.get_offset();
    if (len > setter.bytes_left() || len < 8)
        throw_inconsistent_model();
    uint32_t K = 0, D = 0;
    setter.get(&K);
    setter.get(&D);
    // The record must hold exactly K intercepts and K x D coefficients.
    const uint64_t body = len - 8;
    // The bounds are checked by division so that 4 x K x D cannot overflow in the exact-size test
    // below.
    if (uint64_t(K) > body / 4)
        throw_inconsistent_model();
    const uint64_t rest = body - 4 * uint64_t(K);
    if (K > 0 && uint64_t(D) > rest / 4 / K)
        throw_inconsistent_model();
    if (rest != 4 * uint64_t(K) * D)
        throw_inconsistent_model();
    // Learners without components are refused; K = 0 is accepted only for a record of exactly 8
    // bytes.
    if (K > 0 && D == 0)
        throw_inconsistent_model();
    std::vector<float>              icpt(K);
    std::vector<std::vector<float>> coef(K);
    setter.get_bytes(icpt.data(), 4 * uint64_t(K));
    for (uint32_t j = 0; j < K; j++) {
        coef[j].resize(D);
        setter.get_bytes(coef[j].data(), 4 * uint64_t(D));
    }
    // The bytes consumed must equal len, so the setter's reads line up with the declared record.
    if (setter.get_offset() - start != len)
        throw_inconsistent_model();
    // A fit never stores a non-finite coefficient: it would turn every prediction into NaN.
    auto finite = [](const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(), [](float c) { return std::isfinite(c); });
    };
    if (!finite(icpt) || !std::all_of(coef.begin(), coef.end(), finite))
        throw_inconsistent_model();
    // Members are replaced only after every check, so a refused record leaves the ensemble
    // unchanged.
    num_learners = K;
    n_components = D;
    intercepts   = std::move(icpt);
    coefficients = std::move(coef);
}

} // namespace tree
