#include "TreeEnsembleModel.h"

#include <omp.h>

#include <algorithm>
#include <stdexcept>

#include "FloatBits.h"
#include "LeafSums.h"
#include "OMP.h"

namespace tree {

TreeEnsembleModel::TreeEnsembleModel(dravik::task_t task_, uint32_t num_classes_)
    : task(task_)
    , num_classes(num_classes_)
{
}

TreeEnsembleModel::~TreeEnsembleModel()
{
    tree_predictors.clear();
    trees.clear();
}

void TreeEnsembleModel::insert_tree(std::shared_ptr<TreeModel> tree)
{
    if (!tree)
        throw std::logic_error("src/include/TreeEnsembleModel: tree != nullptr");
    if (tree->task != static_cast<uint32_t>(task))
        throw std::logic_error("src/include/TreeEnsembleModel: tree->task == task");
    if (tree->num_classes != num_classes)
        throw std::logic_error("src/include/TreeEnsembleModel: tree->num_classes == num_classes");
    auto predictor = std::make_shared<TreePredictor>(tree);
    trees.push_back(std::move(tree));
    try {
        tree_predictors.push_back(std::move(predictor));
    } catch (...) {
        trees.pop_back(); // the two vectors keep one length
        throw;
    }
}

int32_t TreeEnsembleModel::get_max_feature() const
{
    int32_t m = -1;
    for (const auto& t : trees)
        m = std::max(m, t->max_feature);
    return m;
}

void TreeEnsembleModel::get(Getter& getter)
{
    getter.add(static_cast<uint32_t>(task));
    getter.add(num_classes);
    const uint64_t n = trees.size();
    getter.add(n);
    std::vector<std::vector<uint8_t>> records(n);
    for (uint64_t i = 0; i < n; i++) {
        Getter nested(records[i]);
        trees[i]->get(nested);
        getter.add(static_cast<uint64_t>(records[i].size()));
    }
    for (uint64_t i = 0; i < n; i++) {
        getter.add_bytes(records[i].data(), records[i].size());
        std::vector<uint8_t>().swap(records[i]);
    }
}

void TreeEnsembleModel::put(Setter& setter, uint64_t len)
{
    const uint64_t start = setter.get_offset();
    if (setter.bytes_left() < len || len < 16)
        throw_inconsistent_model();
    const uint64_t end  = start + len;
    auto           left = [&]() { return end - setter.get_offset(); };

    uint32_t task_u32 = 0;
    setter.get(&task_u32);
    setter.get(&num_classes);
    task = static_cast<dravik::task_t>(task_u32);
    if (task_u32 != dravik::classification && task_u32 != dravik::regression)
        throw_inconsistent_model();
    if (num_classes < 2 || (task == dravik::regression && num_classes != 2))
        throw_inconsistent_model();

    uint64_t n = 0;
    setter.get(&n);
    if (n > left() / 8)
        throw_inconsistent_model();
    std::vector<uint64_t> lengths(n);
    for (uint64_t i = 0; i < n; i++)
        setter.get(&lengths[i]);

    trees.reserve(trees.size() + n);
    tree_predictors.reserve(tree_predictors.size() + n);
    for (uint64_t i = 0; i < n; i++) {
        if (lengths[i] > left())
            throw_inconsistent_model();
        auto tree = std::make_shared<TreeModel>();
        tree->put(setter, lengths[i]);
        if (tree->task != task_u32 || tree->num_classes != num_classes)
            throw_inconsistent_model();
        insert_tree(std::move(tree));
    }
    if (setter.get_offset() != end)
        throw_inconsistent_model();
}

namespace {

    // Batches up to this many rows split the trees over the threads; larger
    // ones split the rows. Below it a thread's share of the rows is too small
    // to pay for bringing every tree into its cache. Up to kTreeShareRows,
    // the trees are still split, with accumulators of up to
    // kTreeParallelChunk doubles a thread (add_trees_by_shares): walking
    // every tree for each thread's rows costs more there.
    constexpr uint64_t kTreeSplitRows     = 512;
    constexpr uint64_t kTreeShareRows     = 2048;
    constexpr uint64_t kTreeParallelChunk = 16384;

    uint32_t team_size(uint32_t n_threads)
    {
        if (n_threads != 0)
            return n_threads;
        return static_cast<uint32_t>(std::max(omp_get_num_procs(), 1));
    }

    // Adds one tree's contribution for row x at o: the leaf's class values
    // (multi) or its value.
    inline void add_tree(const TreeModel& m, const float* x, double* o, bool multi, uint32_t k)
    {
        const TreeModel::node_t* leaf = TreePredictor::walk(m, x);
        if (!multi) {
            o[0] += static_cast<double>(leaf->leaf_label);
        } else if (leaf->leaf_proba != nullptr) {
            for (uint32_t c = 0; c < k; c++)
                o[c] += static_cast<double>(leaf->leaf_proba[c]);
        }
    }

    // Tree-parallel aggregation by shares of the trees, for the batches
    // between the few-rows and the row-split work: every thread sums its
    // contiguous block of the trees into an accumulator of its own (from
    // -0.0, which adds nothing); after a barrier every thread adds, for its
    // share of the entries, the accumulators to out in thread order. Where no
    // partial sum rounds (the trees' largest leaf magnitudes adding up to at
    // most 2^29 times the smallest nonzero one's power of two, onto zeros)
    // that is the serial sum; otherwise the thread count can change the last
    // bits. Rows go in chunks, so that the accumulators stay small (C x chunk
    // doubles per thread, whatever the batch) and a chunk's rows stay in
    // cache while the trees pass over them. Kept out of line: the serial walk
    // of aggregate_impl is the hot loop of one-thread calls.
    __attribute__((noinline)) void add_trees_by_shares(const std::vector<std::shared_ptr<TreeModel>>& trees,
                                                      const glm::DenseDataset* data, double* out, bool multi,
                                                      uint32_t C, uint32_t T)
    {
        const uint64_t                   E = data->num_ex, n = trees.size();
        const uint64_t                   chunk = std::max<uint64_t>(1, kTreeParallelChunk / C);
        std::vector<std::vector<double>> acc(T);
        std::vector<uint8_t>             used(T);
        for (uint64_t r0 = 0; r0 < E; r0 += chunk) {
            const uint64_t r1  = std::min(E, r0 + chunk);
            const uint64_t len = C * (r1 - r0);
            std::fill(used.begin(), used.end(), uint8_t(0));
            OMP::parallel([&](std::exception_ptr& eptr) {
                const uint64_t nthreads = std::min<uint64_t>(static_cast<uint64_t>(omp_get_num_threads()), T);
                const uint64_t tid      = static_cast<uint64_t>(omp_get_thread_num());
                uint64_t       first = 0, last = 0;
                if (tid < nthreads)
                    OMP::detail::static_block<uint64_t>(n, nthreads, tid, first, last);
                try {
                    if (first < last) {
                        std::vector<double>& a = acc[tid];
                        a.assign(len, -0.0);
                        for (uint64_t t = first; t < last; t++) {
                            const TreeModel& m = *trees[t];
                            for (uint64_t r = r0; r < r1; r++)
                                add_tree(m, TreePredictor::row_of(data, static_cast<uint32_t>(r)),
                                         a.data() + (r - r0) * C, multi, C);
                        }
                        used[tid] = 1;
                    }
                } catch (...) {
                    OMP::store_exception(eptr);
                }
                // Every thread of the team reaches the barrier.
#pragma omp barrier
                if (tid >= nthreads)
                    return;
                uint64_t k0, k1;
                OMP::detail::static_block<uint64_t>(len, nthreads, tid, k0, k1);
                double* o = out + r0 * C;
                for (uint64_t t = 0; t < nthreads; t++) {
                    if (!used[t])
                        continue;
                    const double* a = acc[t].data();
                    for (uint64_t k = k0; k < k1; k++)
                        o[k] += a[k];
                }
            });
        }
    }

    // Tree-parallel aggregation: the trees split over the threads, each row
    // given its serial sum (spread_trees). A tree's leaf words: the bits of
    // its leaf value, or of its C class values (-0.0, which adds nothing,
    // for a leaf without them). Kept out of line: the serial walk of
    // aggregate_impl is the hot loop of one-thread calls.
    __attribute__((noinline)) void add_trees_parallel(const std::vector<std::shared_ptr<TreeModel>>& trees,
                                                      const glm::DenseDataset* data, double* out, bool multi,
                                                      uint32_t C)
    {
        const uint32_t n = static_cast<uint32_t>(trees.size());
        spread_trees(
            0, data->num_ex, n, [](uint32_t i) { return uint64_t(i); }, n, C, C, out,
            [&](uint32_t t, uint64_t r, uint32_t* base) {
                const TreeModel::node_t* leaf = TreePredictor::walk(*trees[t], TreePredictor::row_of(data, uint32_t(r)));
                uint32_t*                w    = base + t * C;
                if (!multi) {
                    w[0] = f32_bits(leaf->leaf_label);
                    return;
                }
                for (uint32_t c = 0; c < C; c++)
                    w[c] = f32_bits(leaf->leaf_proba != nullptr ? leaf->leaf_proba[c] : -0.0f);
            },
            [](uint64_t, const uint32_t* w, uint64_t c) { return w[c]; });
    }

} // namespace

void TreeEnsembleModel::aggregate_impl(const glm::DenseDataset* data, double* out, bool proba,
                                       uint32_t n_threads) const
{
    if (data == nullptr)
        throw std::runtime_error("No dataset given.");
    const uint32_t T = team_size(n_threads);
    omp_set_num_threads(static_cast<int>(T));

    const uint64_t E = data->num_ex;
    const uint64_t n = trees.size();
    if (E == 0 || n == 0)
        return;
    if (int64_t(data->num_ft) <= int64_t(get_max_feature()))
        throw std::runtime_error("The data has fewer features than the tree model uses.");
    if (proba && task != dravik::classification)
        throw std::runtime_error("Class probabilities are only available for classification trees.");
    for (const auto& t : trees)
        if (t->num_nodes == 0 || t->nodes.size() < t->num_nodes)
            throw std::runtime_error("The tree model is empty: it has not been built or loaded.");

    const bool     multi = proba && num_classes >= 3;
    const uint32_t C     = multi ? num_classes - 1 : 1;

    // Rows [r0, r1), each adding its trees in order; trees outside, so that
    // a tree stays in cache over the rows.
    auto add_rows = [&](uint32_t r0, uint32_t r1) {
        for (uint64_t t = 0; t < n; t++) {
            const TreeModel& m = *trees[t];
            for (uint32_t r = r0; r < r1; r++)
                add_tree(m, TreePredictor::row_of(data, r), out + uint64_t(r) * C, multi, C);
        }
    };
    if (n >= T && T >= 2 && E <= kTreeSplitRows) {
        add_trees_parallel(trees, data, out, multi, C);
    } else if (n >= T && T >= 2 && E <= kTreeShareRows) {
        add_trees_by_shares(trees, data, out, multi, C, T);
    } else if (E >= T && T >= 2) {
        // Each thread a contiguous block of the rows.
        OMP::parallel_for(int64_t(0), int64_t(T), [&](int64_t k) {
            uint32_t first, last;
            OMP::detail::static_block<uint32_t>(data->num_ex, T, static_cast<uint32_t>(k), first, last);
            add_rows(first, last);
        });
    } else {
        add_rows(0, data->num_ex);
    }
}

} // namespace tree
