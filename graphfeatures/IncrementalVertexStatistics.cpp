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

void MomentWindow::resizeRing(size_t entries, size_t C)
{
    std::unique_ptr<double[]> r(new double[entries * C]);
    const uint32_t            mask = static_cast<uint32_t>(entries - 1);
    for (uint32_t pos = small_.at.head; pos != small_.at.end; pos++)
        std::copy_n(at(pos, C), C, r.get() + (pos & mask) * C);
    ring_.swap(r);
    ringBits_ = 0;
    while ((size_t(1) << ringBits_) < entries)
        ringBits_++;
}

void MomentWindow::counted(size_t C)
{
    Positions& q = small_.at;
    if (q.end == q.split)
        std::fill_n(sums_.get(), C, Moments());
    const double* x = at(q.end, C);
    for (size_t c = 0; c < C; c++)
        sums_[c] = mergeInline(sums_[c], Moments::of(x[c]));
    q.end++;
}

// The back stack becomes the front stack: entry j is the summary of the
// newest j values, each merged into the one before.
void MomentWindow::turn(size_t C)
{
    Positions& q = small_.at;
    q.split      = q.end;
    const size_t k = size();
    // A window that has shrunk far gives its room back.
    size_t entries = size_t(1) << ringBits_;
    while (entries > 4 && entries >= 4 * k)
        entries /= 2;
    if (entries != size_t(1) << ringBits_)
        resizeRing(entries, C);
    q.stride = static_cast<uint32_t>(
        std::max<size_t>(kMinStride, static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(k))))));
    marks_ = static_cast<uint32_t>((k - 1) / q.stride);
    // Room for the top's stride and for those merged again below it.
    const size_t room = (1 + marks_ + (marks_ > 0 ? q.stride : k)) * C;
    if (sumsRoom_ < room || sumsRoom_ > 4 * room) {
        sums_.reset(new Moments[room]);
        sumsRoom_ = static_cast<uint32_t>(room);
    }
    std::fill_n(sums_.get(), (1 + marks_ + k - marks_ * q.stride) * C, Moments());
    const Moments* prev = nullptr;
    for (size_t j = 1; j <= k; j++) {
        // An entry that is not kept is merged in the top stride's first
        // slot, whose own entry comes later.
        Moments* cur = j > marks_ * q.stride ? entry(j, C)
                       : j % q.stride == 0   ? sums_.get() + (j / q.stride) * C
                                             : entry(marks_ * q.stride + 1, C);
        stackEntry(cur, at(q.split - static_cast<uint32_t>(j), C), prev, C);
        prev = cur;
    }
}

// The top has come down to a kept entry: the stride below it is merged again.
void MomentWindow::refold(size_t C)
{
    const Positions& q = small_.at;
    const size_t     b = marks_ - 1, base = b * q.stride;
    // The kept entry (b + 1) stride is the new stride's last.
    std::copy_n(sums_.get() + (1 + b) * C, C, sums_.get() + (1 + b + q.stride - 1) * C);
    marks_              = static_cast<uint32_t>(b);
    const Moments* prev = b > 0 ? sums_.get() + b * C : nullptr;
    for (size_t j = base + 1; j < base + q.stride; j++) {
        stackEntry(entry(j, C), at(q.split - static_cast<uint32_t>(j), C), prev, C);
        prev = entry(j, C);
    }
}

double MomentWindow::smallValue(size_t i, const std::vector<int>& columns, size_t p) const
{
    return smallWidth_ > 0 ? small_.values[i * smallWidth_ + p] : columnValue(small_.edges[i], columns[p]);
}

void MomentWindow::push(const Edge* e, const double* x, const std::vector<int>& columns)
{
    const size_t C = columns.size();
    if (!ring_) {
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
    if (size() == size_t(1) << ringBits_)
        resizeRing(size_t(2) << ringBits_, C);
    std::copy_n(x, C, at(small_.at.end, C));
    counted(C);
}

void MomentWindow::spill(const std::vector<int>& columns)
{
    // The values in place, before the positions take their place.
    const MomentWindow in = std::move(*this);
    *this                 = MomentWindow();
    small_.at             = Positions { 0, 0, 0, 0 };
    const size_t C        = columns.size();
    ring_.reset(new double[4 * C]);
    ringBits_ = 2;
    // A window that only grows needs the back stack's summary alone; a turn
    // makes the room it needs.
    if (in.smallFront_ == 0) {
        sums_.reset(new Moments[C]);
        sumsRoom_ = static_cast<uint32_t>(C);
    }
    // The values on the front stack turn over; the others go onto the back.
    auto put = [&](size_t i, uint32_t pos) {
        for (size_t c = 0; c < C; c++)
            at(pos, C)[c] = in.smallValue(i, columns, c);
    };
    for (size_t i = 0; i < in.smallFront_; i++)
        put(i, small_.at.end++);
    if (in.smallFront_ > 0)
        turn(C);
    for (size_t i = in.smallFront_; i < in.smallCount_; i++) {
        put(i, small_.at.end);
        counted(C);
    }
}

void MomentWindow::pop(const std::vector<int>& columns)
{
    if (!ring_) {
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
    const size_t C = columns.size();
    Positions&   q = small_.at;
    if (front() == 0) {
        if (q.end == q.split)
            return;
        turn(C);
    }
    q.head++;
    if (size() == 0) {
        // An emptied window gives its stacks back.
        ring_.reset();
        sums_.reset();
        sumsRoom_ = marks_ = 0;
        ringBits_ = 0;
        small_    = Small { { 0, 0, 0, 0 } };
        return;
    }
    const size_t t = front();
    if (t > 0 && t == marks_ * q.stride)
        refold(C);
}

Moments MomentWindow::summary(const std::vector<int>& columns, size_t p) const
{
    if (!ring_) {
        if (smallCount_ == 0)
            return Moments();
        const Moments older = Moments::of(smallValue(0, columns, p));
        return smallCount_ == 1 ? older : merge(older, Moments::of(smallValue(1, columns, p)));
    }
    const size_t   C = columns.size();
    const Moments  none;
    const Moments& older = front() > 0 ? entry(front(), C)[p] : none;
    const Moments& newer = small_.at.end != small_.at.split ? sums_[p] : none;
    return merge(older, newer);
}

size_t MomentWindow::heapBytes(size_t C) const
{
    return ring_ ? (size_t(1) << ringBits_) * C * sizeof(double) + sumsRoom_ * sizeof(Moments) : 0;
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
        d.pop(columns);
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
