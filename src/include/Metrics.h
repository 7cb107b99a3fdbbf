// Metric kernels: score given predictions against a dataset's labels.
//
// Each kernel sums its per-example terms over this partition in double and
// divides by the example count of the whole dataset, so the partial results
// of the partitions of one dataset add up to the whole result.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Dataset.h"

namespace glm {
namespace metrics {
    namespace jni {

        namespace detail {

            constexpr const char* kPredictionsMsg
                = "Number of examples in the partition is not aligned with the length of the predictions";
            constexpr const char* kProbabilitiesMsg
                = "Number of examples in the partition is not aligned with the length of the probabilities";

            inline void check(Dataset* data, uint32_t n, const char* len_msg)
            {
                if (data->transpose)
                    throw std::runtime_error("Cannot perform inference on transposed data.");
                if (n != data->this_num_pt)
                    throw std::runtime_error(len_msg);
            }

            template <class Term> double mean_term(Dataset* data, const double* values, uint32_t n, Term term)
            {
                const float* labs = data->get_labs();
                double       sum  = 0.0;
                for (uint32_t i = 0; i < n; i++)
                    sum += term(labs[i], values[i]);
                return sum / data->num_ex;
            }

            [[noreturn]] inline void refuse_non_finite(Dataset* data, const double* values, uint32_t n,
                                                       const char* what)
            {
                const float* labs = data->get_labs();
                for (uint32_t i = 0; i < n; i++) {
                    if (!std::isfinite(labs[i]))
                        throw std::runtime_error("The labels must be finite numbers; label " + std::to_string(i)
                                                 + " is " + std::to_string(labs[i]) + ".");
                    if (!std::isfinite(values[i]))
                        throw std::runtime_error(std::string("The ") + what + " must be finite numbers; value "
                                                 + std::to_string(i) + " is " + std::to_string(values[i]) + ".");
                }
                throw std::logic_error("refuse_non_finite: every value is finite");
            }

            // As mean_term, for losses that a NaN would fall through (every
            // comparison fails) or an infinity would swamp: labels and values
            // must be finite. (x + y) * 0 is NaN when x or y is not finite
            // (the sum cannot overflow), so `poison` stays 0 on sound input
            // and the loop takes no branch for it.
            template <class Term>
            double finite_mean_term(Dataset* data, const double* values, uint32_t n, const char* what, Term term)
            {
                const float* labs   = data->get_labs();
                double       sum    = 0.0;
                double       poison = 0.0;
                for (uint32_t i = 0; i < n; i++) {
                    poison += (values[i] + static_cast<double>(labs[i])) * 0.0;
                    sum += term(labs[i], values[i]);
                }
                if (poison != 0.0)
                    refuse_non_finite(data, values, n, what);
                return sum / data->num_ex;
            }

        } // namespace detail

        // -ln(1e-15): the loss of a probability clipped at 1e-15.
        constexpr double kMaxLogLoss = 34.538776394910684;
        // Probabilities are clipped to [kMinProb, kMaxProb] (kMaxProb is 1 - 1e-15 in double).
        constexpr double kMinProb = 1e-15;
        constexpr double kMaxProb = 0.999999999999999;

        // values: probabilities of the positive class. A clipped probability
        // costs at most kMaxLogLoss and at least -ln(kMaxProb), never less:
        // the ends keep their constant, the far sides clip to the bound.
        inline double logistic_loss(Dataset* data, const double* values, uint32_t n)
        {
            detail::check(data, n, detail::kProbabilitiesMsg);
            return detail::finite_mean_term(data, values, n, "probabilities", [](float y, double v) {
                if (y > 0)
                    return (v > kMinProb) ? -std::log(v > kMaxProb ? kMaxProb : v) : kMaxLogLoss;
                return (v < kMaxProb) ? -std::log(1.0 - (v < kMinProb ? kMinProb : v)) : kMaxLogLoss;
            });
        }

        // values: predicted labels, compared exactly with the labels.
        inline double accuracy_mpi(Dataset* data, const double* values, uint32_t n)
        {
            detail::check(data, n, detail::kPredictionsMsg);
            return detail::mean_term(data, values, n,
                                     [](float y, double v) { return v == static_cast<double>(y) ? 1.0 : 0.0; });
        }

        // values: scores or labels; only their side of 0 counts.
        inline double accuracy(Dataset* data, const double* values, uint32_t n, bool /*unused*/ = false)
        {
            detail::check(data, n, detail::kPredictionsMsg);
            return detail::mean_term(data, values, n,
                                     [](float y, double v) { return ((v > 0) == (y > 0)) ? 1.0 : 0.0; });
        }

        inline double mean_squared_error(Dataset* data, const double* values, uint32_t n)
        {
            detail::check(data, n, detail::kPredictionsMsg);
            return detail::mean_term(data, values, n, [](float y, double v) {
                const double d = static_cast<double>(y) - v;
                return d * d;
            });
        }

        // values: decision values.
        inline double hinge_loss(Dataset* data, const double* values, uint32_t n)
        {
            detail::check(data, n, detail::kPredictionsMsg);
            return detail::finite_mean_term(data, values, n, "decision values", [](float y, double v) {
                const double m = (y > 0 ? 1.0 : -1.0) * v;
                return m < 1.0 ? 1.0 - m : 0.0;
            });
        }

        inline void classification_statistics(Dataset* data, const double* values, uint32_t n, uint32_t& true_pos,
                                              uint32_t& false_pos, uint32_t& true_neg, uint32_t& false_neg)
        {
            detail::check(data, n, detail::kPredictionsMsg);
            true_pos = false_pos = true_neg = false_neg = 0;
            const float* labs = data->get_labs();
            for (uint32_t i = 0; i < n; i++) {
                const float y = labs[i];
                if (values[i] > 0) {
                    if (y > 0)
                        true_pos++;
                    else
                        false_pos++;
                } else {
                    if (y <= 0)
                        true_neg++;
                    else
                        false_neg++;
                }
            }
        }

    } // namespace jni
} // namespace metrics
} // namespace glm
