// The CUDA device layer (see DeviceLayer.h): the only place where the GPU
// solvers reach the CUDA runtime and CUB. Compiled by nvcc only.
#pragma once

#include <cuda_profiler_api.h>
#include <cuda_runtime.h>

#include <cub/device/device_partition.cuh>
#include <cub/device/device_radix_sort.cuh>
#include <cub/device/device_reduce.cuh>

#include <cstring>

#include "DeviceLayer.h"

namespace glm {
namespace dev {

    extern __shared__ __align__(16) unsigned char glm_dynamic_shared[];

    // One entry point for every kernel functor: its phases in order, a block
    // barrier between two of them.
    template <class K> __global__ void glm_kernel_entry(const K k)
    {
        __shared__ typename K::block_shared_t sh;
        typename K::thread_state_t            ts;
        thread_ctx_t                          c;
        c.block_x         = blockIdx.x;
        c.block_y         = blockIdx.y;
        c.grid_x          = gridDim.x;
        c.grid_y          = gridDim.y;
        c.thread          = threadIdx.x;
        c.block_dim       = blockDim.x;
        const uint32_t np = k.num_phases();
        for (uint32_t ph = 0; ph < np; ph++) {
            if (ph != 0)
                __syncthreads();
            k.phase(ph, c, sh, ts, glm_dynamic_shared);
        }
    }

    inline cudaMemcpyKind cuda_kind(copy_kind_t k)
    {
        switch (k) {
        case copy_kind_t::host_to_device:
            return cudaMemcpyHostToDevice;
        case copy_kind_t::device_to_host:
            return cudaMemcpyDeviceToHost;
        case copy_kind_t::device_to_device:
            return cudaMemcpyDeviceToDevice;
        case copy_kind_t::host_to_host:
            return cudaMemcpyHostToHost;
        }
        return cudaMemcpyDefault;
    }

    struct CudaLayer {
        using status_t = cudaError_t;
        using stream_t = cudaStream_t;

        static bool        ok(status_t s) { return s == cudaSuccess; }
        static const char* error_string(status_t s) { return cudaGetErrorString(s); }

        static status_t get_device_count(int* n) { return cudaGetDeviceCount(n); }

        static status_t get_device_properties(device_props_t* p, int d)
        {
            cudaDeviceProp    prop;
            const cudaError_t st = cudaGetDeviceProperties(&prop, d);
            if (st != cudaSuccess)
                return st;
            std::memcpy(p->name, prop.name, sizeof(p->name));
            p->name[sizeof(p->name) - 1] = 0;
            p->total_mem_B               = prop.totalGlobalMem;
            p->max_threads_per_block     = uint32_t(prop.maxThreadsPerBlock);
            p->shared_mem_per_block_B    = prop.sharedMemPerBlock;
            p->multiprocessors           = uint32_t(prop.multiProcessorCount);
            p->major                     = prop.major;
            p->minor                     = prop.minor;
            return cudaSuccess;
        }

        static status_t set_device(int d) { return cudaSetDevice(d); }
        static status_t get_device(int* d) { return cudaGetDevice(d); }
        static status_t mem_get_info(size_t* free_B, size_t* total_B) { return cudaMemGetInfo(free_B, total_B); }
        static size_t   mem_budget_granule_B() { return size_t(1) << 30; }

        static status_t malloc(void** p, size_t bytes) { return cudaMalloc(p, bytes); }
        static status_t free(void* p) { return cudaFree(p); }
        static status_t host_alloc(void** p, size_t bytes) { return cudaHostAlloc(p, bytes, cudaHostAllocDefault); }
        static status_t free_host(void* p) { return cudaFreeHost(p); }
        static status_t host_register(void* p, size_t bytes)
        {
            return cudaHostRegister(p, bytes, cudaHostRegisterMapped);
        }
        static status_t host_unregister(void* p) { return cudaHostUnregister(p); }

        static status_t memcpy(void* dst, const void* src, size_t bytes, copy_kind_t k)
        {
            return cudaMemcpy(dst, src, bytes, cuda_kind(k));
        }
        static status_t memcpy_async(void* dst, const void* src, size_t bytes, copy_kind_t k, stream_t s)
        {
            return cudaMemcpyAsync(dst, src, bytes, cuda_kind(k), s);
        }
        // The device whose memory holds p; -1 for host, managed or unknown memory.
        static status_t pointer_device(const void* p, int* device)
        {
            cudaPointerAttributes a;
            const cudaError_t     st = cudaPointerGetAttributes(&a, p);
            if (st != cudaSuccess)
                return st;
            *device = a.type == cudaMemoryTypeDevice ? a.device : -1;
            return cudaSuccess;
        }
        static status_t can_access_peer(int* can, int device, int peer)
        {
            return cudaDeviceCanAccessPeer(can, device, peer);
        }
        // From the current device; enabling it again is no error.
        static status_t enable_peer_access(int peer)
        {
            const cudaError_t st = cudaDeviceEnablePeerAccess(peer, 0);
            if (st == cudaErrorPeerAccessAlreadyEnabled) {
                (void)cudaGetLastError();
                return cudaSuccess;
            }
            return st;
        }
        static status_t memcpy_peer(void* dst, int dst_device, const void* src, int src_device, size_t bytes)
        {
            return cudaMemcpyPeer(dst, dst_device, src, src_device, bytes);
        }

        static status_t memset(void* p, int v, size_t bytes) { return cudaMemset(p, v, bytes); }
        static status_t memset_async(void* p, int v, size_t bytes, stream_t s)
        {
            return cudaMemsetAsync(p, v, bytes, s);
        }

        static status_t stream_create(stream_t* s) { return cudaStreamCreate(s); }
        static status_t stream_destroy(stream_t s) { return cudaStreamDestroy(s); }
        static status_t stream_synchronize(stream_t s) { return cudaStreamSynchronize(s); }
        static status_t device_synchronize() { return cudaDeviceSynchronize(); }
        static status_t profiler_stop() { return cudaProfilerStop(); }

        // The launch's own status: an error left over from an earlier call is
        // taken out first, so that it is not charged to this launch.
        template <class K> static status_t launch(grid_t g, uint32_t block, size_t dyn_B, stream_t s, const K& k)
        {
            (void)cudaGetLastError();
            glm_kernel_entry<K><<<dim3(g.x, g.y, g.z), dim3(block, 1, 1), dyn_B, s>>>(k);
            return cudaGetLastError();
        }

        template <class K> static status_t max_active_blocks(int* n, uint32_t block, size_t dyn_B)
        {
            return cudaOccupancyMaxActiveBlocksPerMultiprocessor(n, glm_kernel_entry<K>, int(block), dyn_B);
        }

        template <class Key, class Value>
        static status_t sort_pairs(void* tmp, size_t& tmp_B, const Key* kin, Key* kout, const Value* vin, Value* vout,
                                   uint32_t n, int begin_bit, int end_bit, stream_t s)
        {
            return cub::DeviceRadixSort::SortPairs(tmp, tmp_B, kin, kout, vin, vout, n, begin_bit, end_bit, s);
        }

        template <class T> static status_t sum(void* tmp, size_t& tmp_B, const T* in, T* out, uint32_t n, stream_t s)
        {
            return cub::DeviceReduce::Sum(tmp, tmp_B, in, out, n, s);
        }

        template <class T, class F>
        static status_t partition_flagged(void* tmp, size_t& tmp_B, const T* in, const F* flags, T* out,
                                          uint32_t* num_selected, uint32_t n, stream_t s)
        {
            return cub::DevicePartition::Flagged(tmp, tmp_B, in, flags, out, num_selected, n, s);
        }

        static void annotate(const void*, size_t, const char*) { }
    };

} // namespace dev

// The status check of the CUDA runtime calls.
inline void cuda_safe(cudaError_t status, const char* msg) { cuda_safe<dev::CudaLayer>(status, msg); }

} // namespace glm
