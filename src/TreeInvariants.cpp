/*
 * Prepares per-feature data for training trees on a dense dataset. init checks the labels
 * (multi-class labels must be integers in [0, num_classes)), copies them as doubles, gives every
 * feature a column and calls sort_matrix, which fills each column with (value, example, class
 * label) entries and sorts it by value. init_hist must run after init: it groups each sorted
 * column into at most nbins bins, records each bin's threshold and example count and each
 * example's bin, then copies those bins into feature groups laid out example-major. sort_key and
 * radix_sort_column serve the sort.
 */
#include "TreeInvariants.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "OMP.h"

namespace glm {

namespace {

    using entry_t = TreeInvariants<DenseDataset>::ex_info_t;

    // Order-preserving unsigned key of a float; NaN after every number.
    inline uint32_t sort_key(float v)
    {
        // Every NaN, whatever its bits, gets the largest key, so NaNs sort after all numbers and
        // compare equal to each other.
        if (std::isnan(v))
            return 0xFFFFFFFFu;
        uint32_t u;
        std::memcpy(&u, &v, 4);
        // Negative floats have all bits inverted, so a larger magnitude gives a smaller key;
        // non-negative ones get the sign bit set, placing them above every negative. E.g. -1.0f
        // (0xBF800000) maps to 0x407FFFFF, 1.0f (0x3F800000) to 0xBF800000; -0.0 sorts just before
        // +0.0.
        return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    }

    // Stable LSD radix sort of one column by value (11-, 11- and 10-bit
    // digits; digits that every key shares are skipped). tmp is scratch.
    void radix_sort_column(std::vector<entry_t>& col, std::vector<entry_t>& tmp)
    {
        const size_t n = col.size();
        // Short columns use a comparison sort on the same key; std::sort does not keep the input
        // order of equal values.
        if (n < 64) {
            std::sort(col.begin(), col.end(),
                      [](const entry_t& a, const entry_t& b) { return sort_key(a.value) < sort_key(b.value); });
            return;
        }
        static constexpr int kShift[3] = { 0, 11, 22 };
        static constexpr int kBins     = 2048;
        // One 2048-bin histogram per digit, all filled in a single pass; the top digit (k >> 22)
        // has only 10 bits, so it uses the lower 1024 bins.
        std::vector<uint32_t> count(3 * kBins, 0);
        for (size_t i = 0; i < n; i++) {
            const uint32_t k = sort_key(col[i].value);
            count[k & 0x7FF]++;
            count[kBins + ((k >> 11) & 0x7FF)]++;
            count[2 * kBins + (k >> 22)]++;
        }
        tmp.resize(n);
        entry_t* src = col.data();
        entry_t* dst = tmp.data();
        bool     in_tmp = false;
        for (int pass = 0; pass < 3; pass++) {
            uint32_t* c    = count.data() + pass * kBins;
            bool      skip = false;
            // The first nonzero bin decides: if it holds all n keys, every key shares this digit
            // and the pass would not move anything.
            for (int b = 0; b < kBins; b++) {
                if (c[b] == n) {
                    skip = true;
                    break;
                }
                if (c[b] != 0)
                    break;
            }
            if (skip)
                continue;
            // Exclusive prefix sums turn counts into start offsets, e.g. counts 2, 0, 3 become 0,
            // 2, 2.
            uint32_t sum = 0;
            for (int b = 0; b < kBins; b++) {
                const uint32_t t = c[b];
                c[b]             = sum;
                sum += t;
            }
            const int shift = kShift[pass];
            for (size_t i = 0; i < n; i++) {
                const uint32_t d = (sort_key(src[i].value) >> shift) & 0x7FF;
                // Scattering in source order keeps entries with equal digits in their previous
                // order, which the later passes rely on.
                dst[c[d]++]      = src[i];
            }
            // in_tmp records which buffer holds the result; after an odd number of passes it is
            // tmp, and the swap gives col that storage.
            std::swap(src, dst);
            in_tmp = !in_tmp;
        }
        if (in_tmp)
            col.swap(tmp);
    }

    // A run of nearly equal values in a sorted column: its size, the value of its first entry and
    // that entry's position.
    struct run_t {
        uint32_t count;
        float    value;
        uint32_t first;
    };

} // namespace

template <class D> void TreeInvariants<D>::init(Dataset* data, dravik::task_t task, uint32_t n_threads, uint32_t num_classes)
{
    const uint32_t num_ex = data->num_ex;
    const uint32_t num_ft = data->num_ft;
    const float*   labs   = data->get_labs();
    // Missing labels are only an error when there are examples.
    if (labs == nullptr && num_ex > 0)
        throw std::runtime_error("The training data has no labels.");

    if (task == dravik::classification) {
        if (num_classes < 2)
            throw std::runtime_error("A classification tree needs at least 2 classes.");
        if (num_classes > 2) {
            uint64_t bad = 0;
            // A label fails unless it is a whole number in [0, num_classes); NaN fails the first
            // test. With 3 classes, 2.5 and 3 are both counted.
            OMP::parallel_for_reduction(int64_t(0), int64_t(num_ex), bad, [&](int64_t i, uint64_t& partial) {
                const float l = labs[i];
                if (!(l >= 0.0f && double(l) < double(num_classes) && l == std::floor(l)))
                    partial++;
            });
            if (bad > 0)
                throw std::runtime_error(
                    "The labels of a multi-class tree must be integers from 0 to the number of classes - 1.");
        }
    }

    labels_.resize(num_ex);
    OMP::parallel_for(int64_t(0), int64_t(num_ex), [&](int64_t i) { labels_[i] = static_cast<double>(labs[i]); });
    sorted_ex_.resize(num_ft);
    OMP::parallel_for(int64_t(0), int64_t(num_ft), [&](int64_t f) { sorted_ex_[f].resize(num_ex); });
    // Sets the team size for sort_matrix's parallel loops; 0 means one thread per processor.
    omp_set_num_threads(n_threads > 0 ? static_cast<int>(n_threads) : std::max(omp_get_num_procs(), 1));
    sort_matrix(data, task, num_classes);
}

template <class D> void TreeInvariants<D>::sort_matrix(Dataset* data_, dravik::task_t task, uint32_t num_classes)
{
    D*             data   = static_cast<D*>(data_);
    const uint32_t num_ex = data->num_ex;
    const uint32_t num_ft = data->num_ft;
    const float*   labs   = data->get_labs();
    const float*   val    = data->data_.val;
    const uint64_t stride = data->data_.pt_len;
    const uint64_t offset = data->data_.offset;

    // Example-major fill in blocks so that each thread reads whole rows.
    const int64_t kBlock   = 2048;
    // Ceiling division: num_ex 5000 gives 3 blocks, the last covering examples 4096 to 4999.
    const int64_t n_blocks = (int64_t(num_ex) + kBlock - 1) / kBlock;
    OMP::parallel_for(int64_t(0), n_blocks, [&](int64_t blk) {
        const uint32_t lo = static_cast<uint32_t>(blk * kBlock);
        const uint32_t hi = static_cast<uint32_t>(std::min<int64_t>(int64_t(num_ex), (blk + 1) * kBlock));
        for (uint32_t j = 0; j < num_ft; j++) {
            entry_t* col = sorted_ex_[j].data();
            for (uint32_t i = lo; i < hi; i++) {
                // Example i's row starts at i * stride - offset in the value array; j picks the
                // feature within it.
                col[i].value = val[uint64_t(i) * stride - offset + j];
                col[i].ex    = i;
                uint32_t lab = 0;
                if (task == dravik::classification)
                    lab = num_classes == 2 ? (labs[i] > 0 ? 1u : 0u) : static_cast<uint32_t>(labs[i]);
                col[i].label = lab;
            }
        }
    });

    // Sort the columns, each thread with its own scratch column.
    std::vector<std::vector<entry_t>> scratch(static_cast<size_t>(std::max(omp_get_max_threads(), 1)));
    // Dynamic scheduling of single columns evens out sorts of unequal cost, since short columns
    // and skipped passes finish sooner.
    OMP::parallel_for_sched_dynamic(int64_t(0), int64_t(num_ft), int64_t(1), [&](int64_t f) {
        radix_sort_column(sorted_ex_[f], scratch[static_cast<size_t>(omp_get_thread_num())]);
    });
}

template <class D> void TreeInvariants<D>::init_hist(Dataset* data, dravik::task_t, uint32_t nbins, bool flag, uint32_t n_groups)
{
    // Bin indices are stored as uint8_t, so 256 is the limit.
    if (nbins == 0 || nbins > 256)
        throw std::runtime_error("The number of histogram bins must be between 1 and 256.");
    if (flag)
        throw std::runtime_error("Only the feature-major bin layout is supported.");
    const uint32_t num_ex = data->num_ex;
    const uint32_t num_ft = data->num_ft;
    // The columns sorted by init are the input here.
    if (sorted_ex_.size() != num_ft)
        throw std::runtime_error("The sorted feature columns are missing: init must run before init_hist.");

    ex_to_bin_.resize(num_ft);
    OMP::parallel_for(int64_t(0), int64_t(num_ft), [&](int64_t f) { ex_to_bin_[f].resize(num_ex); });
    hist_val_.resize(num_ft);
    hist_weights_.resize(num_ft);

    OMP::parallel_for(int64_t(0), int64_t(sorted_ex_.size()), [&](int64_t f) {
        const std::vector<ex_info_t>& S = sorted_ex_[f];
        const uint32_t                n = static_cast<uint32_t>(S.size());
        std::vector<float>&           thr = hist_val_[f];
        std::vector<uint32_t>&        wgt = hist_weights_[f];
        thr.clear();
        wgt.clear();
        if (n == 0)
            return;

        // Runs of values that are equal within the single-precision epsilon.
        std::vector<run_t> runs;
        runs.push_back(run_t { 1, S[0].value, 0 });
        for (uint32_t p = 1; p < n; p++) {
            const float x = runs.back().value, h = S[p].value;
            // The tolerance is single-precision epsilon times the largest of |x|, |h| and 1, so
            // below 1 it is about 1.19e-7 absolute. x is the run's first value, so a run never
            // reaches further than that from its start.
            const float tol = std::max(std::fabs(x), std::max(std::fabs(h), 1.0f)) * 1.1920929e-7f;
            // An infinite value differs from every other value.
            if (std::fabs(x - h) > tol || (x != h && (std::isinf(x) || std::isinf(h))))
                runs.push_back(run_t { 1, h, p });
            else
                runs.back().count++;
        }
        const uint32_t nruns = static_cast<uint32_t>(runs.size());

        std::vector<uint32_t> start;
        // With no more runs than bins each run is one bin; bin 0's threshold is the smallest
        // value, later ones the split_midpoint between the previous run's last value and this
        // run's first.
        if (nruns <= nbins) {
            start.reserve(nruns + 1);
            for (uint32_t b = 0; b < nruns; b++) {
                const uint32_t s = runs[b].first;
                start.push_back(s);
                thr.push_back(b == 0 ? runs[0].value : split_midpoint(S[s - 1].value, S[s].value));
            }
        } else {
            // Equal-frequency bins; heavy values (over a tenth of the
            // examples) keep bins of their own.
            uint32_t heavy = 0;
            uint64_t heavy_count = 0;
            for (const run_t& r : runs) {
                // A run is heavy when it holds over 10% of the examples.
                if (double(r.count) / double(n) > 0.1) {
                    heavy++;
                    heavy_count += r.count;
                }
            }
            const double rest   = double(n) - double(heavy_count);
            // The examples outside heavy runs are spread over the bins left to them: n = 1000,
            // nbins = 10 and one heavy run of 300 gives target 700 / 9 = 77.
            uint32_t     target = nbins > heavy ? static_cast<uint32_t>(rest / double(nbins - heavy))
                                                : static_cast<uint32_t>(double(n) / double(nbins));
            target = std::max<uint32_t>(target, 1);
            uint32_t k = 0;
            for (uint32_t b = 0; b < nbins && k < nruns; b++) {
                uint64_t total = 0;
                uint32_t i     = k;
                for (;;) {
                    total += runs[i].count;
                    // A bin takes whole runs until it reaches target or the runs end.
                    if (total >= target || i == nruns - 1)
                        break;
                    i++;
                }
                start.push_back(runs[k].first);
                thr.push_back(runs[k].value);
                // If the bin overshot target by over 20% and has several runs, run i starts the
                // next bin instead, so this bin ends before it at start[b + 1].
                k = (double(total) > 1.2 * double(target) && i > k) ? i : i + 1;
            }
        }
        // The sentinel closes the last bin: bin b covers sorted positions [start[b], start[b +
        // 1]), so any runs left after nbins bins fall into the last one.
        start.push_back(n);
        const uint32_t nb = static_cast<uint32_t>(thr.size());
        wgt.resize(nb);
        uint8_t* bin = ex_to_bin_[f].data();
        for (uint32_t b = 0; b < nb; b++) {
            // A bin's weight is its example count; each of its examples is mapped to bin b.
            wgt[b] = start[b + 1] - start[b];
            for (uint32_t p = start[b]; p < start[b + 1]; p++)
                bin[S[p].ex] = static_cast<uint8_t>(b);
        }
    });

    // Transpose in blocks of examples so that both sides stay in cache.
    const uint32_t G = std::max<uint32_t>(1, std::min(n_groups, num_ft));
    // Features are split into G contiguous groups, at least one and no more than there are
    // features.
    bin_group_first_.resize(G + 1);
    for (uint32_t g = 0; g < G; g++) {
        uint32_t first, last;
        OMP::detail::static_block<uint32_t>(num_ft, G, g, first, last);
        bin_group_first_[g] = first;
    }
    bin_group_first_[G] = num_ft;
    constexpr uint32_t B = 2048;
    // Group g takes num_ex * w bytes from offset num_ex * f0, example-major: example e, feature f
    // sits at e * w + (f - f0). With w = 3, example 5 and feature f0 + 1 that is num_ex * f0 + 16.
    bin_groups_.resize(uint64_t(num_ex) * num_ft);
    OMP::parallel_for(int64_t(0), int64_t((uint64_t(num_ex) + B - 1) / B), [&](int64_t blk) {
        // Each block of B examples writes its own rows of every group, so no two threads write the
        // same bytes.
        const uint32_t lo = static_cast<uint32_t>(blk) * B, hi = std::min(num_ex, lo + B);
        for (uint32_t g = 0; g < G; g++) {
            const uint32_t f0 = bin_group_first_[g], w = bin_group_first_[g + 1] - f0;
            uint8_t*       base = bin_groups_.data() + uint64_t(num_ex) * f0;
            for (uint32_t f = f0; f < f0 + w; f++) {
                const uint8_t* col = ex_to_bin_[f].data();
                uint8_t*       out = base + uint64_t(lo) * w + (f - f0);
                for (uint32_t e = lo; e < hi; e++, out += w)
                    *out = col[e];
            }
        }
    });
}

// DenseDataset is the one instantiation compiled here.
template class TreeInvariants<DenseDataset>;

} // namespace glm
