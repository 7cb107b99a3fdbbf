// Open-addressing hash tables keyed by vertex index.
//
// Every root search of the cycle engine builds a few small maps (closing
// times, unblock lists, barriers, cycle unions) and drops them again, millions
// of times per run. Node-based maps spend most of that time in the allocator;
// these tables keep keys and values in two flat arrays, probe linearly and
// delete by shifting the following entries back, so a table is one or two
// allocations for its whole life. Keys are vertex indices (>= 0); -1 marks an
// empty slot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace Gyrex {

template <class V> class IntFlatMap {
public:
    IntFlatMap() = default;

    size_t size() const { return size_; }
    bool   empty() const { return size_ == 0; }

    void clear()
    {
        if (size_ == 0)
            return;
        if (std::is_trivially_copyable<V>::value) {
            // Values of empty slots are never read (an insertion sets its
            // value), so a plain fill of the keys does.
            std::fill(keys_.begin(), keys_.end(), kEmpty);
        } else {
            for (size_t i = 0; i < keys_.size(); i++) {
                if (keys_[i] != kEmpty) {
                    keys_[i] = kEmpty;
                    vals_[i] = V();
                }
            }
        }
        size_ = 0;
    }

    // Empties the table for reuse; a table grown large is released, so that
    // emptying never costs more than the work that filled it.
    void reset()
    {
        if (keys_.size() > kKeepSlots) {
            keys_.clear();
            keys_.shrink_to_fit();
            vals_.clear();
            vals_.shrink_to_fit();
            size_  = 0;
            mask_  = 0;
            shift_ = 64;
        } else {
            clear();
        }
    }

    V* find(int key)
    {
        if (size_ == 0)
            return nullptr;
        for (size_t i = slot(key);; i = (i + 1) & mask_) {
            if (keys_[i] == key)
                return &vals_[i];
            if (keys_[i] == kEmpty)
                return nullptr;
        }
    }
    const V* find(int key) const { return const_cast<IntFlatMap*>(this)->find(key); }
    bool     contains(int key) const { return find(key) != nullptr; }

    // The value of key, default-constructed and inserted when absent.
    V& operator[](int key)
    {
        if ((size_ + 1) * 2 > keys_.size())
            grow();
        size_t i = slot(key);
        for (; keys_[i] != kEmpty; i = (i + 1) & mask_) {
            if (keys_[i] == key)
                return vals_[i];
        }
        keys_[i] = key;
        vals_[i] = V();
        size_++;
        return vals_[i];
    }

    bool erase(int key)
    {
        if (size_ == 0)
            return false;
        size_t i = slot(key);
        for (;; i = (i + 1) & mask_) {
            if (keys_[i] == key)
                break;
            if (keys_[i] == kEmpty)
                return false;
        }
        // Backward-shift deletion: move later members of the probe run into
        // the hole so that no lookup ever stops early.
        size_t hole = i;
        for (size_t j = (i + 1) & mask_; keys_[j] != kEmpty; j = (j + 1) & mask_) {
            const size_t home = slot(keys_[j]);
            const bool   move = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (move) {
                keys_[hole] = keys_[j];
                vals_[hole] = std::move(vals_[j]);
                hole        = j;
            }
        }
        keys_[hole] = kEmpty;
        vals_[hole] = V();
        size_--;
        return true;
    }

    // f(key, value&) for every entry, in table order. f must not insert or erase.
    template <class F> void forEach(F&& f)
    {
        for (size_t i = 0; i < keys_.size() && size_ > 0; i++) {
            if (keys_[i] != kEmpty)
                f(keys_[i], vals_[i]);
        }
    }
    template <class F> void forEach(F&& f) const
    {
        for (size_t i = 0; i < keys_.size() && size_ > 0; i++) {
            if (keys_[i] != kEmpty)
                f(keys_[i], static_cast<const V&>(vals_[i]));
        }
    }

private:
    static constexpr int    kEmpty     = -1;
    static constexpr size_t kKeepSlots = 1024;

    size_t slot(int key) const
    {
        // Fibonacci hashing spreads consecutive vertex indices.
        return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(key)) * 0x9E3779B97F4A7C15ull) >> shift_)
             & mask_;
    }

    void grow()
    {
        const size_t     cap = keys_.empty() ? 8 : keys_.size() * 2;
        std::vector<int> old_keys(cap, kEmpty);
        std::vector<V>   old_vals(cap);
        old_keys.swap(keys_);
        old_vals.swap(vals_);
        mask_  = cap - 1;
        shift_ = 64;
        for (size_t c = cap; c > 1; c >>= 1)
            shift_--;
        for (size_t i = 0; i < old_keys.size(); i++) {
            if (old_keys[i] == kEmpty)
                continue;
            size_t j = slot(old_keys[i]);
            while (keys_[j] != kEmpty)
                j = (j + 1) & mask_;
            keys_[j] = old_keys[i];
            vals_[j] = std::move(old_vals[i]);
        }
    }

    std::vector<int> keys_;
    std::vector<V>   vals_;
    size_t           size_  = 0;
    size_t           mask_  = 0;
    unsigned         shift_ = 64;
};

class IntFlatSet {
public:
    size_t size() const { return size_; }
    bool   empty() const { return size_ == 0; }

    void clear()
    {
        if (size_ == 0)
            return;
        std::fill(keys_.begin(), keys_.end(), kEmpty);
        size_ = 0;
    }

    // Empties the set for reuse, releasing it when it has grown large.
    void reset()
    {
        if (keys_.size() > 1024) {
            keys_.clear();
            keys_.shrink_to_fit();
            size_  = 0;
            mask_  = 0;
            shift_ = 64;
        } else {
            clear();
        }
    }

    bool contains(int key) const
    {
        if (size_ == 0)
            return false;
        for (size_t i = slot(key);; i = (i + 1) & mask_) {
            if (keys_[i] == key)
                return true;
            if (keys_[i] == kEmpty)
                return false;
        }
    }

    // True when key was not yet a member.
    bool insert(int key)
    {
        if ((size_ + 1) * 2 > keys_.size())
            grow();
        size_t i = slot(key);
        for (; keys_[i] != kEmpty; i = (i + 1) & mask_) {
            if (keys_[i] == key)
                return false;
        }
        keys_[i] = key;
        size_++;
        return true;
    }

    bool erase(int key)
    {
        if (size_ == 0)
            return false;
        size_t i = slot(key);
        for (;; i = (i + 1) & mask_) {
            if (keys_[i] == key)
                break;
            if (keys_[i] == kEmpty)
                return false;
        }
        size_t hole = i;
        for (size_t j = (i + 1) & mask_; keys_[j] != kEmpty; j = (j + 1) & mask_) {
            const size_t home = slot(keys_[j]);
            const bool   move = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (move) {
                keys_[hole] = keys_[j];
                hole        = j;
            }
        }
        keys_[hole] = kEmpty;
        size_--;
        return true;
    }

    template <class F> void forEach(F&& f) const
    {
        for (size_t i = 0; i < keys_.size() && size_ > 0; i++) {
            if (keys_[i] != kEmpty)
                f(keys_[i]);
        }
    }

private:
    static constexpr int kEmpty = -1;

    size_t slot(int key) const
    {
        return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(key)) * 0x9E3779B97F4A7C15ull) >> shift_)
             & mask_;
    }

    void grow()
    {
        const size_t     cap = keys_.empty() ? 8 : keys_.size() * 2;
        std::vector<int> old(cap, kEmpty);
        old.swap(keys_);
        mask_  = cap - 1;
        shift_ = 64;
        for (size_t c = cap; c > 1; c >>= 1)
            shift_--;
        for (int k : old) {
            if (k == kEmpty)
                continue;
            size_t j = slot(k);
            while (keys_[j] != kEmpty)
                j = (j + 1) & mask_;
            keys_[j] = k;
        }
    }

    std::vector<int> keys_;
    size_t           size_  = 0;
    size_t           mask_  = 0;
    unsigned         shift_ = 64;
};

} // namespace Gyrex
