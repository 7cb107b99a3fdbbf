// Builder nodes of the three tree kinds and their split statistics:
// tree::RegTreeNode (regression), tree::ClTreeNode (binary classification)
// and tree::MultiClTreeNode (multi-class classification).
//
// A node holds its own statistics, the running left side of the feature scan
// in progress, and the best split found so far. Scores are negated gains: a
// candidate is accepted only when its score is below 0 and strictly better
// than the best so far. The builders decide which candidates are tried and in
// which order; the formulas live here only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

// Members that the GPU tree kernels call are compiled for host and device.
#if defined(__CUDACC__)
#ifndef GLM_HD
#define GLM_HD __host__ __device__
#endif
#else
#ifndef GLM_HD
#define GLM_HD
#endif
#endif

namespace tree {

// Example record of the exact builder: multiplicity in this tree's sample
// (0 = not in the sample or in a finished leaf) and the node holding it.
struct ex_md_t {
    uint32_t count;
    int32_t  node;
};

// One entry of a node's example list in histogram building.
struct ex_lab_t {
    uint32_t ex;
    float    label;
    float    weight;
    // Lists are sized first and filled after: no zero fill on the way.
    GLM_HD ex_lab_t() {}
};
static_assert(sizeof(ex_lab_t) == 12, "ex_lab_t is three 32-bit fields");

// Truncation toward zero to 64 bits as the x86 conversion does it: NaN and
// values outside the range give INT64_MIN (a plain cast would be undefined).
GLM_HD inline int64_t trunc_to_i64(float v)
{
    if (!(v > -9.2233720368547758e18f && v < 9.2233720368547758e18f))
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

// The term label x weight that a row adds to a weighted label sum: the
// product rounded to float, as the sums always took it (the rounding decides
// their bits), or the product itself where that rounding would leave the
// normal float range: beyond it the float is inf, below it flushed to 0, and
// weights near either end of the float range would lose their rows.
GLM_HD inline double weighted_label(double label, double weight)
{
    const double p = label * weight;
    const float  f = static_cast<float>(p);
    const float  a = f < 0.0f ? -f : f;
    return (a >= 1.17549435e-38f && a <= 3.40282347e38f) || p == 0.0 || p != p ? static_cast<double>(f) : p;
}

// The same for a float label and weight, whose float product is that
// rounding (the exact product rounded once); its exponent bits tell a normal
// float, the common case, cheaply.
GLM_HD inline double weighted_label(float label, float weight)
{
    const float f = label * weight;
    uint32_t    bits;
    std::memcpy(&bits, &f, sizeof(bits));
    const uint32_t e = bits & 0x7F800000u;
    if (e != 0u && e != 0x7F800000u)
        return static_cast<double>(f);
    const double p = static_cast<double>(label) * static_cast<double>(weight);
    return p == 0.0 || p != p ? static_cast<double>(f) : p;
}

// The sum s + v of a bin's label count, modulo 2^32: defined for every term
// (a regression bin adds truncated labels, which its nodes never read).
GLM_HD inline int32_t count_sum(int32_t s, uint32_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(s) + v);
}

// Histogram bin of regression and binary-classification nodes (also the
// device layout of the GPU builder). lab_sum counts the class-1 rows of a
// classification bin, in the arithmetic of count_sum.
struct hist_bin_rc_t {
    uint32_t num     = 0;
    int32_t  lab_sum = 0;
    double   sum_w   = 0.0;
    double   sum_wl  = 0.0;

    // What one example adds to each field (also added atomically on a GPU).
    GLM_HD static uint32_t label_term(const ex_lab_t& e) { return static_cast<uint32_t>(trunc_to_i64(e.label)); }
    GLM_HD static double weight_term(const ex_lab_t& e) { return static_cast<double>(e.weight); }
    GLM_HD static double weighted_label_term(const ex_lab_t& e) { return weighted_label(e.label, e.weight); }

    inline void add(const ex_lab_t& e, bool count)
    {
        num += count ? 1u : 0u;
        lab_sum = count_sum(lab_sum, label_term(e));
        sum_w += weight_term(e);
        sum_wl += weighted_label_term(e);
    }

    GLM_HD inline void sub(const hist_bin_rc_t& o)
    {
        num -= o.num;
        lab_sum = count_sum(lab_sum, 0u - static_cast<uint32_t>(o.lab_sum));
        sum_w -= o.sum_w;
        sum_wl -= o.sum_wl;
    }
};

// The sums of a node's rows as its histogram bins take them (one bin of all
// of them), and the sum of the magnitudes of their label x weight terms
// (regression; of their weights otherwise): the scale of the rounding that
// differences of such sums keep.
template <class B> struct node_sums_t {
    B      bin;
    double mag = 0.0;
};

// Class of a multi-class label (labels are checked to be integers in range
// before training).
inline uint32_t class_of(double y) { return static_cast<uint32_t>(trunc_to_i64(static_cast<float>(y))); }

// The form in which a node keeps and compares a split score: rounded to the
// 24 significant bits of a float, as the nodes always kept it (the rounding
// decides near ties, and with them the trees), but without the float's
// range: beyond it a float would hold -inf and every later candidate would
// lose, below it 0 and every later one would win (tiny sample weights give
// tiny scores). Within the normal float range this is the float conversion
// itself.
#if defined(__CUDA_ARCH__)
#define GLM_COLD
#else
#define GLM_COLD __attribute__((noinline, cold)) // off the scans' hot paths
#endif
GLM_HD GLM_COLD inline double kept_score_beyond_float(double s)
{
    int          e = 0;
    const double m = frexp(s, &e); // 0.5 <= |m| < 1: a normal float
    return ldexp(static_cast<double>(static_cast<float>(m)), e);
}

GLM_HD inline double kept_score(double s)
{
    const float f = static_cast<float>(s);
    const float a = f < 0.0f ? -f : f;
    if ((a >= 1.17549435e-38f && a <= 3.40282347e38f) || s == 0.0 || s != s)
        return static_cast<double>(f);
    return kept_score_beyond_float(s);
}

// Whether the classification split score s (negative is better) beats the
// kept best score best (first: no split yet), with score_d set to s's kept
// form. The float conversion decides, as it always did; a score beyond the
// float range (-inf as a float, so it passes) is decided again on its kept
// form. One below it is 0 as a float and no gain (a node whose rows weigh
// below about 1e-36 in all): a test for it would cost every candidate.
GLM_HD inline bool beats_best(double s, bool first, double best, double& score_d)
{
    const double score = static_cast<double>(static_cast<float>(s));
    score_d            = score;
    if (!((first || best > score) && score < 0.0))
        return false;
    if (score < -3.40282347e38) {
        score_d = kept_score_beyond_float(s);
        if (!first && !(best > score_d))
            return false;
    }
    return true;
}

// A weight sum formed as a difference (a sibling's histogram bin, a right
// child's statistics, and so every sum derived from those) carries the
// rounding error of the sums it came from, some 2^-53 of their size per row.
// Kept where it is at least floor = kDiffFloor times the weight of the sums
// it came from, about 20 of its bits are left. Below that, where only rows
// of weight 0 are left, or where no row is left but a residue is, it may be
// residue alone (0 for rows of weight, or of either sign): the histogram
// builders fill such a histogram from its rows.
constexpr double kDiffFloor = 0x1p-32;

// A node's statistics formed as differences are kept while they lie within
// kSumTolerance of the sums of its rows, relative to those sums (for a
// label sum, to the sum of its terms' magnitudes): a quarter of a float's
// unit, below what a leaf's float shows. Beyond it they are rounding of
// other rows, and the rows' sums replace them.
constexpr double kSumTolerance = 0x1p-26;

GLM_HD inline bool diff_lost(uint32_t count, double value, double floor)
{
    return count != 0 ? !(value >= floor) : value != 0.0;
}

// Whether a classification candidate has a side of weight 0, whose class
// shares would be 0 / 0. The split searches make such a side exactly 0 where
// weights of 0 meet sums that round: they end a feature's scan at its last
// row or bin of weight (HistTreeBuilder::weighted_bins). A regression side
// of weight 0 scores 0 / 0 itself (lambda 0), or has the leaf 0.
GLM_HD inline bool weightless_side(double left, double right) { return left == 0.0 || right == 0.0; }

class RegTreeNode {
public:
    using hist_bin_t = hist_bin_rc_t;

    int32_t  left_child       = -1;
    int32_t  right_child      = -1;
    int32_t  parent           = -1;
    uint32_t num              = 0;
    double   sum_w            = 0.0;
    double   sum_wl           = 0.0;
    uint32_t left_num         = 0;
    double   left_sum_w       = 0.0;
    double   left_sum_wl      = 0.0;
    uint32_t num_classes      = 1;
    double   best_score       = 0.0; // kept_score of the best split's score
    float    best_threshold   = 0.0f;
    int32_t  best_feature     = -1;
    uint32_t best_left_num    = 0;
    double   best_left_sum_w  = 0.0;
    double   best_left_sum_wl = 0.0;
    int32_t  last_ex          = -1;
    float    last_val         = 0.0f;

    GLM_HD uint32_t get_num() const { return num; }
    GLM_HD int32_t  get_best_feature() const { return best_feature; }
    int32_t  get_left_child() const { return left_child; }
    int32_t  get_right_child() const { return right_child; }
    int32_t  get_parent() const { return parent; }
    uint32_t get_left_num() const { return left_num; }
    bool     is_pure() const { return false; }

    GLM_HD void init_from_hist(const hist_bin_t* row, uint32_t nbins)
    {
        num    = 0;
        sum_w  = 0.0;
        sum_wl = 0.0;
        for (uint32_t b = 0; b < nbins; b++) {
            num += row[b].num;
            sum_w += row[b].sum_w;
            sum_wl += row[b].sum_wl;
        }
    }

    GLM_HD void reset_left()
    {
        left_num    = 0;
        left_sum_w  = 0.0;
        left_sum_wl = 0.0;
        last_ex     = -1;
    }

    // Exact scan: multiplicity m, weight w (as double), label y (rounded to float).
    inline void add_left(uint32_t m, double w, double y)
    {
        const double wm = w * m;
        left_num += m;
        left_sum_w += wm;
        left_sum_wl += wm * static_cast<double>(static_cast<float>(y));
    }

    GLM_HD inline void add_left_bin(const hist_bin_t& b)
    {
        left_num += b.num;
        left_sum_w += b.sum_w;
        left_sum_wl += b.sum_wl;
    }

    // Scores the candidate "running left side | rest"; accepts it when
    // admissible, negative and better than the best. The caller sets the
    // threshold on acceptance. score receives the double score.
    GLM_HD inline bool try_split(uint32_t msl, double lambda, int32_t feature, double& score)
    {
        const uint32_t right_num = num - left_num;
        if (left_num < msl || right_num < msl)
            return false;
        const double wr = sum_w - left_sum_w;
        if (wr == 0.0)
            return false;
        score = split_score(sum_w, sum_wl, left_sum_w, left_sum_wl, lambda);
        if ((best_feature == -1 || best_score > score) && score < 0.0) {
            best_score       = kept_score(score);
            best_feature     = feature;
            best_left_num    = left_num;
            best_left_sum_w  = left_sum_w;
            best_left_sum_wl = left_sum_wl;
            return true;
        }
        return false;
    }

    // Negated gain of the split "left | rest" of a node with weight sum w and
    // weighted label sum s.
    GLM_HD static double split_score(double w, double s, double lw, double ls, double lambda)
    {
        const double wr = w - lw;
        const double sr = s - ls;
        return s * s / (lambda + w) - ls * ls / (lambda + lw) - sr * sr / (lambda + wr);
    }

    // The double score of the best split, as the scan compared it.
    GLM_HD double best_score_exact(double lambda) const
    {
        return split_score(sum_w, sum_wl, best_left_sum_w, best_left_sum_wl, lambda);
    }

    // Merge of a per-thread candidate, with the acceptance rule of the scan
    // (the candidate's double score against the kept best), so the result
    // does not depend on how candidates were split over threads.
    GLM_HD inline void merge_best(const RegTreeNode& o, double o_score)
    {
        if (o.best_feature != -1 && (best_feature == -1 || best_score > o_score) && o_score < 0.0)
            copy_best(o);
    }

    GLM_HD void copy_best(const RegTreeNode& o)
    {
        best_score       = o.best_score;
        best_threshold   = o.best_threshold;
        best_feature     = o.best_feature;
        best_left_num    = o.best_left_num;
        best_left_sum_w  = o.best_left_sum_w;
        best_left_sum_wl = o.best_left_sum_wl;
    }

    static void make_children(const RegTreeNode& p, int32_t p_idx, RegTreeNode& l, RegTreeNode& r)
    {
        l        = RegTreeNode();
        r        = RegTreeNode();
        l.parent = r.parent = p_idx;
        l.num               = p.best_left_num;
        l.sum_w             = p.best_left_sum_w;
        l.sum_wl            = p.best_left_sum_wl;
        r.num               = p.num - p.best_left_num;
        r.sum_w             = p.sum_w - p.best_left_sum_w;
        r.sum_wl            = p.sum_wl - p.best_left_sum_wl;
    }

    // Whether a histogram bin, or this node's statistics, formed as
    // differences, may have lost their weight (diff_lost).
    GLM_HD static bool bin_lost(const hist_bin_t& b, double floor)
    {
        // The scans skip empty bins.
        return b.num != 0 && diff_lost(b.num, b.sum_w, floor);
    }
    double weight() const { return sum_w; }
    // The node's statistics := the running left side (the node's rows added there).
    void take_left_sums()
    {
        sum_w  = left_sum_w;
        sum_wl = left_sum_wl;
    }
    // Whether the weight or the label sum lies below the floors fw and fm (or
    // is not 0 without rows).
    bool sums_suspect(double fw, double fm) const { return diff_lost(num, sum_w, fw) || !(std::abs(sum_wl) >= fm); }
    // Whether the statistics are within tol of those of the node's rows, r
    // (mag: the sum of the magnitudes of the rows' label x weight terms).
    bool sums_near(const RegTreeNode& r, double mag, double tol) const
    {
        return std::abs(sum_w - r.sum_w) <= tol * r.sum_w && std::abs(sum_wl - r.sum_wl) <= tol * mag;
    }
    void take_sums(const RegTreeNode& r)
    {
        sum_w  = r.sum_w;
        sum_wl = r.sum_wl;
    }
    // sums_near against the node's rows added to its running left side.
    bool left_sums_near(double mag, double tol) const
    {
        return std::abs(sum_w - left_sum_w) <= tol * left_sum_w && std::abs(sum_wl - left_sum_wl) <= tol * mag;
    }

    double leaf_value_d(double lambda, double max_delta_step) const
    {
        double v = sum_wl / (lambda + sum_w);
        if (max_delta_step > 0.0 && std::abs(v) > max_delta_step)
            v = v < 0 ? -max_delta_step : max_delta_step;
        return v;
    }
    float leaf_value(double lambda, double max_delta_step) const
    {
        return static_cast<float>(leaf_value_d(lambda, max_delta_step));
    }
};

class ClTreeNode {
public:
    using hist_bin_t = hist_bin_rc_t;

    int32_t  left_child        = -1;
    int32_t  right_child       = -1;
    uint32_t num_pos           = 0;
    uint32_t num_neg           = 0;
    double   w_pos             = 0.0;
    double   w_neg             = 0.0;
    uint32_t num_classes       = 2;
    int32_t  parent            = -1;
    double   best_score        = -1.0; // kept_score of the best split's score
    float    best_threshold    = 0.0f;
    int32_t  best_feature      = -1;
    uint32_t left_num_pos      = 0;
    uint32_t left_num_neg      = 0;
    double   left_w_pos        = 0.0;
    double   left_w_neg        = 0.0;
    int32_t  last_ex           = -1;
    float    last_val          = 0.0f;
    uint32_t best_left_num_pos = 0;
    uint32_t best_left_num_neg = 0;
    double   best_left_w_pos   = 0.0;
    double   best_left_w_neg   = 0.0;

    GLM_HD uint32_t get_num() const { return num_pos + num_neg; }
    GLM_HD int32_t  get_best_feature() const { return best_feature; }
    int32_t  get_left_child() const { return left_child; }
    int32_t  get_right_child() const { return right_child; }
    int32_t  get_parent() const { return parent; }
    uint32_t get_left_num() const { return left_num_pos + left_num_neg; }
    GLM_HD bool is_pure() const { return num_pos == 0 || num_neg == 0; }

    GLM_HD void init_from_hist(const hist_bin_t* row, uint32_t nbins)
    {
        uint32_t n   = 0;
        num_pos      = 0;
        w_pos        = 0.0;
        w_neg        = 0.0;
        for (uint32_t b = 0; b < nbins; b++) {
            num_pos += static_cast<uint32_t>(row[b].lab_sum);
            n += row[b].num;
            w_pos += row[b].sum_wl;
            w_neg += row[b].sum_w - row[b].sum_wl;
        }
        num_neg = n - num_pos;
    }

    GLM_HD void reset_left()
    {
        left_num_pos = 0;
        left_num_neg = 0;
        left_w_pos   = 0.0;
        left_w_neg   = 0.0;
        last_ex      = -1;
    }

    // Exact scan: label is the class (0 or 1) of the sorted entry.
    inline void add_left(uint32_t m, double w, uint32_t label)
    {
        const double wm = w * m;
        if (label > 0) {
            left_num_pos += m;
            left_w_pos += wm;
        } else {
            left_num_neg += m;
            left_w_neg += wm;
        }
    }

    GLM_HD inline void add_left_bin(const hist_bin_t& b)
    {
        left_num_pos += static_cast<uint32_t>(b.lab_sum);
        left_num_neg += b.num - static_cast<uint32_t>(b.lab_sum);
        left_w_pos += b.sum_wl;
        left_w_neg += b.sum_w - b.sum_wl;
    }

    GLM_HD inline bool try_split(uint32_t msl, double, int32_t feature, double& score_d)
    {
        const uint32_t ln = left_num_pos + left_num_neg;
        const uint32_t rn = get_num() - ln;
        if (ln < msl || rn < msl)
            return false;
        const double pr = w_pos - left_w_pos, nr = w_neg - left_w_neg;
        const double l = left_w_pos + left_w_neg, r = pr + nr;
        double       s = (w_pos * w_pos + w_neg * w_neg) / (w_pos + w_neg);
        if (l > 0)
            s -= (left_w_pos * left_w_pos + left_w_neg * left_w_neg) / l;
        if (r > 0)
            s -= (pr * pr + nr * nr) / r;
        if (beats_best(s, best_feature == -1, best_score, score_d) && !weightless_side(l, r)) {
            best_score        = score_d;
            best_feature      = feature;
            best_left_num_pos = left_num_pos;
            best_left_num_neg = left_num_neg;
            best_left_w_pos   = left_w_pos;
            best_left_w_neg   = left_w_neg;
            return true;
        }
        return false;
    }

    // The scan compares the kept scores themselves.
    GLM_HD double best_score_exact(double) const { return best_score; }

    GLM_HD inline void merge_best(const ClTreeNode& o, double)
    {
        if (o.best_feature != -1 && (best_feature == -1 || o.best_score < best_score) && o.best_score < 0.0)
            copy_best(o);
    }

    GLM_HD void copy_best(const ClTreeNode& o)
    {
        best_score        = o.best_score;
        best_threshold    = o.best_threshold;
        best_feature      = o.best_feature;
        best_left_num_pos = o.best_left_num_pos;
        best_left_num_neg = o.best_left_num_neg;
        best_left_w_pos   = o.best_left_w_pos;
        best_left_w_neg   = o.best_left_w_neg;
    }

    static void make_children(const ClTreeNode& p, int32_t p_idx, ClTreeNode& l, ClTreeNode& r)
    {
        l             = ClTreeNode();
        r             = ClTreeNode();
        l.parent      = r.parent = p_idx;
        l.num_classes = r.num_classes = p.num_classes;
        l.num_pos                     = p.best_left_num_pos;
        l.num_neg                     = p.best_left_num_neg;
        l.w_pos                       = p.best_left_w_pos;
        l.w_neg                       = p.best_left_w_neg;
        r.num_pos                     = p.num_pos - p.best_left_num_pos;
        r.num_neg                     = p.num_neg - p.best_left_num_neg;
        r.w_pos                       = p.w_pos - p.best_left_w_pos;
        r.w_neg                       = p.w_neg - p.best_left_w_neg;
    }

    // As RegTreeNode's, for the weights of either class.
    GLM_HD static bool bin_lost(const hist_bin_t& b, double floor)
    {
        const uint32_t pos = static_cast<uint32_t>(b.lab_sum);
        return diff_lost(pos, b.sum_wl, floor) || diff_lost(b.num - pos, b.sum_w - b.sum_wl, floor);
    }
    double weight() const { return w_pos + w_neg; }
    void   take_left_sums()
    {
        w_pos = left_w_pos;
        w_neg = left_w_neg;
    }
    // As RegTreeNode's, for each class's weight.
    bool sums_suspect(double fw, double) const { return diff_lost(num_pos, w_pos, fw) || diff_lost(num_neg, w_neg, fw); }
    bool sums_near(const ClTreeNode& r, double, double tol) const
    {
        return std::abs(w_pos - r.w_pos) <= tol * r.w_pos && std::abs(w_neg - r.w_neg) <= tol * r.w_neg;
    }
    void take_sums(const ClTreeNode& r)
    {
        w_pos = r.w_pos;
        w_neg = r.w_neg;
    }
    bool left_sums_near(double, double tol) const
    {
        return std::abs(w_pos - left_w_pos) <= tol * left_w_pos && std::abs(w_neg - left_w_neg) <= tol * left_w_neg;
    }

    float leaf_value() const { return static_cast<float>(w_pos / (w_pos + w_neg)); }
};

class MultiClTreeNode {
public:
    // Histogram bin with per-class counts and weights.
    class hist_bin_t {
    public:
        uint32_t  num          = 0;
        double    sum_w        = 0.0;
        double    sum_wl       = 0.0;
        uint32_t  num_classes  = 0;
        uint32_t* num_by_class = nullptr;
        double*   w_by_class   = nullptr;

        hist_bin_t() = default;
        explicit hist_bin_t(uint32_t k)
            : num_classes(k)
            , num_by_class(new uint32_t[k]())
            , w_by_class(new double[k]())
        {
        }
        hist_bin_t(const hist_bin_t& o)
            : num(o.num)
            , sum_w(o.sum_w)
            , sum_wl(o.sum_wl)
            , num_classes(o.num_classes)
        {
            if (o.num_by_class != nullptr) {
                num_by_class = new uint32_t[num_classes];
                std::copy(o.num_by_class, o.num_by_class + num_classes, num_by_class);
            }
            if (o.w_by_class != nullptr) {
                w_by_class = new double[num_classes];
                std::copy(o.w_by_class, o.w_by_class + num_classes, w_by_class);
            }
        }
        hist_bin_t(hist_bin_t&& o) noexcept { swap(o); }
        hist_bin_t& operator=(hist_bin_t o) noexcept
        {
            swap(o);
            return *this;
        }
        ~hist_bin_t()
        {
            delete[] num_by_class;
            delete[] w_by_class;
        }
        void swap(hist_bin_t& o) noexcept
        {
            std::swap(num, o.num);
            std::swap(sum_w, o.sum_w);
            std::swap(sum_wl, o.sum_wl);
            std::swap(num_classes, o.num_classes);
            std::swap(num_by_class, o.num_by_class);
            std::swap(w_by_class, o.w_by_class);
        }

        inline void add(const ex_lab_t& e, bool count)
        {
            num += count ? 1u : 0u;
            sum_w += static_cast<double>(e.weight);
            sum_wl += static_cast<double>(e.label * e.weight);
            const uint32_t c = class_of(e.label);
            num_by_class[c] += 1;
            w_by_class[c] += static_cast<double>(e.weight);
        }

        inline void sub(const hist_bin_t& o)
        {
            num -= o.num;
            sum_w -= o.sum_w;
            sum_wl -= o.sum_wl;
            for (uint32_t c = 0; c < num_classes; c++) {
                num_by_class[c] -= o.num_by_class[c];
                w_by_class[c] -= o.w_by_class[c];
            }
        }


        void clear()
        {
            num    = 0;
            sum_w  = 0.0;
            sum_wl = 0.0;
            if (num_by_class != nullptr)
                std::fill(num_by_class, num_by_class + num_classes, 0u);
            if (w_by_class != nullptr)
                std::fill(w_by_class, w_by_class + num_classes, 0.0);
        }
    };

    int32_t   left_child             = -1;
    int32_t   right_child            = -1;
    int32_t   parent                 = -1;
    double    best_score             = -1.0; // kept_score of the best split's score
    float     best_threshold         = 0.0f;
    int32_t   best_feature           = -1;
    int32_t   last_ex                = -1;
    float     last_val               = 0.0f;
    uint32_t  num_classes            = 2;
    uint32_t* num_by_class           = nullptr;
    uint32_t* left_num_by_class      = nullptr;
    uint32_t* best_left_num_by_class = nullptr;
    double*   w_by_class             = nullptr;
    double*   left_w_by_class        = nullptr;
    double*   best_left_w_by_class   = nullptr;

    MultiClTreeNode() = default;
    MultiClTreeNode(const MultiClTreeNode& o) { copy_from(o); }
    MultiClTreeNode(MultiClTreeNode&& o) noexcept { swap(o); }
    MultiClTreeNode& operator=(const MultiClTreeNode& o)
    {
        if (this != &o)
            copy_from(o);
        return *this;
    }
    MultiClTreeNode& operator=(MultiClTreeNode&& o) noexcept
    {
        swap(o);
        return *this;
    }
    ~MultiClTreeNode() { release_memory(); }

    void allocate_memory()
    {
        release_memory();
        num_by_class           = new uint32_t[num_classes]();
        left_num_by_class      = new uint32_t[num_classes]();
        best_left_num_by_class = new uint32_t[num_classes]();
        w_by_class             = new double[num_classes]();
        left_w_by_class        = new double[num_classes]();
        best_left_w_by_class   = new double[num_classes]();
    }

    void release_memory()
    {
        delete[] num_by_class;
        delete[] left_num_by_class;
        delete[] best_left_num_by_class;
        delete[] w_by_class;
        delete[] left_w_by_class;
        delete[] best_left_w_by_class;
        num_by_class = left_num_by_class = best_left_num_by_class = nullptr;
        w_by_class = left_w_by_class = best_left_w_by_class = nullptr;
    }

    void swap(MultiClTreeNode& o) noexcept
    {
        std::swap(left_child, o.left_child);
        std::swap(right_child, o.right_child);
        std::swap(parent, o.parent);
        std::swap(best_score, o.best_score);
        std::swap(best_threshold, o.best_threshold);
        std::swap(best_feature, o.best_feature);
        std::swap(last_ex, o.last_ex);
        std::swap(last_val, o.last_val);
        std::swap(num_classes, o.num_classes);
        std::swap(num_by_class, o.num_by_class);
        std::swap(left_num_by_class, o.left_num_by_class);
        std::swap(best_left_num_by_class, o.best_left_num_by_class);
        std::swap(w_by_class, o.w_by_class);
        std::swap(left_w_by_class, o.left_w_by_class);
        std::swap(best_left_w_by_class, o.best_left_w_by_class);
    }

    uint32_t get_num() const
    {
        uint32_t n = 0;
        if (num_by_class != nullptr)
            for (uint32_t c = 0; c < num_classes; c++)
                n += num_by_class[c];
        return n;
    }
    int32_t  get_best_feature() const { return best_feature; }
    int32_t  get_left_child() const { return left_child; }
    int32_t  get_right_child() const { return right_child; }
    int32_t  get_parent() const { return parent; }
    uint32_t get_left_num() const
    {
        uint32_t n = 0;
        for (uint32_t c = 0; c < num_classes; c++)
            n += left_num_by_class[c];
        return n;
    }
    bool is_pure() const
    {
        uint32_t present = 0;
        for (uint32_t c = 0; c < num_classes; c++)
            present += num_by_class[c] > 0 ? 1 : 0;
        return present == 1;
    }

    void init_from_hist(const hist_bin_t* row, uint32_t nbins)
    {
        std::fill(num_by_class, num_by_class + num_classes, 0u);
        std::fill(w_by_class, w_by_class + num_classes, 0.0);
        for (uint32_t b = 0; b < nbins; b++) {
            for (uint32_t c = 0; c < num_classes; c++) {
                num_by_class[c] += row[b].num_by_class[c];
                w_by_class[c] += row[b].w_by_class[c];
            }
        }
    }

    void reset_left()
    {
        std::fill(left_num_by_class, left_num_by_class + num_classes, 0u);
        std::fill(left_w_by_class, left_w_by_class + num_classes, 0.0);
        last_ex = -1;
    }

    inline void add_left(uint32_t m, double w, uint32_t c)
    {
        left_num_by_class[c] += m;
        left_w_by_class[c] += w * m;
    }

    inline void add_left_bin(const hist_bin_t& b)
    {
        for (uint32_t c = 0; c < num_classes; c++) {
            left_num_by_class[c] += b.num_by_class[c];
            left_w_by_class[c] += b.w_by_class[c];
        }
    }

    inline bool try_split(uint32_t msl, double, int32_t feature, double& score_d)
    {
        const uint32_t ln = get_left_num();
        const uint32_t rn = get_num() - ln;
        if (ln < msl || rn < msl)
            return false;
        double w = 0.0, wl = 0.0, sq = 0.0, sql = 0.0, sqr = 0.0;
        for (uint32_t c = 0; c < num_classes; c++) {
            const double wc = w_by_class[c], lc = left_w_by_class[c], rc = wc - lc;
            w += wc;
            wl += lc;
            sq += wc * wc;
            sql += lc * lc;
            sqr += rc * rc;
        }
        const double wr = w - wl;
        double       s  = sq / w;
        if (wl > 0)
            s -= sql / wl;
        if (wr > 0)
            s -= sqr / wr;
        if (beats_best(s, best_feature == -1, best_score, score_d) && !weightless_side(wl, wr)) {
            best_score   = score_d;
            best_feature = feature;
            std::copy(left_num_by_class, left_num_by_class + num_classes, best_left_num_by_class);
            std::copy(left_w_by_class, left_w_by_class + num_classes, best_left_w_by_class);
            return true;
        }
        return false;
    }

    inline void merge_best(const MultiClTreeNode& o, double)
    {
        if (o.best_feature != -1 && (best_feature == -1 || o.best_score < best_score) && o.best_score < 0.0)
            copy_best(o);
    }

    void copy_best(const MultiClTreeNode& o)
    {
        best_score     = o.best_score;
        best_threshold = o.best_threshold;
        best_feature   = o.best_feature;
        std::copy(o.best_left_num_by_class, o.best_left_num_by_class + num_classes, best_left_num_by_class);
        std::copy(o.best_left_w_by_class, o.best_left_w_by_class + num_classes, best_left_w_by_class);
    }

    static void make_children(const MultiClTreeNode& p, int32_t p_idx, MultiClTreeNode& l, MultiClTreeNode& r)
    {
        l             = MultiClTreeNode();
        r             = MultiClTreeNode();
        l.parent      = r.parent = p_idx;
        l.num_classes = r.num_classes = p.num_classes;
        l.allocate_memory();
        r.allocate_memory();
        for (uint32_t c = 0; c < p.num_classes; c++) {
            l.num_by_class[c] = p.best_left_num_by_class[c];
            l.w_by_class[c]   = p.best_left_w_by_class[c];
            r.num_by_class[c] = p.num_by_class[c] - p.best_left_num_by_class[c];
            r.w_by_class[c]   = p.w_by_class[c] - p.best_left_w_by_class[c];
        }
    }

    // As RegTreeNode's, for the weight of every class.
    static bool bin_lost(const hist_bin_t& b, double floor)
    {
        for (uint32_t c = 0; c < b.num_classes; c++)
            if (diff_lost(b.num_by_class[c], b.w_by_class[c], floor))
                return true;
        return false;
    }
    bool sums_suspect(double fw, double) const
    {
        for (uint32_t c = 0; c < num_classes; c++)
            if (diff_lost(num_by_class[c], w_by_class[c], fw))
                return true;
        return false;
    }
    bool sums_near(const MultiClTreeNode& r, double, double tol) const
    {
        for (uint32_t c = 0; c < num_classes; c++)
            if (!(std::abs(w_by_class[c] - r.w_by_class[c]) <= tol * r.w_by_class[c]))
                return false;
        return true;
    }
    void take_sums(const MultiClTreeNode& r) { std::copy(r.w_by_class, r.w_by_class + num_classes, w_by_class); }
    bool left_sums_near(double, double tol) const
    {
        for (uint32_t c = 0; c < num_classes; c++)
            if (!(std::abs(w_by_class[c] - left_w_by_class[c]) <= tol * left_w_by_class[c]))
                return false;
        return true;
    }
    double weight() const
    {
        double w = 0.0;
        for (uint32_t c = 0; c < num_classes; c++)
            w += w_by_class[c];
        return w;
    }
    void take_left_sums() { std::copy(left_w_by_class, left_w_by_class + num_classes, w_by_class); }

    // Probabilities of classes 0 .. num_classes - 2.
    void leaf_proba(float* out) const
    {
        float t = 0.0f;
        for (uint32_t c = 0; c < num_classes; c++)
            t += w_by_class[c];
        double total = static_cast<double>(t);
        // Weights near the top of the float range overflow the float total.
        if (!(t <= 3.40282347e38f)) {
            total = 0.0;
            for (uint32_t c = 0; c < num_classes; c++)
                total += w_by_class[c];
        }
        const double inv = 1.0 / total;
        for (uint32_t c = 0; c + 1 < num_classes; c++)
            out[c] = static_cast<float>(inv * w_by_class[c]);
    }

private:
    void copy_from(const MultiClTreeNode& o)
    {
        const bool reuse = num_classes == o.num_classes && num_by_class != nullptr && o.num_by_class != nullptr;
        if (!reuse)
            release_memory();
        left_child     = o.left_child;
        right_child    = o.right_child;
        parent         = o.parent;
        best_score     = o.best_score;
        best_threshold = o.best_threshold;
        best_feature   = o.best_feature;
        last_ex        = o.last_ex;
        last_val       = o.last_val;
        num_classes    = o.num_classes;
        if (o.num_by_class == nullptr)
            return;
        if (!reuse)
            allocate_memory();
        const uint32_t k = num_classes;
        std::copy(o.num_by_class, o.num_by_class + k, num_by_class);
        std::copy(o.left_num_by_class, o.left_num_by_class + k, left_num_by_class);
        std::copy(o.best_left_num_by_class, o.best_left_num_by_class + k, best_left_num_by_class);
        std::copy(o.w_by_class, o.w_by_class + k, w_by_class);
        std::copy(o.left_w_by_class, o.left_w_by_class + k, left_w_by_class);
        std::copy(o.best_left_w_by_class, o.best_left_w_by_class + k, best_left_w_by_class);
    }
};

} // namespace tree
