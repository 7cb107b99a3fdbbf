// Linear-model prediction kernels: raw scores, +-1 classes and logistic
// probabilities of every point of an untransposed dataset.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "DenseDatasetInt.h"
#include "OMP.h"
#include "SparseDataset.h"

namespace glm {
namespace predictors {
    namespace jni {

        namespace detail {

            inline double point_score(DenseDataset* data, uint32_t pt, const double* model)
            {
                const uint32_t len = data->data_.pt_len;
                const float*   val = data->data_.val + static_cast<uint64_t>(pt) * len - data->data_.offset;
                double         s   = 0.0;
                for (uint32_t k = 0; k < len; k++)
                    s += static_cast<double>(val[k]) * model[k];
                return s;
            }

            // Entries are checked as they are read: a dataset over caller arrays
            // must not make us read outside the model or the entry arrays.
            inline double point_score(SparseDataset* data, uint32_t pt, const double* model)
            {
                const uint64_t* start  = data->data_.start;
                const uint64_t  offset = data->data_.offset;
                const uint64_t  b      = start[pt];
                const uint64_t  e      = start[pt + 1];
                if (b > e || b < offset || e - offset > data->num_nz)
                    throw std::runtime_error("The offsets of the sparse data are not consistent.");
                const uint32_t* ind    = data->data_.ind - offset;
                const float*    val    = data->data_.val - offset;
                const uint32_t  num_ft = data->num_ft;
                double          s      = 0.0;
                for (uint64_t k = b; k < e; k++) {
                    const uint32_t j = ind[k];
                    if (j >= num_ft)
                        throw std::runtime_error("A feature index of the sparse data is out of range.");
                    s += static_cast<double>(val[k]) * model[j];
                }
                return s;
            }

            template <class D, class Out>
            void predict(D* data, const double* model, uint32_t model_len, double* pred, uint32_t num_threads,
                         bool add_bias, double bias_val, Out out)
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
                const double bias = add_bias ? model[model_len - 1] * bias_val : 0.0;
                OMP::parallel_for(uint32_t(0), data->this_num_pt, [&](uint32_t i) {
                    double s = point_score(data, i, model);
                    if (add_bias)
                        s += bias;
                    pred[i] = out(s);
                });
            }

        } // namespace detail

        template <class D>
        void linear_prediction(D* data, const double* model, uint32_t model_len, double* pred, uint32_t num_threads,
                               bool add_bias, double bias_val)
        {
            detail::predict(data, model, model_len, pred, num_threads, add_bias, bias_val,
                            [](double s) { return s; });
        }

        template <class D>
        void linear_classification(D* data, const double* model, uint32_t model_len, double* pred, double threshold,
                                   uint32_t num_threads, bool add_bias, double bias_val)
        {
            detail::predict(data, model, model_len, pred, num_threads, add_bias, bias_val,
                            [threshold](double s) { return s > threshold ? 1.0 : -1.0; });
        }

        template <class D>
        void logistic_probabilities(D* data, const double* model, uint32_t model_len, double* pred,
                                    uint32_t num_threads, bool add_bias, double bias_val)
        {
            detail::predict(data, model, model_len, pred, num_threads, add_bias, bias_val,
                            [](double s) { return 1.0 / (1.0 + std::exp(-s)); });
        }

    } // namespace jni
} // namespace predictors
} // namespace glm
