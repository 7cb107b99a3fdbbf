// Differentially private mini-batch SGD (clip each example's gradient to an L2
// bound C, sum a batch, add N(0, (C * noise_mult)^2) per coordinate, step).
//
// The solver works on an untransposed, undistributed dataset, one point per
// example, and keeps its weights w (one per feature) in model_. It never
// reports convergence: the private training loop runs all its epochs, and the
// noise multiplier comes from the privacy accounting (Privacy.h) for exactly
// that plan.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "DenseDatasetInt.h"
#include "Objective.h"
#include "Solver.h"
#include "SparseDataset.h"

namespace glm {

template <class D, class O> class SGDSolver;

namespace testing {
    // Test hook: trains without noise, so that an epoch can be replayed exactly.
    template <class D, class O> void switch_off_noise(SGDSolver<D, O>& solver);
}

namespace sgd {

    // Learning rule of an objective: the factor f of the example gradient f * x,
    // whether the L2 term (lambda / n) w_j enters every step, and the training
    // objective's pieces.
    template <class O> struct rule;

    // Logistic loss c log(1 + exp(z m)), z = -1 for positive labels, +1 otherwise.
    // Past about z m = 709 exp() overflows; e / (e + 1) is then at its limit 1.
    inline double logistic_factor(double c, bool pos, double m)
    {
        const double z = pos ? -1.0 : 1.0;
        const double e = std::exp(z * m);
        if (std::isinf(e))
            return c * z;
        return c * z * e / (e + 1.0);
    }

    template <class O> struct logistic_rule {
        static double factor(const O& o, float y, double m) { return logistic_factor(O::weight(p(o), y), y > 0.0f, m); }
        static double loss(const O& o, float y, double m) { return O::loss(p(o), y, m); }
        static double regularizer(const O& o, double w) { return O::regularizer(p(o), w); }
        static typename O::params_t p(const O& o) { return o.get_params(); }
    };

    template <class O> struct squared_rule {
        static double factor(const O& o, float y, double m) { return O::weight(p(o), y) * (m - double(y)); }
        static double loss(const O& o, float y, double m) { return O::loss(p(o), y, m); }
        static double regularizer(const O& o, double w) { return O::regularizer(p(o), w); }
        static typename O::params_t p(const O& o) { return o.get_params(); }
    };

    // The machines are trained here in their primal form: sum of c * hinge(s m)
    // (squared for L2) plus lambda/2 |w|^2, with subgradient 0 at the kink.
    template <class O, bool squared> struct hinge_rule {
        static constexpr bool l2_step    = true;
        static constexpr bool reports_nz = true;
        static double         factor(const O& o, float y, double m)
        {
            const double s     = y > 0.0f ? 1.0 : -1.0;
            const double slack = 1.0 - s * m;
            if (!(slack > 0.0))
                return 0.0;
            const double c = O::weight(o.get_params(), y);
            return squared ? -2.0 * c * s * slack : -c * s;
        }
        static double loss(const O& o, float y, double m)
        {
            const double s     = y > 0.0f ? 1.0 : -1.0;
            const double slack = 1.0 - s * m;
            const double c     = O::weight(o.get_params(), y);
            if (!(slack > 0.0))
                return 0.0;
            return squared ? c * (slack * slack) : c * slack;
        }
        static double regularizer(const O& o, double w) { return 0.5 * o.lambda * (w * w); }
    };

    template <> struct rule<PrimalLogisticRegression> : logistic_rule<PrimalLogisticRegression> {
        static constexpr bool l2_step    = true;
        static constexpr bool reports_nz = false;
    };
    template <> struct rule<PrimalSparseLogisticRegression> : logistic_rule<PrimalSparseLogisticRegression> {
        static constexpr bool l2_step    = false;
        static constexpr bool reports_nz = true;
    };
    template <> struct rule<PrimalRidgeRegression> : squared_rule<PrimalRidgeRegression> {
        static constexpr bool l2_step    = true;
        static constexpr bool reports_nz = false;
    };
    template <> struct rule<PrimalLassoRegression> : squared_rule<PrimalLassoRegression> {
        static constexpr bool l2_step    = false;
        static constexpr bool reports_nz = true;
    };
    template <> struct rule<DualL1SupportVectorMachine> : hinge_rule<DualL1SupportVectorMachine, false> { };
    template <> struct rule<DualL2SupportVectorMachine> : hinge_rule<DualL2SupportVectorMachine, true> { };

    // Row access by dataset type. Both call body(j, x_j) for the stored entries
    // of example v in storage order.
    template <class D> struct rows;

    template <> struct rows<DenseDataset> {
        template <class F> static void for_each(const DenseDataset& d, uint32_t v, F&& body)
        {
            const uint32_t nf  = d.num_ft;
            const float*   row = d.data_.val + uint64_t(v) * nf;
            for (uint32_t j = 0; j < nf; j++)
                body(j, row[j]);
        }
        static void validate(const DenseDataset& d)
        {
            if (uint64_t(d.num_ex) * d.num_ft > 0 && d.data_.val == nullptr)
                throw std::runtime_error("SGDSolver: the dataset has no values.");
        }
    };

    template <> struct rows<SparseDataset> {
        template <class F> static void for_each(const SparseDataset& d, uint32_t v, F&& body)
        {
            const uint64_t last = d.data_.start[uint64_t(v) + 1] - d.data_.offset;
            for (uint64_t k = d.data_.start[v] - d.data_.offset; k < last; k++)
                body(d.data_.ind[k], d.data_.val[k]);
        }
        // Every row must lie inside the index and value arrays and every index
        // below num_ft: the epoch reads and writes by them without checks.
        static void validate(const SparseDataset& d)
        {
            const uint64_t* start = d.data_.start;
            if (start == nullptr)
                throw std::runtime_error("SGDSolver: the sparse dataset has no offsets.");
            bool ok = start[0] >= d.data_.offset;
            for (uint64_t p = 0; ok && p < d.num_ex; p++)
                ok = start[p] <= start[p + 1];
            ok = ok && start[d.num_ex] - d.data_.offset <= d.num_nz;
            if (ok && d.num_nz > 0 && (d.data_.ind == nullptr || d.data_.val == nullptr))
                ok = false;
            if (ok) {
                const uint64_t first = start[0] - d.data_.offset, last = start[d.num_ex] - d.data_.offset;
                for (uint64_t k = first; ok && k < last; k++)
                    ok = d.data_.ind[k] < d.num_ft;
            }
            if (!ok)
                throw std::runtime_error("SGDSolver: the sparse dataset's offsets or indices are out of range.");
        }
    };

} // namespace sgd

template <class D, class O> class SGDSolver : public Solver {
public:
    // sigma and tol play no part. num_ex is the number of examples the privacy
    // accounting was run for; it must be the dataset's, or the noise would not
    // match the guarantee.
    SGDSolver(D* data, O* obj, double sigma, double tol, double eta, uint32_t batch_size, double grad_clip,
              double noise_mult, uint32_t num_ex)
        : Solver(checked_dataset(data), obj, 1.0, 0.0, false, 1.0, true)
        , perm_(data->get_num_ex())
        , eta_(eta)
        , batch_size_(batch_size)
        , grad_clip_(grad_clip)
        , noise_mult_(noise_mult)
    {
        (void)sigma;
        (void)tol;
        if (obj == nullptr)
            throw std::runtime_error("SGDSolver: no objective given.");
        // Clipping bounds each example's influence; without it no noise level
        // gives the guarantee.
        if (!(grad_clip > 0.0) || !std::isfinite(grad_clip))
            throw std::runtime_error("SGDSolver needs a finite gradient clipping bound greater than 0 (grad_clip).");
        if (!(noise_mult >= 0.0) || !std::isfinite(noise_mult))
            throw std::runtime_error("SGDSolver needs a finite, non-negative noise multiplier.");
        if (num_ex != data->get_num_ex()) {
            char msg[200];
            std::snprintf(msg, sizeof(msg),
                          "SGDSolver: the number of examples given for the privacy accounting (%u) differs from the "
                          "dataset's (%u).",
                          num_ex, data->get_num_ex());
            throw std::runtime_error(msg);
        }
        if (data->get_num_ex() > 0 && data->get_labs() == nullptr)
            throw std::runtime_error("SGDSolver: the dataset has no labels.");
        sgd::rows<D>::validate(*data);

        assert(shared_len_ == data_->get_num_ex());
        assert(model_len_ == data_->get_num_ft());
        weights_.assign(model_len_, 0.0);
        margins_.assign(shared_len_, 0.0);
        model_         = weights_.data();
        shared_cached_ = margins_.data();
        for (uint32_t i = 0; i < shared_len_; i++)
            perm_[i] = i;

        // Seeded once per fit from the system's entropy and never re-seeded: a
        // fixed or guessable noise sequence could be subtracted from the model.
        std::random_device rd;
        std::seed_seq      seq { rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd() };
        noise_engine_.seed(seq);
        noise_sd_ = grad_clip_ * noise_mult_;
    }

    ~SGDSolver() override {}

    void init(double* shared_out) override
    {
        assert(shared_out == nullptr);
        (void)shared_out;
        for (uint32_t j = 0; j < model_len_; j++)
            model_[j] = 0.0;
    }

    void set_shared(const double*) override { throw std::runtime_error("Should never call this"); }

    bool get_update(double* shared_delta) override { return get_update_impl(shared_delta); }

    double partial_cost() override
    {
        const O&       o   = *static_cast<O*>(obj_);
        const D&       d   = *static_cast<D*>(data_);
        const float*   lab = d.data_.labs;
        const uint32_t n   = shared_len_;
        double         sum = 0.0;
        for (uint32_t i = 0; i < n; i++) {
            const double m    = margin(d, i);
            shared_cached_[i] = m;
            sum += sgd::rule<O>::loss(o, lab[i], m);
        }
        sum /= double(data_->get_num_partitions());
        double reg = 0.0;
        for (uint32_t j = 0; j < model_len_; j++)
            reg += sgd::rule<O>::regularizer(o, model_[j]);
        return sum + reg;
    }

    void get_model(double* out) override
    {
        const uint32_t off = data_->get_this_pt_offset();
        for (uint32_t j = 0; j < model_len_; j++)
            out[off + j] = model_[j];
    }

    void get_nz_coordinates(std::vector<uint32_t>& out) override
    {
        if (!sgd::rule<O>::reports_nz)
            return;
        const uint32_t off = data_->get_this_pt_offset();
        for (uint32_t j = 0; j < model_len_; j++)
            if (std::fabs(model_[j]) > 1e-5)
                out.push_back(off + j);
    }

private:
    friend void testing::switch_off_noise<D, O>(SGDSolver<D, O>&);

    static D* checked_dataset(D* data)
    {
        if (data == nullptr)
            throw std::runtime_error("SGDSolver: no dataset given.");
        if (data->get_transpose())
            throw std::runtime_error("SGDSolver can only be used with a non-transposed dataset.");
        if (data->get_num_partitions() > 1)
            throw std::runtime_error("SGDSolver can only be used with a non-distributed dataset.");
        if (data->get_this_num_pt() != data->get_num_ex())
            throw std::runtime_error("SGDSolver can only be used with a non-distributed dataset.");
        return data;
    }

    double margin(const D& d, uint32_t v) const
    {
        double       m = 0.0;
        const double* w = model_;
        sgd::rows<D>::for_each(d, v, [&](uint32_t j, float x) { m += double(x) * w[j]; });
        return m;
    }

    bool get_update_impl(double* shared_delta)
    {
        assert(shared_delta == nullptr);
        (void)shared_delta;
        const O&       o   = *static_cast<O*>(obj_);
        const D&       d   = *static_cast<D*>(data_);
        const float*   lab = d.data_.labs;
        const uint32_t n   = shared_len_;
        const uint32_t B   = batch_size_;
        const uint32_t nf  = model_len_;
        double*        w   = model_;

        // The example order continues the process-wide rand() sequence.
        for (uint32_t i = 1; i < n; i++) {
            const uint32_t j = uint32_t(uint64_t(std::rand()) % (uint64_t(i) + 1));
            if (j != i)
                std::swap(perm_[i], perm_[j]);
        }

        std::vector<double> G(nf, 0.0); // batch sum
        std::vector<double> g(nf, 0.0); // example gradient, zero between examples
        std::vector<uint8_t> touched(sparse ? nf : 0, 0);

        // Only whole batches: the last n mod B examples of the order sit out.
        const uint64_t S     = B == 0 ? 0 : uint64_t(B) * (uint64_t(n) / B);
        const double   inv_B = 1.0 / double(B);
        const double   reg   = sgd::rule<O>::l2_step ? (1.0 / double(n)) * o.lambda : 0.0;

        for (uint64_t i = 0; i < S; i++) {
            const uint32_t v = perm_[i];
            const float    y = lab[v];
            const double   f = sgd::rule<O>::factor(o, y, margin(d, v));
            add_clipped_gradient(d, v, f, grad_clip_, g.data(), G.data(), touched.data());

            if ((i + 1) % B == 0 && nf > 0) {
                for (uint32_t j = 0; j < nf; j++) {
                    const double nu = noise_on_ ? noise_sd_ * noise_(noise_engine_) : 0.0;
                    G[j]            = (G[j] + nu) * inv_B;
                }
                for (uint32_t j = 0; j < nf; j++) {
                    if (sgd::rule<O>::l2_step)
                        G[j] = G[j] + reg * w[j];
                    w[j] = w[j] - eta_ * G[j];
                    G[j] = 0.0;
                }
            }
        }

        // An overflow that got past the clipping (a step size or class weight far
        // out of range, non-finite data) must not come back as a trained model.
        for (uint32_t j = 0; j < nf; j++)
            if (!std::isfinite(w[j]))
                throw std::runtime_error("SGDSolver: the weights are no longer finite numbers; the step size (eta) "
                                         "is too large for this data.");
        return false;
    }

    static constexpr bool sparse = std::is_same<D, SparseDataset>::value;

    // g = f * x_v, scaled to norm at most grad_clip_, added into G. A dense row
    // fills all of g; a sparse row touches only its indices (duplicates add up),
    // and the norm runs over them in storage order, which for sorted indices is
    // the order of the full coordinate sweep.
    void add_clipped_gradient(const D& d, uint32_t v, double f, double clip, double* g, double* G, uint8_t* touched)
    {
        if constexpr (!sparse) {
            const uint32_t nf  = model_len_;
            const float*   row = d.data_.val + uint64_t(v) * nf;
            double         ss  = 0.0;
            for (uint32_t j = 0; j < nf; j++) {
                g[j] = f * double(row[j]);
                ss += g[j] * g[j];
            }
            const double scale = 1.0 / std::max(1.0, std::sqrt(ss) / clip);
            for (uint32_t j = 0; j < nf; j++)
                G[j] += g[j] * scale;
        } else {
            sgd::rows<D>::for_each(d, v, [&](uint32_t j, float x) { g[j] += f * double(x); });
            double ss = 0.0;
            sgd::rows<D>::for_each(d, v, [&](uint32_t j, float) {
                if (!touched[j]) {
                    touched[j] = 1;
                    ss += g[j] * g[j];
                }
            });
            const double scale = 1.0 / std::max(1.0, std::sqrt(ss) / clip);
            sgd::rows<D>::for_each(d, v, [&](uint32_t j, float) {
                if (touched[j]) {
                    touched[j] = 0;
                    G[j] += g[j] * scale;
                    g[j] = 0.0;
                }
            });
        }
    }

    std::vector<uint32_t> perm_;
    double                eta_;
    uint32_t              batch_size_;
    double                grad_clip_;
    double                noise_mult_;

    std::vector<double>              weights_;
    std::vector<double>              margins_;
    std::mt19937_64                  noise_engine_;
    std::normal_distribution<double> noise_ { 0.0, 1.0 };
    double                           noise_sd_ = 0.0;
    bool                             noise_on_ = true;
};

namespace testing {
    template <class D, class O> void switch_off_noise(SGDSolver<D, O>& solver) { solver.noise_on_ = false; }
}

} // namespace glm
