#include "IncrementalVertexStatistics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "Graph.h"

namespace {

// s + e = a + b exactly (Knuth).
inline void twoSum(double a, double b, double& s, double& e)
{
    s               = a + b;
    const double bb = s - a;
    e               = (a - (s - bb)) + (b - bb);
}

// The pair hi + lo nearest to a + b + c, c small against a + b; a sum that
// is not finite stands alone.
inline void addPair(double a, double b, double c, double& hi, double& lo)
{
    double s, e;
    twoSum(a, b, s, e);
    if (!std::isfinite(s)) {
        hi = s;
        lo = 0;
        return;
    }
    twoSum(s, e + c, hi, lo);
}

// Inlined into the loops that merge a window's values.
__attribute__((always_inline)) inline Moments mergeInline(const Moments& a, const Moments& b)
{
    if (a.n == 0)
        return b;
    if (b.n == 0)
        return a;
    double dh, dl;
    twoSum(b.mean, -a.mean, dh, dl);
    const double d  = dh + (dl + (b.meanLo - a.meanLo));
    const double d2 = d * d;
    Moments      r;
    r.n              = a.n + b.n;
    const double inv = 1 / r.n;
    const double wa  = a.n * inv;
    const double wb  = b.n * inv;
    const double nab = a.n * wb; // na nb / n
    addPair(a.sum, b.sum, a.sumLo + b.sumLo, r.sum, r.sumLo);
    addPair(a.mean, d * wb, a.meanLo, r.mean, r.meanLo);
    r.m2           = a.m2 + b.m2 + d2 * nab;
    r.m3           = a.m3 + b.m3 + d * (d2 * nab * ((a.n - b.n) * inv) + 3 * (wa * b.m2 - wb * a.m2));
    const double q = ((a.n - b.n) * (a.n - b.n) + a.n * b.n) * inv * inv; // (na^2 - na nb + nb^2) / n^2
    r.m4           = a.m4 + b.m4
           + d * (d * (d2 * nab * q + 6 * (wa * wa * b.m2 + wb * wb * a.m2)) + 4 * (wa * b.m3 - wb * a.m3));
    return r;
}

// A front stack's entry from an edge's values x and the entry below it
// (none for the first).
inline void stackEntry(Moments* entry, const double* x, const Moments* below, size_t C)
{
    for (size_t c = 0; c < C; c++)
        entry[c] = below == nullptr ? Moments::of(x[c]) : mergeInline(Moments::of(x[c]), below[c]);
}

[[noreturn]] void throwMissingColumn(int column)
{
    throw std::out_of_range("Raw feature column " + std::to_string(column) + " does not exist.");
}

inline double columnValue(const Edge* e, int column)
{
    switch (column) {
    case 0:
        return static_cast<double>(e->id);
    case 1:
        return static_cast<double>(e->source->id);
    case 2:
        return static_cast<double>(e->target->id);
    case 3:
        return static_cast<double>(e->timestamp);
    default:
        break;
    }
    const size_t k = static_cast<size_t>(column) - 4;
    if (column < 4 || k >= e->rawFeatures.size())
        throwMissingColumn(column);
    return e->rawFeatures[k];
}

// The values of e's columns.
inline void readValues(const Edge* e, const std::vector<int>& columns, double* x)
{
    for (size_t c = 0; c < columns.size(); c++)
        x[c] = columnValue(e, columns[c]);
}

} // namespace

Moments merge(const Moments& a, const Moments& b) { return mergeInline(a, b); }

double edgeColumnValue(const Edge* e, int column) { return columnValue(e, column); }

struct MomentWindow::Stacks {
    // The values, C per entry, in a ring of a power of two entries addressed
    // by running positions: [head, split) the front stack, its top (the
    // oldest value) first; [split, end) the back stack, oldest first.
    std::vector<double> ring;
    size_t              mask = 0; // entries in the ring - 1
    size_t              head = 0, split = 0, end = 0;
    size_t              C      = 0;
    size_t              stride = 0;
    size_t              marks  = 0; // kept entries below the top's stride
    // C summaries of the back stack; then the front stack's entries
    // stride, 2 stride, ..., marks stride; then its entries from
    // marks stride + 1 up to at least the top. C per entry.
    std::vector<Moments> sums;

    size_t   size() const { return end - head; }
    size_t   front() const { return split - head; }
    Moments* entry(size_t j) { return &sums[(1 + marks + (j - marks * stride - 1)) * C]; } // j above marks stride
    const Moments* top() const { return &sums[(1 + marks + (front() - marks * stride - 1)) * C]; }
    double*        at(size_t pos) { return &ring[(pos & mask) * C]; }

    void resize(size_t entries); // a power of two, at least size()
    double* append();            // room for the values of the entry at end
    void    counted();           // the entry at end, written, goes onto the back stack
    void    turn();
    void    refold();
};

void MomentWindow::Stacks::resize(size_t entries)
{
    std::vector<double> r(entries * C);
    for (size_t pos = head; pos < end; pos++)
        std::copy_n(at(pos), C, &r[(pos & (entries - 1)) * C]);
    ring.swap(r);
    mask = entries - 1;
}

double* MomentWindow::Stacks::append()
{
    if (size() == mask + 1)
        resize(2 * (mask + 1));
    return at(end);
}

void MomentWindow::Stacks::counted()
{
    if (end == split)
        std::fill_n(sums.begin(), C, Moments());
    const double* x = at(end);
    for (size_t c = 0; c < C; c++)
        sums[c] = mergeInline(sums[c], Moments::of(x[c]));
    end++;
}

// The back stack becomes the front stack: entry j is the summary of the
// newest j values, each merged into the one before.
void MomentWindow::Stacks::turn()
{
    split          = end;
    const size_t k = size();
    // A window that has shrunk far gives its room back.
    size_t entries = mask + 1;
    while (entries > 4 && entries >= 4 * k)
        entries /= 2;
    if (entries != mask + 1)
        resize(entries);
    stride = std::max<size_t>(kMinStride, static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(k)))));
    marks  = (k - 1) / stride;
    // Room for the top's stride and for those merged again below it.
    const size_t room = (1 + marks + (marks > 0 ? stride : k)) * C;
    if (sums.capacity() < room || sums.capacity() > 4 * room) {
        std::vector<Moments> fresh;
        fresh.reserve(room);
        sums.swap(fresh);
    }
    sums.assign((1 + marks + k - marks * stride) * C, Moments());
    const Moments* prev = nullptr;
    for (size_t j = 1; j <= k; j++) {
        // An entry that is not kept is merged in the top stride's first
        // slot, whose own entry comes later.
        Moments* cur = j > marks * stride ? entry(j)
                       : j % stride == 0  ? &sums[(j / stride) * C]
                                          : entry(marks * stride + 1);
        stackEntry(cur, at(split - j), prev, C);
        prev = cur;
    }
}

// The top has come down to a kept entry: the stride below it is merged again.
void MomentWindow::Stacks::refold()
{
    const size_t b = marks - 1, base = b * stride;
    sums.resize((1 + b + stride) * C);
    // The kept entry (b + 1) stride is the new stride's last.
    std::copy_n(&sums[(1 + b) * C], C, &sums[(1 + b + stride - 1) * C]);
    marks               = b;
    const Moments* prev = b > 0 ? &sums[b * C] : nullptr;
    for (size_t j = base + 1; j < base + stride; j++) {
        stackEntry(entry(j), at(split - j), prev, C);
        prev = entry(j);
    }
}

MomentWindow::MomentWindow()                                 = default;
MomentWindow::~MomentWindow()                                = default;
MomentWindow::MomentWindow(MomentWindow&&) noexcept            = default;
MomentWindow& MomentWindow::operator=(MomentWindow&&) noexcept = default;

size_t MomentWindow::size() const { return stacks_ ? stacks_->size() : smallCount_; }

double MomentWindow::smallValue(size_t i, const std::vector<int>& columns, size_t p) const
{
    return smallWidth_ > 0 ? small_.values[i * smallWidth_ + p] : columnValue(small_.edges[i], columns[p]);
}

void MomentWindow::push(const Edge* e, const double* x, const std::vector<int>& columns)
{
    if (!stacks_) {
        const size_t C = columns.size();
        if (smallCount_ == 0)
            smallWidth_ = static_cast<uint8_t>(2 * C <= 4 ? C : 0);
        if (smallCount_ < 2) {
            if (smallWidth_ > 0)
                std::copy_n(x, C, small_.values + smallCount_ * C);
            else
                small_.edges[smallCount_] = e;
            smallCount_++;
            return;
        }
        spill(columns);
    }
    Stacks& s = *stacks_;
    std::copy_n(x, s.C, s.append());
    s.counted();
}

void MomentWindow::spill(const std::vector<int>& columns)
{
    stacks_   = std::make_unique<Stacks>();
    Stacks& s = *stacks_;
    s.C       = columns.size();
    s.resize(4);
    auto valuesOf = [&](size_t i, double* x) {
        for (size_t c = 0; c < s.C; c++)
            x[c] = smallValue(i, columns, c);
    };
    // The values on the front stack turn over; the others go onto the back.
    for (size_t i = 0; i < smallFront_; i++)
        valuesOf(i, s.at(s.end++));
    if (smallFront_ > 0)
        s.turn();
    else
        s.sums.assign(s.C, Moments());
    for (size_t i = smallFront_; i < smallCount_; i++) {
        valuesOf(i, s.append());
        s.counted();
    }
    small_      = Small { { 0, 0, 0, 0 } };
    smallCount_ = smallFront_ = 0;
}

void MomentWindow::pop()
{
    if (!stacks_) {
        if (smallCount_ == 0)
            return;
        if (smallFront_ == 0)
            smallFront_ = smallCount_; // the back stack turns over
        if (smallWidth_ > 0)
            std::copy_n(small_.values + smallWidth_, smallWidth_, small_.values);
        else
            small_.edges[0] = small_.edges[1];
        smallCount_--;
        smallFront_--;
        return;
    }
    Stacks& s = *stacks_;
    if (s.front() == 0) {
        if (s.end == s.split)
            return;
        s.turn();
    }
    s.head++;
    if (s.size() == 0) {
        stacks_.reset(); // an emptied window gives its stacks back
        return;
    }
    const size_t t = s.front();
    if (t > 0 && t == s.marks * s.stride)
        s.refold();
}

Moments MomentWindow::summary(const std::vector<int>& columns, size_t p) const
{
    if (!stacks_) {
        if (smallCount_ == 0)
            return Moments();
        const Moments older = Moments::of(smallValue(0, columns, p));
        return smallCount_ == 1 ? older : merge(older, Moments::of(smallValue(1, columns, p)));
    }
    const Stacks&  s = *stacks_;
    const Moments  none;
    const Moments& older = s.front() > 0 ? s.top()[p] : none;
    const Moments& newer = s.end > s.split ? s.sums[p] : none;
    return merge(older, newer);
}

size_t MomentWindow::heapBytes() const
{
    if (!stacks_)
        return 0;
    return sizeof(Stacks) + stacks_->ring.capacity() * sizeof(double) + stacks_->sums.capacity() * sizeof(Moments);
}

void IncrementalVertexStatistics::setColumns(const std::vector<int>& cols)
{
    if (cols == columns)
        return;
    columns = cols;
    columnPosition.clear();
    for (size_t i = 0; i < columns.size(); i++)
        columnPosition[columns[i]] = static_cast<int>(i);
    clear();
}

IncrementalVertexStatistics::VertexWindows& IncrementalVertexStatistics::windowsOf(size_t v)
{
    uint32_t& slot = slotOf_[v];
    if (slot == 0) {
        if (freeSlots_.empty()) {
            if (slots_.size() >= UINT32_MAX)
                throw std::length_error("Too many vertices hold vertex statistics.");
            slots_.emplace_back();
            slot = static_cast<uint32_t>(slots_.size());
        } else {
            slot = freeSlots_.back() + 1;
            freeSlots_.pop_back();
        }
        slots_[slot - 1].vertex = static_cast<int32_t>(v);
    }
    return slots_[slot - 1];
}

void IncrementalVertexStatistics::release(size_t v)
{
    const uint32_t slot = slotOf_[v];
    slotOf_[v]          = 0;
    VertexWindows& w    = slots_[slot - 1];
    w.vertex            = -1;
    const size_t inUse  = slots_.size() - freeSlots_.size() - 1;
    freeSlots_.push_back(slot - 1);
    // Packed only once the spare slots are many, so that calls whose vertices
    // fill and empty the same slots do not pack and grow them every time.
    if (freeSlots_.size() > std::max(kPackAbove, 2 * inUse))
        pack();
}

void IncrementalVertexStatistics::pack()
{
    size_t n = 0;
    for (size_t i = 0; i < slots_.size(); i++) {
        if (slots_[i].vertex < 0)
            continue;
        if (i != n)
            slots_[n] = std::move(slots_[i]);
        slotOf_[static_cast<size_t>(slots_[n].vertex)] = static_cast<uint32_t>(n + 1);
        n++;
    }
    slots_.resize(n);
    slots_.shrink_to_fit();
    freeSlots_.clear();
    freeSlots_.shrink_to_fit();
}

void IncrementalVertexStatistics::addEdge(const Edge* e)
{
    const size_t C = columns.size();
    if (C == 0)
        return;
    scratch_.resize(C);
    readValues(e, columns, scratch_.data());
    const size_t s = static_cast<size_t>(e->source->index), t = static_cast<size_t>(e->target->index);
    if (std::max(s, t) >= slotOf_.size())
        slotOf_.resize(std::max(s, t) + 1);
    windowsOf(s);
    windowsOf(t); // may move the slots: both are looked up again
    VertexWindows& from = slots_[slotOf_[s] - 1];
    from.out.push(e, scratch_.data(), columns);
    from.held++;
    VertexWindows& to = slots_[slotOf_[t] - 1];
    to.in.push(e, scratch_.data(), columns);
    to.held++;
}

void IncrementalVertexStatistics::removeEdge(const Edge* e)
{
    if (e == nullptr || columns.empty())
        return;
    const size_t s = static_cast<size_t>(e->source->index), t = static_cast<size_t>(e->target->index);
    auto         take = [&](size_t v, bool out) {
        if (v >= slotOf_.size() || slotOf_[v] == 0)
            return;
        VertexWindows& w = slots_[slotOf_[v] - 1];
        MomentWindow&  d = out ? w.out : w.in;
        if (d.empty())
            return;
        d.pop();
        if (--w.held == 0)
            release(v);
    };
    take(s, true);
    take(t, false);
}

Moments IncrementalVertexStatistics::summary(int32_t v, bool out, size_t p) const
{
    if (!holdsValues(v))
        return Moments();
    const VertexWindows& w = slots_[slotOf_[static_cast<size_t>(v)] - 1];
    return (out ? w.out : w.in).summary(columns, p);
}
