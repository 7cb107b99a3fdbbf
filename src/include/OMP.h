// Parallel loop helpers over OpenMP.
//
// Every data-parallel loop goes through these templates: one region per loop,
// a static contiguous split of the index range, and exceptions carried out of
// the region (an exception must never reach the end of an OpenMP region,
// which would call std::terminate). The last stored exception is rethrown on
// the calling thread after the region.
//
// Floating-point mode: a body runs, on every thread of the region, in the SSE
// mode of the thread that opened the region (the module's methods compute with
// flush-to-zero and denormals-are-zero); each worker gets its own mode back
// afterwards. Pooled workers outlive the call and may have been started by
// anyone, so neither their mode nor ours may be assumed or left behind.
#pragma once

#include <omp.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <type_traits>

namespace OMP {

namespace detail {

    inline void store_exception(std::exception_ptr& slot)
    {
#pragma omp critical
        slot = std::current_exception();
    }

    inline void rethrow_if_set(const std::exception_ptr& slot)
    {
        if (slot) {
            std::exception_ptr copy = slot;
            std::rethrow_exception(copy);
        }
    }

    // Block [first, last) of thread t out of nthreads for n iterations:
    // the first n % T threads take one iteration more.
    template <typename U> inline void static_block(U n, U nthreads, U t, U& first, U& last)
    {
        U q = n / nthreads;
        U r = n % nthreads;
        if (t < r) {
            first = t * (q + 1);
            last  = first + q + 1;
        } else {
            first = t * q + r;
            last  = first + q;
        }
    }

    template <typename T> inline void atomic_add(T& total, T partial)
    {
        if constexpr (std::is_integral<T>::value) {
            __atomic_fetch_add(&total, partial, __ATOMIC_SEQ_CST);
        } else {
            static_assert(sizeof(T) == sizeof(uint64_t), "floating reductions are over double");
            // Compare-and-swap on the 64-bit pattern of the total.
            uint64_t* bits = reinterpret_cast<uint64_t*>(&total);
            uint64_t  expected = __atomic_load_n(bits, __ATOMIC_SEQ_CST);
            for (;;) {
                T current;
                std::memcpy(&current, &expected, sizeof(T));
                T        next = current + partial;
                uint64_t desired;
                std::memcpy(&desired, &next, sizeof(T));
                if (__atomic_compare_exchange_n(bits, &expected, desired, false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_SEQ_CST))
                    break;
            }
        }
    }

} // namespace detail

// The floating-point mode of the module's methods: round to nearest, every
// exception masked, flush-to-zero, denormals-are-zero.
constexpr unsigned kModuleFpMode = 0x9FC0;

namespace detail {

    // Set on a thread while a module method runs there: the mode of its
    // caller, in which threads started by the method's regions are made.
    inline thread_local bool     caller_fp_mode_known = false;
    inline thread_local unsigned caller_fp_mode       = 0;

} // namespace detail

// For parallel regions opened outside these helpers: a RegionStart on the
// opening thread around the region, a BodyMode(start.body_mode()) first in the
// region's body.
//
// RegionStart remembers the mode the bodies run in and, during a method,
// starts the region's new threads (which copy the opening thread's mode) in
// the caller's mode, so that pooled threads never idle in ours.
class RegionStart {
public:
    RegionStart()
        : mode_(_mm_getcsr())
    {
        if (detail::caller_fp_mode_known)
            _mm_setcsr(detail::caller_fp_mode);
    }
    ~RegionStart() { _mm_setcsr(mode_); }
    RegionStart(const RegionStart&) = delete;
    RegionStart& operator=(const RegionStart&) = delete;
    unsigned body_mode() const { return mode_; }

private:
    unsigned mode_;
};

// In each thread of a region: the body's mode for the scope, then the
// thread's own again.
class BodyMode {
public:
    explicit BodyMode(unsigned mode)
        : own_(_mm_getcsr())
    {
        _mm_setcsr(mode);
    }
    ~BodyMode() { _mm_setcsr(own_); }
    BodyMode(const BodyMode&) = delete;
    BodyMode& operator=(const BodyMode&) = delete;

private:
    unsigned own_;
};

// A module method's floating-point frame on the calling thread: the module's
// mode while the scope lives (and in every region opened under it), the
// caller's mode again when it ends, however the method returns.
class MethodFpMode {
public:
    MethodFpMode()
        : caller_(_mm_getcsr())
        , outer_known_(detail::caller_fp_mode_known)
        , outer_(detail::caller_fp_mode)
    {
        detail::caller_fp_mode_known = true;
        detail::caller_fp_mode       = caller_;
        _mm_setcsr(kModuleFpMode);
    }
    ~MethodFpMode()
    {
        _mm_setcsr(caller_);
        detail::caller_fp_mode_known = outer_known_;
        detail::caller_fp_mode       = outer_;
    }
    MethodFpMode(const MethodFpMode&) = delete;
    MethodFpMode& operator=(const MethodFpMode&) = delete;

private:
    unsigned caller_;
    bool     outer_known_;
    unsigned outer_;
};

template <typename I, typename F> void parallel_for(I begin, I end, F& body)
{
    if (!(begin < end))
        return;
    using U = typename std::make_unsigned<I>::type;
    const U             n = static_cast<U>(end - begin);
    std::exception_ptr  eptr;
    RegionStart         start;
    const unsigned      mode = start.body_mode();
#pragma omp parallel
    {
        BodyMode fp(mode);
        U first, last;
        detail::static_block<U>(n, static_cast<U>(omp_get_num_threads()), static_cast<U>(omp_get_thread_num()),
                                first, last);
        for (U k = first; k < last; k++) {
            try {
                body(static_cast<I>(begin + static_cast<I>(k)));
            } catch (...) {
                detail::store_exception(eptr);
            }
        }
    }
    detail::rethrow_if_set(eptr);
}

template <typename I, typename F> void parallel_for(I begin, I end, F&& body)
{
    F& ref = body;
    parallel_for(begin, end, ref);
}

template <typename I, typename T, typename F> void parallel_for_reduction(I begin, I end, T& total, F& body)
{
    if (!(begin < end))
        return;
    using U = typename std::make_unsigned<I>::type;
    const U             n = static_cast<U>(end - begin);
    std::exception_ptr  eptr;
    RegionStart         start;
    const unsigned      mode = start.body_mode();
#pragma omp parallel
    {
        BodyMode fp(mode);
        T partial = T(0);
        U first, last;
        detail::static_block<U>(n, static_cast<U>(omp_get_num_threads()), static_cast<U>(omp_get_thread_num()),
                                first, last);
        for (U k = first; k < last; k++) {
            try {
                body(static_cast<I>(begin + static_cast<I>(k)), partial);
            } catch (...) {
                detail::store_exception(eptr);
            }
        }
        detail::atomic_add(total, partial);
    }
    detail::rethrow_if_set(eptr);
}

template <typename I, typename T, typename F> void parallel_for_reduction(I begin, I end, T& total, F&& body)
{
    F& ref = body;
    parallel_for_reduction(begin, end, total, ref);
}

template <typename I, typename J, typename F>
void parallel_for_collapse_2(I begin1, I end1, J begin2, J end2, F& body)
{
    if (!(begin1 < end1) || !(begin2 < end2))
        return;
    const uint32_t      m = static_cast<uint32_t>(end2 - begin2);
    const uint32_t      n = static_cast<uint32_t>(end1 - begin1) * m;
    std::exception_ptr  eptr;
    RegionStart         start;
    const unsigned      mode = start.body_mode();
#pragma omp parallel
    {
        BodyMode fp(mode);
        uint32_t first, last;
        detail::static_block<uint32_t>(n, static_cast<uint32_t>(omp_get_num_threads()),
                                       static_cast<uint32_t>(omp_get_thread_num()), first, last);
        if (first < last) {
            I i = static_cast<I>(begin1 + static_cast<I>(first / m));
            J j = static_cast<J>(begin2 + static_cast<J>(first % m));
            for (uint32_t k = first; k < last; k++) {
                try {
                    body(i, j);
                } catch (...) {
                    detail::store_exception(eptr);
                }
                if (++j == end2) {
                    j = begin2;
                    ++i;
                }
            }
        }
    }
    detail::rethrow_if_set(eptr);
}

template <typename I, typename J, typename F>
void parallel_for_collapse_2(I begin1, I end1, J begin2, J end2, F&& body)
{
    F& ref = body;
    parallel_for_collapse_2(begin1, end1, begin2, end2, ref);
}

template <typename I, typename F> void parallel_for_sched_dynamic(I begin, I end, I step, F& body)
{
    std::exception_ptr  eptr;
    RegionStart         start;
    const unsigned      mode = start.body_mode();
#pragma omp parallel
    {
        BodyMode fp(mode);
#pragma omp for schedule(nonmonotonic : dynamic, 1)
        for (I i = begin; i < end; i += step) {
            try {
                body(i);
            } catch (...) {
                detail::store_exception(eptr);
            }
        }
    }
    detail::rethrow_if_set(eptr);
}

template <typename I, typename F> void parallel_for_sched_dynamic(I begin, I end, I step, F&& body)
{
    F& ref = body;
    parallel_for_sched_dynamic(begin, end, step, ref);
}

// Every thread calls body(slot) once; the body splits its own work and stores
// its own exceptions in the slot (see store_exception).
template <typename F> void parallel(F& body)
{
    std::exception_ptr  eptr;
    RegionStart         start;
    const unsigned      mode = start.body_mode();
#pragma omp parallel
    {
        BodyMode fp(mode);
        try {
            body(eptr);
        } catch (...) {
            detail::store_exception(eptr);
        }
    }
    detail::rethrow_if_set(eptr);
}

template <typename F> void parallel(F&& body)
{
    F& ref = body;
    parallel(ref);
}

// For bodies of OMP::parallel that catch their own exceptions.
inline void store_exception(std::exception_ptr& slot) { detail::store_exception(slot); }

} // namespace OMP
