// The device layer: everything the GPU code needs of a device, behind one set
// of names, so that the same solver code runs on a real GPU (CudaLayer, in
// DeviceCuda.cuh, compiled by nvcc) and in the host-execution layer of the
// tests (emu::EmuLayer, in DeviceEmu.h).
//
// A layer is a class of static functions (see the list below); code over the
// device is a template over it. Kernels are functors whose arithmetic lives in
// __host__ __device__ phase functions: a block runs its phases in order with a
// block-wide barrier between two phases, so the CUDA entry point and the host
// loop over blocks, phases and threads execute the very same code.
//
// Layer interface (status_t, stream_t; a null stream is the legacy default stream):
//   ok(status), error_string(status)
//   get_device_count(int*), get_device_properties(device_props_t*, int), set_device(int), get_device(int*)
//   mem_get_info(size_t* free, size_t* total), mem_budget_granule_B()
//   malloc(void**, size_t), free(void*)                      device memory
//   host_alloc(void**, size_t), free_host(void*)             page-locked host memory
//   host_register(void*, size_t), host_unregister(void*)     page-locking of existing host memory (mapped)
//   memcpy(dst, src, bytes, copy_kind_t), memcpy_async(..., stream)
//   pointer_device(ptr, int*)                                the device whose memory holds ptr, -1 for none
//   can_access_peer(int*, device, peer), enable_peer_access(peer)   peer access from the current device
//     (enabling it again is no error)
//   memcpy_peer(dst, dst_device, src, src_device, bytes)     between two devices' memory, peer access or not
//   memset(ptr, value, bytes), memset_async(..., stream)
//   stream_create(stream_t*), stream_destroy(stream_t), stream_synchronize(stream_t), device_synchronize()
//   profiler_stop()
//   launch<K>(grid_t, block, dynamic shared bytes, stream, const K&)   checks the launch itself
//   max_active_blocks<K>(int*, block, dynamic shared bytes)            occupancy per multiprocessor
//   sort_pairs<Key, Value>(tmp, tmp_B, keys_in, keys_out, values_in, values_out, n, begin_bit, end_bit, stream)
//   sum<T>(tmp, tmp_B, in, out, n, stream)
//   partition_flagged<T, F>(tmp, tmp_B, in, flags, out, num_selected, n, stream)
//     The three follow CUB: a null tmp asks for the temporary-storage size.
//   annotate(ptr, bytes, name): names a region carved out of an allocation (the
//     host layer then checks every copy, memset and sort against it)
//
// Kernel functor K:
//   struct block_shared_t;  // block-wide scalars (trivial type)
//   struct thread_state_t;  // per-thread values that live across barriers (trivial type)
//   uint32_t num_phases() const;
//   uint32_t active_blocks() const;   // blocks from this linear index on do nothing
//   void phase(uint32_t ph, const thread_ctx_t&, block_shared_t&, thread_state_t&, void* dyn_shared) const;
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#if defined(__CUDACC__)
#ifndef GLM_HD
#define GLM_HD __host__ __device__
#endif
#else
#ifndef GLM_HD
#define GLM_HD
#endif
#endif

namespace glm {
namespace dev {

    struct CudaLayer;

    // Launch grid; z is always 1 for the kernels of this library.
    struct grid_t {
        uint32_t x = 1;
        uint32_t y = 1;
        uint32_t z = 1;
    };

    // Where a thread runs: blockIdx, gridDim, threadIdx.x and blockDim.x.
    struct thread_ctx_t {
        uint32_t block_x;
        uint32_t block_y;
        uint32_t grid_x;
        uint32_t grid_y;
        uint32_t thread;
        uint32_t block_dim;
        // Linear block number of the 8192-wide grids.
        GLM_HD uint32_t block() const { return block_x * grid_y + block_y; }
        // Element of a one-thread-per-element launch with T threads per block.
        GLM_HD uint32_t element(uint32_t T) const { return block() * T + thread; }
    };

    struct none_t { };

    enum class copy_kind_t { host_to_device, device_to_host, device_to_device, host_to_host };

    struct device_props_t {
        char     name[256];
        size_t   total_mem_B;
        uint32_t max_threads_per_block;
        size_t   shared_mem_per_block_B;
        uint32_t multiprocessors;
        int      major;
        int      minor;
    };

    // Every element and per-point kernel runs on a grid 8192 blocks wide.
    constexpr uint32_t kGridWidth = 8192;

    // Grid of one block per item; heights in double, rounded up, at least 1.
    inline grid_t grid_for_blocks(uint64_t n)
    {
        const double h = std::ceil(double(n) * (1.0 / double(kGridWidth)));
        grid_t       g;
        g.x = kGridWidth;
        g.y = h < 1.0 ? 1u : uint32_t(h);
        return g;
    }

    // Grid of one thread per item with T threads per block.
    inline grid_t grid_for_elements(uint64_t n, uint32_t T)
    {
        const double h = std::ceil(double(n) * (1.0 / double(kGridWidth)) / double(T));
        grid_t       g;
        g.x = kGridWidth;
        g.y = h < 1.0 ? 1u : uint32_t(h);
        return g;
    }

    // Double-precision atomic addition; the host layer runs one thread at a time.
    GLM_HD inline void atomic_add(double* addr, double v)
    {
#if defined(__CUDA_ARCH__)
        atomicAdd(addr, v);
#else
        *addr += v;
#endif
    }

    // Integer atomic additions (the histograms of the GPU tree builder).
    GLM_HD inline void atomic_add(uint32_t* addr, uint32_t v)
    {
#if defined(__CUDA_ARCH__)
        atomicAdd(addr, v);
#else
        *addr += v;
#endif
    }

    GLM_HD inline void atomic_add(int32_t* addr, int32_t v)
    {
#if defined(__CUDA_ARCH__)
        atomicAdd(reinterpret_cast<int*>(addr), int(v));
#else
        *addr += v;
#endif
    }

    // Atomic minimum of unsigned 64-bit values.
    GLM_HD inline void atomic_min(uint64_t* addr, uint64_t v)
    {
#if defined(__CUDA_ARCH__)
        static_assert(sizeof(unsigned long long) == sizeof(uint64_t), "64-bit atomics");
        atomicMin(reinterpret_cast<unsigned long long*>(addr), static_cast<unsigned long long>(v));
#else
        if (v < *addr)
            *addr = v;
#endif
    }

    // The bits of a float.
    GLM_HD inline uint32_t float_bits(float v)
    {
#if defined(__CUDA_ARCH__)
        return __float_as_uint(v);
#else
        uint32_t b;
        std::memcpy(&b, &v, sizeof(b));
        return b;
#endif
    }

    // Device code treats float32 subnormals as zero, on either layer.
    GLM_HD inline float flush_subnormal(float v)
    {
        const float a = v < 0.0f ? -v : v;
        return (a < 1.17549435e-38f && a != 0.0f) ? (v < 0.0f ? -0.0f : 0.0f) : v;
    }

    // Passes of a tree reduction over T partial sums that halves the count,
    // rounded up, per pass: every partial is added for any T.
    GLM_HD inline uint32_t reduction_passes(uint32_t T)
    {
        uint32_t r = 0;
        for (uint32_t n = T; n > 1; n = (n + 1) / 2)
            r++;
        return r;
    }

    // Pass r of that reduction over two arrays of T partials (a and a + T):
    // with n partials left, the upper half folds into the lower one.
    GLM_HD inline void reduction_pass(double* cache, uint32_t T, uint32_t r, uint32_t t)
    {
        uint32_t n = T;
        for (uint32_t i = 0; i < r; i++)
            n = (n + 1) / 2;
        const uint32_t h = (n + 1) / 2;
        if (t < n - h) {
            cache[t] += cache[t + h];
            cache[T + t] += cache[T + t + h];
        }
    }

} // namespace dev

// Checks a status of layer Dev: on failure prints the layer's error text and
// a newline and throws std::runtime_error with msg.
template <class Dev> inline void cuda_safe(typename Dev::status_t status, const char* msg)
{
    if (Dev::ok(status))
        return;
    std::cout << Dev::error_string(status) << std::endl;
    throw std::runtime_error(msg);
}

namespace dev {

    // A host array for page-locking: address and bytes (empty arrays are skipped).
    struct host_array_t {
        void*    p;
        uint64_t bytes;
    };

    // Page-locks the arrays in order; when one fails, those registered by this
    // call are given back before the failure is thrown (msg).
    template <class Dev> void register_host_arrays(const host_array_t* a, size_t n, const char* msg)
    {
        for (size_t i = 0; i < n; i++) {
            if (a[i].p == nullptr || a[i].bytes == 0)
                continue;
            const typename Dev::status_t st = Dev::host_register(a[i].p, size_t(a[i].bytes));
            if (!Dev::ok(st)) {
                for (size_t k = i; k-- > 0;)
                    if (a[k].p != nullptr && a[k].bytes != 0)
                        (void)Dev::host_unregister(a[k].p);
                cuda_safe<Dev>(st, msg);
            }
        }
    }

    // Unlocks every array, also after a failure; the first failure is thrown
    // (msg) after all have been tried, the error texts of all are printed.
    template <class Dev> void unregister_host_arrays(const host_array_t* a, size_t n, const char* msg)
    {
        typename Dev::status_t first {};
        bool                   failed = false;
        for (size_t i = 0; i < n; i++) {
            if (a[i].p == nullptr || a[i].bytes == 0)
                continue;
            const typename Dev::status_t st = Dev::host_unregister(a[i].p);
            if (!Dev::ok(st)) {
                if (failed)
                    std::cout << Dev::error_string(st) << std::endl;
                else
                    first = st;
                failed = true;
            }
        }
        if (failed)
            cuda_safe<Dev>(first, msg);
    }

    // The release path of destructors: a failure is reported on standard
    // output (error text, then what failed) and the caller goes on.
    template <class Dev> inline void report(typename Dev::status_t status, const char* msg) noexcept
    {
        if (Dev::ok(status))
            return;
        try {
            std::cout << Dev::error_string(status) << std::endl;
            std::cout << msg << std::endl;
        } catch (...) {
        }
    }

    // Owning handles, so that a constructor that fails half-way gives back
    // what it took. release() frees with its message and reports a failure.
    template <class Dev> class device_memory_t {
    public:
        explicit device_memory_t(const char* free_msg)
            : msg_(free_msg)
        {
        }
        device_memory_t(const device_memory_t&)            = delete;
        device_memory_t& operator=(const device_memory_t&) = delete;
        ~device_memory_t() { release(); }

        void* allocate(size_t bytes, const char* msg)
        {
            void* p = nullptr;
            cuda_safe<Dev>(Dev::malloc(&p, bytes), msg);
            p_ = p;
            return p;
        }
        void release() noexcept
        {
            if (p_ != nullptr) {
                void* p = p_;
                p_      = nullptr;
                report<Dev>(Dev::free(p), msg_);
            }
        }
        void* get() const { return p_; }

    private:
        void*       p_ = nullptr;
        const char* msg_;
    };

    template <class Dev> class pinned_memory_t {
    public:
        explicit pinned_memory_t(const char* free_msg)
            : msg_(free_msg)
        {
        }
        pinned_memory_t(const pinned_memory_t&)            = delete;
        pinned_memory_t& operator=(const pinned_memory_t&) = delete;
        ~pinned_memory_t() { release(); }

        void* allocate(size_t bytes, const char* msg)
        {
            void* p = nullptr;
            cuda_safe<Dev>(Dev::host_alloc(&p, bytes), msg);
            p_ = p;
            return p;
        }
        void release() noexcept
        {
            if (p_ != nullptr) {
                void* p = p_;
                p_      = nullptr;
                report<Dev>(Dev::free_host(p), msg_);
            }
        }
        void* get() const { return p_; }

    private:
        void*       p_ = nullptr;
        const char* msg_;
    };

    template <class Dev> class stream_handle_t {
    public:
        explicit stream_handle_t(const char* destroy_msg)
            : msg_(destroy_msg)
        {
        }
        stream_handle_t(const stream_handle_t&)            = delete;
        stream_handle_t& operator=(const stream_handle_t&) = delete;
        ~stream_handle_t() { release(); }

        typename Dev::stream_t create(const char* msg)
        {
            typename Dev::stream_t s {};
            cuda_safe<Dev>(Dev::stream_create(&s), msg);
            s_       = s;
            created_ = true;
            return s;
        }
        void release() noexcept
        {
            if (created_) {
                created_ = false;
                report<Dev>(Dev::stream_destroy(s_), msg_);
            }
        }

    private:
        typename Dev::stream_t s_ {};
        bool                   created_ = false;
        const char*            msg_;
    };

    // Page-locking of a dataset's host arrays for as long as the holder lives.
    template <class D, class Dev> class pinned_dataset_t {
    public:
        pinned_dataset_t()                                   = default;
        pinned_dataset_t(const pinned_dataset_t&)            = delete;
        pinned_dataset_t& operator=(const pinned_dataset_t&) = delete;
        ~pinned_dataset_t() { release(); }

        void pin(D* data)
        {
            data->template pin_memory<Dev>();
            data_ = data;
        }
        // Unpins; a failure has been printed by the dataset and is reported here.
        void release() noexcept
        {
            if (data_ != nullptr) {
                D* d  = data_;
                data_ = nullptr;
                try {
                    d->template unpin_memory<Dev>();
                } catch (const std::exception& e) {
                    try {
                        std::cout << e.what() << std::endl;
                    } catch (...) {
                    }
                }
            }
        }

    private:
        D* data_ = nullptr;
    };

} // namespace dev
} // namespace glm
