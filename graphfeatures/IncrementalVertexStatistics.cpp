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

} // namespace

Moments merge(const Moments& a, const Moments& b)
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

void MomentWindow::push(const double* x, size_t C)
{
    const size_t room = C == 0 ? 0 : std::min<size_t>(2, kSmall / C); // values kept in place
    if (smallCount_ == 0 && empty() && room > 0) {
        C_ = static_cast<uint32_t>(C);
        std::copy(x, x + C, small_);
        smallCount_ = 1;
        smallFront_ = false; // entering an empty window: the back stack
        return;
    }
    if (smallCount_ > 0 && smallCount_ < room) {
        std::copy(x, x + C, small_ + smallCount_ * C);
        smallCount_++;
        return;
    }
    if (smallCount_ > 0)
        spill(C);
    pushOnStacks(x, C);
}

void MomentWindow::spill(size_t C)
{
    const size_t n = smallCount_;
    smallCount_    = 0;
    size_t i       = 0;
    if (smallFront_) {
        // The older value alone on the front stack, as the newest entry of a
        // turn is; the back stack empty.
        if (stack_.empty())
            stack_.reserve(2 * C);
        stack_.resize(C);
        for (size_t c = 0; c < C; c++)
            stack_.push_back(Moments::of(small_[c]));
        C_ = static_cast<uint32_t>(C);
        i  = 1;
    }
    for (; i < n; i++)
        pushOnStacks(small_ + i * C, C);
}

void MomentWindow::pushOnStacks(const double* x, size_t C)
{
    if (back_.empty()) {
        C_ = static_cast<uint32_t>(C);
        if (stack_.empty()) {
            stack_.reserve(2 * C); // room for the first turn
            stack_.resize(C);
        }
        std::fill(stack_.begin(), stack_.begin() + static_cast<std::ptrdiff_t>(C), Moments());
    }
    for (size_t c = 0; c < C; c++)
        stack_[c] = merge(stack_[c], Moments::of(x[c]));
    back_.insert(back_.end(), x, x + C);
}

void MomentWindow::pop(size_t C)
{
    if (smallCount_ == 1) {
        smallCount_ = 0;
        return;
    }
    if (smallCount_ == 2) {
        // From the front stack when the older value is there, leaving the
        // newer on the back stack; else the back stack turns over and the
        // newer is left alone on the front stack.
        std::copy(small_ + C, small_ + 2 * C, small_);
        smallCount_ = 1;
        smallFront_ = !smallFront_;
        return;
    }
    if (stack_.size() <= C) {
        if (back_.empty())
            return;
        // Turn the back stack over, newest first, each entry merged with
        // the newer ones; a stack grown far beyond it is released.
        const size_t k = back_.size() / C;
        if (stack_.capacity() > 2 * (k + 1) * C)
            std::vector<Moments>(C).swap(stack_);
        stack_.reserve((k + 1) * C);
        for (size_t c = 0; c < C; c++)
            stack_.push_back(Moments::of(back_[(k - 1) * C + c]));
        for (size_t j = 1; j < k; j++)
            for (size_t c = 0; c < C; c++)
                stack_.push_back(merge(Moments::of(back_[(k - 1 - j) * C + c]), stack_[j * C + c]));
        back_.clear();
    }
    stack_.resize(stack_.size() - C);
    // An emptied window keeps room for a value or two, no more.
    if (empty() && (stack_.capacity() > 3 * C || back_.capacity() > 2 * C))
        *this = MomentWindow();
}

Moments MomentWindow::summary(size_t c) const
{
    if (smallCount_ == 1)
        return Moments::of(small_[c]);
    if (smallCount_ == 2)
        return merge(Moments::of(small_[c]), Moments::of(small_[C_ + c]));
    const Moments  none;
    const Moments& older = stack_.size() > C_ ? stack_[stack_.size() - C_ + c] : none;
    const Moments& newer = back_.empty() ? none : stack_[c];
    return merge(older, newer);
}

double edgeColumnValue(const Edge* e, int column)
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
        throw std::out_of_range("Raw feature column " + std::to_string(column) + " does not exist.");
    return e->rawFeatures[k];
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
    // A few spare slots keep their buffers, and as many as are in use.
    if (freeSlots_.size() >= std::max<size_t>(kKeptSpares, inUse)) {
        w.out = MomentWindow();
        w.in  = MomentWindow();
    }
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
    for (size_t i = 0; i < C; i++)
        scratch_[i] = edgeColumnValue(e, columns[i]);
    const size_t s = static_cast<size_t>(e->source->index), t = static_cast<size_t>(e->target->index);
    if (std::max(s, t) >= slotOf_.size())
        slotOf_.resize(std::max(s, t) + 1);
    windowsOf(s);
    windowsOf(t); // may move the slots: both are looked up again
    VertexWindows& from = slots_[slotOf_[s] - 1];
    from.out.push(scratch_.data(), C);
    from.held++;
    VertexWindows& to = slots_[slotOf_[t] - 1];
    to.in.push(scratch_.data(), C);
    to.held++;
}

void IncrementalVertexStatistics::removeEdge(const Edge* e)
{
    const size_t C = columns.size();
    if (e == nullptr || C == 0)
        return;
    const size_t s = static_cast<size_t>(e->source->index), t = static_cast<size_t>(e->target->index);
    auto         take = [&](size_t v, bool out) {
        if (v >= slotOf_.size() || slotOf_[v] == 0)
            return;
        VertexWindows& w = slots_[slotOf_[v] - 1];
        MomentWindow&  d = out ? w.out : w.in;
        if (d.empty())
            return;
        d.pop(C);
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
    return (out ? w.out : w.in).summary(p);
}
