// Locks, lockable lists and per-thread slot tables of the cycle engine.
//
// The slot tables give every OpenMP thread of a run its own histogram and
// statistics, found by the thread number alone, so that counting takes no
// lock. Each slot sits on its own cache line: the searches bump their slot at
// every vertex they enter, and neighbouring slots on one line would make the
// threads fight over it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Gyrex {

class abstractMutex {
public:
    virtual ~abstractMutex() { }
    virtual void lock()          = 0;
    virtual void lock_shared()   = 0; // no shared mode: same as lock
    virtual void unlock()        = 0;
    virtual void unlock_shared() = 0;
};

// Test-and-set busy lock for the very short sections of a list append or a
// counter update.
class spinlock final : public abstractMutex {
public:
    void lock() override
    {
        while (flag_.exchange(true, std::memory_order_acquire)) {
        }
    }
    void lock_shared() override { lock(); }
    void unlock() override { flag_.store(false, std::memory_order_release); }
    void unlock_shared() override { unlock(); }

private:
    std::atomic<bool> flag_ { false };
};

class regMutexWrapper final : public abstractMutex {
public:
    void lock() override { mutex_.lock(); } // std::system_error when the system call fails
    void lock_shared() override { lock(); }
    void unlock() override { mutex_.unlock(); }
    void unlock_shared() override { unlock(); }

private:
    std::mutex mutex_;
};

// A vector with optionally locked appends and removals. The engine's searches
// give every list one user at a time, so `concurrent` stays false there.
template <class T> class ConcurrentList {
public:
    std::vector<T> items;
    bool           concurrent = false;
    spinlock       lock;

    ConcurrentList() = default;
    ConcurrentList(const ConcurrentList& other)
        : items(other.items)
        , concurrent(other.concurrent)
    {
    }
    ConcurrentList& operator=(const ConcurrentList& other)
    {
        items      = other.items;
        concurrent = other.concurrent;
        return *this;
    }

    void push_back(T value)
    {
        if (concurrent)
            lock.lock();
        items.push_back(value);
        if (concurrent)
            lock.unlock();
    }

    void pop_back()
    {
        if (concurrent)
            lock.lock();
        items.pop_back();
        if (concurrent)
            lock.unlock();
    }

    size_t   size() const { return items.size(); }
    bool     empty() const { return items.empty(); }
    const T& front() const { return items.front(); }
    const T& back() const { return items.back(); }
    T&       operator[](size_t i) { return items[i]; }
    const T& operator[](size_t i) const { return items[i]; }
};

namespace detail {
    // One slot per cache line.
    template <class T> struct alignas(64) PaddedSlot {
        T   value {};
        int used = 0;
    };
} // namespace detail

// One value of type T per thread slot. Slot i belongs to the OpenMP thread
// whose number in the running team is i.
template <class T> class ConcurrentContainer {
public:
    static constexpr int kDefaultSlots = 256;

    ConcurrentContainer()
        : capacity(kDefaultSlots)
        , slots_(kDefaultSlots)
        , numSlots(kDefaultSlots)
    {
    }

    int capacity;

    // Keeps the values and flags of the first n slots; new slots are empty
    // with flag 0. Must not run while a parallel region uses the container.
    void resize(int n)
    {
        if (n < 0)
            throw std::invalid_argument("A slot table cannot have a negative size.");
        slots_.resize(static_cast<size_t>(n));
        numSlots = n;
        if (n > capacity)
            capacity = n;
    }

    // Marks slot i used and returns its value.
    T& use(int i)
    {
        detail::PaddedSlot<T>& s = slots_[static_cast<size_t>(i)];
        if (s.used == 0)
            s.used = 1;
        return s.value;
    }

    T&       value(int i) { return slots_[static_cast<size_t>(i)].value; }
    const T& value(int i) const { return slots_[static_cast<size_t>(i)].value; }
    int      used(int i) const { return slots_[static_cast<size_t>(i)].used; }
    void     setUsed(int i, int flag) { slots_[static_cast<size_t>(i)].used = flag; }
    int      slots() const { return numSlots; }

    // Empties every value, keeping the flags.
    void clearValues()
    {
        for (auto& s : slots_)
            s.value = T();
    }

private:
    std::vector<detail::PaddedSlot<T>> slots_;

public:
    int numSlots;
};

// One number per thread slot, accumulated over every run of the process.
template <class T> class TConcurrentCounter {
public:
    static constexpr int kDefaultSlots = 256;

    TConcurrentCounter()
        : capacity(kDefaultSlots)
        , slots_(kDefaultSlots)
        , numSlots(kDefaultSlots)
    {
    }

    int capacity;

    // Adds x to slot i (the first addition stores x).
    void add(int i, T x)
    {
        detail::PaddedSlot<T>& s = slots_[static_cast<size_t>(i)];
        if (s.used == 0) {
            s.used  = 1;
            s.value = x;
        } else {
            s.value += x;
        }
    }

    T   value(int i) const { return slots_[static_cast<size_t>(i)].value; }
    int used(int i) const { return slots_[static_cast<size_t>(i)].used; }
    int slots() const { return numSlots; }

    T total() const
    {
        T sum = T();
        for (const auto& s : slots_)
            sum += s.value;
        return sum;
    }

    // Grows the table so that a team of n threads has a slot each; existing
    // slots keep their values. Must not run while a parallel region uses it.
    void ensureSlots(int n)
    {
        if (n > numSlots) {
            slots_.resize(static_cast<size_t>(n));
            numSlots = capacity = n;
        }
    }

private:
    std::vector<detail::PaddedSlot<T>> slots_;

public:
    int numSlots;
};

} // namespace Gyrex
