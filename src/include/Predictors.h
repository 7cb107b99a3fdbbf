// Linear-model prediction kernels: raw scores, +-1 classes and logistic
// probabilities of every point of an untransposed dataset.
#pragma once

#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "DenseDatasetInt.h"
#include "OMP.h"
#include "SparseDataset.h"
#include "SparsePointCheck.h"

namespace glm {
namespace predictors {
    namespace jni {

        namespace detail {

            // The products of a dense point, added in the order of its values.
            inline double dot(const float* val, uint32_t len, const double* model)
            {
                double s = 0.0;
                for (uint32_t k = 0; k < len; k++)
                    s += static_cast<double>(val[k]) * model[k];
                return s;
            }

            inline double point_score(DenseDataset* data, uint32_t pt, const double* model)
            {
                const uint32_t len = data->data_.pt_len;
                return dot(data->data_.val + static_cast<uint64_t>(pt) * len - data->data_.offset, len, model);
            }

            // A point of caller arrays is checked as it is scored, not in a pass
            // of its own: offsets within the entries, indices within the model
            // (nothing is read outside either) and none held twice. The
            // products are added in the order of the entries, whatever it is.
            inline point_scan_t point_score(SparseDataset* data, uint32_t pt, const double* model,
                                            RepeatFinder& finder)
            {
                const uint64_t* start  = data->data_.start;
                const uint64_t  offset = data->data_.offset;
                const uint64_t  b      = start[pt];
                const uint64_t  e      = start[pt + 1];
                point_scan_t    r;
                if (b > e || b < offset || e - offset > data->num_nz) {
                    r.fault = point_fault_t::offsets;
                    return r;
                }
                const uint32_t* ind = data->data_.ind - offset + b;
                const float*    val = data->data_.val - offset + b;
                return scan_point(ind, e - b, data->num_ft, finder, [val, model](uint64_t k, uint32_t j) {
                    return static_cast<double>(val[k]) * model[j];
                });
            }

            // The team size and the bias term; throws for data the model
            // cannot apply to.
            inline double prepare(Dataset* data, const double* model, uint32_t model_len, uint32_t num_threads,
                                  bool add_bias, double bias_val)
            {
                if (data->transpose)
                    throw std::runtime_error("Cannot perform inference on transposed data.");
                if (static_cast<uint64_t>(data->num_ft) + (add_bias ? 1 : 0) != model_len)
                    throw std::runtime_error(
                        "Number of features in the data is not aligned with the model dimensions.");
                uint32_t nthreads = num_threads != 0 ? num_threads : std::thread::hardware_concurrency();
                if (nthreads == 0)
                    nthreads = 1;
                omp_set_num_threads(static_cast<int>(nthreads));
                return add_bias ? model[model_len - 1] * bias_val : 0.0;
            }

            // Rows [first, last) of a dense dataset, two at a time: each row's sum
            // still adds its products in the order of its values, but the two
            // chains of additions overlap. s - s is 0 for a finite score and NaN
            // otherwise; their sum goes to `nonfinite`, with no branch per row.
            template <bool with_bias, class Out>
            void dense_rows(const float* val, uint32_t len, const double* model, double bias, double* pred,
                            uint32_t first, uint32_t last, double& nonfinite, Out out)
            {
                double   poison = 0.0;
                uint32_t i      = first;
                for (; i + 1 < last; i += 2) {
                    const float* a  = val + static_cast<uint64_t>(i) * len;
                    const float* b  = a + len;
                    double       sa = 0.0, sb = 0.0;
                    for (uint32_t k = 0; k < len; k++) {
                        sa += static_cast<double>(a[k]) * model[k];
                        sb += static_cast<double>(b[k]) * model[k];
                    }
                    if constexpr (with_bias) {
                        sa += bias;
                        sb += bias;
                    }
                    poison += (sa - sa) + (sb - sb);
                    pred[i]     = out(sa);
                    pred[i + 1] = out(sb);
                }
                if (i < last) {
                    double s = dot(val + static_cast<uint64_t>(i) * len, len, model);
                    if constexpr (with_bias)
                        s += bias;
                    poison += s - s;
                    pred[i] = out(s);
                }
                nonfinite = poison;
            }

            // Whether any score was not finite: the caller looks for the value
            // behind it only then, since classes and probabilities hide it.
            template <class Out>
            bool predict(DenseDataset* data, const double* model, uint32_t model_len, double* pred,
                         uint32_t num_threads, bool add_bias, double bias_val, Out out)
            {
                const double   bias = prepare(data, model, model_len, num_threads, add_bias, bias_val);
                const uint32_t len  = data->data_.pt_len;
                const float*   val  = data->data_.val - data->data_.offset;
                const uint32_t n    = data->this_num_pt;
                if (n == 0)
                    return false;
                std::atomic<bool> nonfinite { false };
                OMP::parallel([&](std::exception_ptr&) {
                    uint32_t first = 0, last = 0;
                    OMP::detail::static_block<uint32_t>(n, static_cast<uint32_t>(omp_get_num_threads()),
                                                        static_cast<uint32_t>(omp_get_thread_num()), first, last);
                    double mine = 0.0;
                    if (add_bias)
                        dense_rows<true>(val, len, model, bias, pred, first, last, mine, out);
                    else
                        dense_rows<false>(val, len, model, bias, pred, first, last, mine, out);
                    if (std::isnan(mine))
                        nonfinite.store(true, std::memory_order_relaxed);
                });
                return nonfinite.load();
            }

            // Each thread stops at its first point at fault; the first over all
            // points is reported, whatever the number of threads.
            template <class Out>
            bool predict(SparseDataset* data, const double* model, uint32_t model_len, double* pred,
                         uint32_t num_threads, bool add_bias, double bias_val, Out out)
            {
                const double      bias = prepare(data, model, model_len, num_threads, add_bias, bias_val);
                std::atomic<bool> nonfinite { false };
                auto              visit = [&](uint32_t i, RepeatFinder& finder) {
                    const point_scan_t r = point_score(data, i, model, finder);
                    if (r.fault == point_fault_t::none) {
                        double s = r.sum;
                        if (add_bias)
                            s += bias;
                        if (!std::isfinite(s))
                            nonfinite.store(true, std::memory_order_relaxed);
                        pred[i] = out(s);
                    }
                    return r.fault;
                };
                const uint32_t n   = data->this_num_pt;
                const uint32_t bad = first_faulty_point(data->data_.start, n, data->num_ft, visit);
                if (bad == n)
                    return nonfinite.load();
                RepeatFinder       finder(data->num_ft, 0);
                const point_scan_t r = point_score(data, bad, model, finder);
                if (r.fault == point_fault_t::offsets)
                    throw std::runtime_error("The offsets of the sparse data are not consistent.");
                throw SparsePointError(r.fault, false, bad, r.repeated);
            }

        } // namespace detail

        // The first point whose score comes out NaN (this_num_pt when none),
        // scored as the kernels score it: of finite values and weights, one
        // whose products pass the double range as infinities of both signs.
        template <class D>
        uint32_t first_nan_score(D* data, const double* model, uint32_t model_len, bool add_bias, double bias_val)
        {
            const double   bias = add_bias ? model[model_len - 1] * bias_val : 0.0;
            const uint32_t n    = data->this_num_pt;
            RepeatFinder   finder(data->num_ft, 0);
            for (uint32_t i = 0; i < n; i++) {
                double s;
                if constexpr (std::is_same<D, SparseDataset>::value)
                    s = detail::point_score(data, i, model, finder).sum;
                else
                    s = detail::point_score(data, i, model);
                if (add_bias)
                    s += bias;
                if (std::isnan(s))
                    return i;
            }
            return n;
        }

        template <class D>
        bool linear_prediction(D* data, const double* model, uint32_t model_len, double* pred, uint32_t num_threads,
                               bool add_bias, double bias_val)
        {
            return detail::predict(data, model, model_len, pred, num_threads, add_bias, bias_val,
                            [](double s) { return s; });
        }

        template <class D>
        bool linear_classification(D* data, const double* model, uint32_t model_len, double* pred, double threshold,
                                   uint32_t num_threads, bool add_bias, double bias_val)
        {
            return detail::predict(data, model, model_len, pred, num_threads, add_bias, bias_val,
                            [threshold](double s) { return s > threshold ? 1.0 : -1.0; });
        }

        template <class D>
        bool logistic_probabilities(D* data, const double* model, uint32_t model_len, double* pred,
                                    uint32_t num_threads, bool add_bias, double bias_val)
        {
            return detail::predict(data, model, model_len, pred, num_threads, add_bias, bias_val,
                            [](double s) { return 1.0 / (1.0 + std::exp(-s)); });
        }

    } // namespace jni
} // namespace predictors
} // namespace glm
