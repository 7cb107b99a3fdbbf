// fuzz-sources: src/ExactTreeBuilder.cpp src/CpuHistTreeBuilder.cpp src/GpuHistTreeBuilder.cpp src/TreeInvariants.cpp src/TreeModel.cpp src/TreeEnsembleModel.cpp src/ComprTreeEnsembleModel.cpp src/ComprTreeEnsemblePredict.cpp src/ForestModel.cpp
// libFuzzer harness for weighted tree fits: the input is a small training
// set (rows, labels, weights of every kind: 0, whole numbers up to 2^40,
// powers of ten across the float range, raw float bits), fitted by the exact
// builder, the CPU histogram builder and the GPU builder on the emulated
// device. Weights that are not 0 or a normal finite float are refused with
// std::runtime_error; every other set trains, and each leaf is its rows'
// weighted mean (regression) or class share by exact sums. Run with
// UndefinedBehaviorSanitizer, the sums' arithmetic is checked for every
// input, the bins' label count included.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "CpuHistTreeBuilder.h"
#include "DeviceEmu.h"
#include "ExactTreeBuilder.h"
#include "GpuHistTreeBuilder.h"
#include "HistSolverGPU.h"
#include "fuzz_common.h"
#include "../tests/native/tree_sums_check.h"

namespace {

using Emu = glm::emu::EmuLayer;

struct Reader {
    const uint8_t* p;
    size_t         n;
    uint8_t        byte() { return n > 0 ? (n--, *p++) : 0; }
    float          raw()
    {
        uint32_t b = 0;
        for (int i = 0; i < 4; i++)
            b = b << 8 | byte();
        float v;
        std::memcpy(&v, &b, 4);
        return v;
    }
};

float weight_of(Reader& r)
{
    const uint8_t k = r.byte(), b = r.byte();
    switch (k % 8) {
    case 0: return 0.0f;
    case 1: return 1.0f;
    case 2: return float(std::pow(10.0, (double(b) - 128.0) / 3.4)); // 1e-38 .. 1e37
    case 3: return r.raw();
    case 4: return float(std::ldexp(1.0, b % 41));
    case 5: return float(1.17549435e-38 * (1.0 + b));
    case 6: return float(3.4e38 * (double(b) / 255.0));
    default: return float(0.5 + double(b) / 255.0);
    }
}

bool valid_weight(float w)
{
    return w == 0.0f || (std::isnormal(w) && w > 0.0f);
}

template <class N, class B> std::shared_ptr<tree::TreeModel> fit(B& builder, const float* w)
{
    builder.init();
    builder.build(w, nullptr, nullptr);
    return builder.model;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    Reader         r { data, size };
    const uint32_t n          = 1 + r.byte() % 48;
    const uint8_t  shape      = r.byte();
    const uint32_t f          = 1 + shape % 3;
    const bool     regression = (shape >> 2 & 1) == 0;
    const uint32_t depth      = shape >> 3 & 7; // 0: unlimited
    const uint8_t  how        = r.byte();
    const double   scale      = std::pow(10.0, double(int(r.byte() % 61) - 30));
    std::vector<float> x(uint64_t(n) * f), y(n), w(n);
    bool               valid = false;
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t j = 0; j < f; j++)
            x[uint64_t(i) * f + j] = float(int(r.byte() % 8) - 4);
        const int lab = int(r.byte()) - 128;
        y[i]          = regression ? float(lab * scale) : float(lab > 0 ? 1 : 0);
        w[i]          = weight_of(r);
        valid         = valid || w[i] > 0.0f;
    }
    for (float v : w)
        valid = valid && valid_weight(v);

    dravik::DecisionTreeParams p;
    p.task                         = regression ? dravik::regression : dravik::classification;
    p.split_criterion              = regression ? dravik::mse : dravik::gini;
    p.max_depth                    = depth;
    p.n_threads                    = 1 + how % 2;
    p.hist_nbins                   = 4 + (how >> 1) % 61;
    p.lambda                       = regression && (how >> 7) ? 1.0 : 0.0;
    p.compute_training_predictions = true;
    const uint32_t builder         = (how >> 1) % 3;
    p.use_histograms               = builder != 0;
    // The GPU builder shares its invariants and checks no weights itself.
    if (builder == 2 && !valid)
        return 0;
    glm::DenseDataset d(false, n, f, n, 1, 0, 0, uint64_t(n) * f, 0, 0, y.data(), x.data(), false);

    std::shared_ptr<tree::TreeModel> model;
    try {
        if (builder == 0 && regression) {
            tree::ExactTreeBuilder<tree::RegTreeNode> b(&d, p);
            model = fit<tree::RegTreeNode>(b, w.data());
        } else if (builder == 0) {
            tree::ExactTreeBuilder<tree::ClTreeNode> b(&d, p);
            model = fit<tree::ClTreeNode>(b, w.data());
        } else if (builder == 1 && regression) {
            tree::CpuHistTreeBuilder<tree::RegTreeNode> b(&d, p);
            model = fit<tree::RegTreeNode>(b, w.data());
        } else if (builder == 1) {
            tree::CpuHistTreeBuilder<tree::ClTreeNode> b(&d, p);
            model = fit<tree::ClTreeNode>(b, w.data());
        } else {
            // The GPU builder on the emulated device, with the solver at hand.
            glm::emu::configure(1, size_t(64) << 20, 256);
            auto inv = std::make_shared<glm::TreeInvariants<glm::DenseDataset>>();
            inv->init(&d, p.task, 1, 2);
            inv->init_hist(&d, p.task, p.hist_nbins);
            p.invariants_given = true;
            if (regression) {
                auto s = std::make_shared<tree::HistSolverGPU<glm::DenseDataset, tree::RegTreeNode, Emu>>(inv, 0);
                s->init(&d, p);
                tree::GpuHistTreeBuilder<tree::RegTreeNode> b(&d, p, inv, s);
                model = fit<tree::RegTreeNode>(b, w.data());
            } else {
                auto s = std::make_shared<tree::HistSolverGPU<glm::DenseDataset, tree::ClTreeNode, Emu>>(inv, 0);
                s->init(&d, p);
                tree::GpuHistTreeBuilder<tree::ClTreeNode> b(&d, p, inv, s);
                model = fit<tree::ClTreeNode>(b, w.data());
            }
            glm::emu::release_all();
        }
    } catch (const std::runtime_error&) {
        glm::emu::release_all();
        FUZZ_CHECK(!valid); // valid weights train
        return 0;
    }
    FUZZ_CHECK(valid && model);
    const tree_check::leaf_report_t rep
        = tree_check::leaf_faults(*model, x.data(), y.data(), w.data(), n, f, regression, p.lambda);
    if (rep.bad != 0 || rep.weightless != 0)
        std::fprintf(stderr, "builder %u, %s, %u rows: leaf %.17g for its rows' %.17g (scale %.17g)\n", builder,
                     regression ? "regression" : "binary", n, rep.got, rep.want, rep.scale);
    FUZZ_CHECK(rep.weightless == 0);
    FUZZ_CHECK(rep.bad == 0);
    return 0;
}
